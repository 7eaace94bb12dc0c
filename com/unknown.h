// IUnknown of the small objects that either side of the component hands out (enumerators, an
// event sink): one reference count, the interface I and what Answers adds, and the object
// deletes itself with its last reference.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <atomic>

namespace trax::com {

template <class I>
class Unknown : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(I) || Answers(riid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  Unknown() = default;
  virtual ~Unknown() = default;
  // Another interface that the object is reached by (an event interface's IID for a sink).
  virtual bool Answers(REFIID) const { return false; }

 private:
  std::atomic<ULONG> refs_{1};
};

// Releases p and leaves it null; the release comes last, as it may run anything.
template <class T>
void Drop(T*& p) {
  if (p) {
    T* q = p;
    p = nullptr;
    q->Release();
  }
}

}  // namespace trax::com
