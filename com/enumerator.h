// An enumerator over a fixed list (connection points, connections) as COM hands them out: it
// holds a reference on every item until it goes, and each item it gives out carries one more.
#pragma once

#include <ocidl.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "com/unknown.h"

namespace trax::com {

inline void Acquire(IConnectionPoint* p) {
  p->AddRef();
}
inline void Drop(IConnectionPoint* p) {
  p->Release();
}
inline void Acquire(CONNECTDATA& d) {
  d.pUnk->AddRef();
}
inline void Drop(CONNECTDATA& d) {
  d.pUnk->Release();
}

template <class I, class T>
class Enumerator final : public Unknown<I> {
 public:
  explicit Enumerator(std::vector<T> items, std::size_t pos = 0)
      : items_(std::move(items)), pos_(pos) {
    for (T& t : items_) Acquire(t);
  }
  ~Enumerator() override {
    for (T& t : items_) Drop(t);
  }

  HRESULT STDMETHODCALLTYPE Next(ULONG count, T* out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && pos_ < items_.size(); ++n, ++pos_) {
      out[n] = items_[pos_];
      Acquire(out[n]);
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    std::size_t left = items_.size() - pos_;
    pos_ += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(I** out) override {
    if (!out) return E_POINTER;
    try {
      *out = new Enumerator(items_, pos_);
      return S_OK;
    } catch (...) {
      *out = nullptr;
      return E_OUTOFMEMORY;
    }
  }

 private:
  std::vector<T> items_;
  std::size_t pos_;
};

}  // namespace trax::com
