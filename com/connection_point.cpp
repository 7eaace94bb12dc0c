/*
 * Keeps the list of event sinks connected to the control and manages the references held on them.
 * Advise stores a sink's IDispatch under a new cookie together with one reference, which Unadvise
 * or the destructor gives back. Snapshot copies the list with references of its own, so a caller
 * can walk the copy while sinks come and go.
 */
#include "com/connection_point.h"

#include <olectl.h>

#include <algorithm>

#include "com/enumerator.h"
#include "com/module.h"

namespace trax::com {

EventPoint::~EventPoint() {
  for (Sink& s : sinks_) s.sink->Release();
}

HRESULT EventPoint::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG EventPoint::AddRef() {
  return owner_.AddRef();
}

ULONG EventPoint::Release() {
  return owner_.Release();
}

HRESULT EventPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = kEventIid;
  return S_OK;
}

HRESULT EventPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  return owner_.QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(out));
}

HRESULT EventPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie) *cookie = 0;
  if (!sink || !cookie) return E_POINTER;
  IDispatch* d = nullptr;
  // Whichever query succeeds leaves a reference in d, and the list takes it over without another
  // AddRef.
  if (FAILED(sink->QueryInterface(kEventIid, reinterpret_cast<void**>(&d))) &&
      FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))))
    return CONNECT_E_CANNOTCONNECT;
  try {
    // The counter is raised first, so the first cookie is 1 and the 0 set above means no
    // connection. If the insertion throws, that number is skipped and d is released.
    sinks_.push_back({++nextCookie_, d});
  } catch (...) {
    d->Release();
    return E_OUTOFMEMORY;
  }
  *cookie = nextCookie_;
  return S_OK;
}

HRESULT EventPoint::Unadvise(DWORD cookie) {
  auto it = std::find_if(sinks_.begin(), sinks_.end(),
                         [cookie](const Sink& s) { return s.cookie == cookie; });
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  IDispatch* d = it->sink;
  sinks_.erase(it);
  d->Release();  // last: the sink's release may run anything
  return S_OK;
}

HRESULT EventPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    std::vector<CONNECTDATA> items;
    for (const Sink& s : sinks_) items.push_back({s.sink, s.cookie});
    *out = new Enumerator<IEnumConnections, CONNECTDATA>(std::move(items));
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

std::vector<EventPoint::Sink> EventPoint::Snapshot() const {
  std::vector<Sink> copy = sinks_;
  // Without this reference, an Unadvise during the caller's walk could destroy a sink still in the
  // copy.
  for (Sink& s : copy) s.sink->AddRef();
  return copy;
}

// Tells the holder of a Snapshot whether an entry has been unadvised since the copy was made.
bool EventPoint::IsAdvised(DWORD cookie) const {
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [cookie](const Sink& s) { return s.cookie == cookie; });
}

}  // namespace trax::com
