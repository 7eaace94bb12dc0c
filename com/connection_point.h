// The connection point of the event interface __TRAXIUMctl: it lives inside the control object
// and shares its reference count. The sinks advised on it are IDispatch (their event
// interface, or IDispatch itself), each with a cookie.
#pragma once

#include <ocidl.h>
#include <windows.h>

#include <vector>

namespace trax::com {

class EventPoint final : public IConnectionPoint {
 public:
  // owner: the object that the point belongs to (its IUnknown, which also gives the
  // IConnectionPointContainer).
  explicit EventPoint(IUnknown& owner) : owner_(owner) {}
  ~EventPoint();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override;

  struct Sink {
    DWORD cookie;
    IDispatch* sink;
  };
  // The sinks advised now, each with a reference that the caller releases.
  std::vector<Sink> Snapshot() const;
  bool IsAdvised(DWORD cookie) const;
  bool Empty() const { return sinks_.empty(); }

 private:
  IUnknown& owner_;
  std::vector<Sink> sinks_;
  DWORD nextCookie_ = 0;
};

}  // namespace trax::com
