#include "com/variants.h"

#include <oleauto.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "com/com_types.h"
#include "link/frame.h"
#include "platform/code_page.h"

namespace trax::com {

namespace {

VARTYPE VarTypeOf(ParamType t) {
  switch (t) {
    case ParamType::Byte:
      return VT_UI1;
    case ParamType::Integer:
    case ParamType::Port:
      return VT_I2;
    case ParamType::Long:
      return VT_I4;
    case ParamType::Boolean:
      return VT_BOOL;
    case ParamType::Text:
    case ParamType::Bytes:
      return VT_BSTR;
    case ParamType::ByteArray:
      return VT_ARRAY | VT_UI1;
  }
  return VT_EMPTY;
}

// Clears a VARIANT when it goes out of scope.
struct Holder {
  VARIANT v;
  Holder() { VariantInit(&v); }
  ~Holder() { VariantClear(&v); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
};

// The most VT_BYREF|VT_VARIANT references that are followed from an argument to its value.
constexpr int kMaxReferenceDepth = 8;

// Follows VT_BYREF|VT_VARIANT to the VARIANT that holds the value, for reading and for writing
// alike; nullptr for a null reference or a chain of more than kMaxReferenceDepth references (a
// VARIANT that refers to itself is one without end).
template <class V>
V* Inner(V* v) {
  for (int depth = 0; v && V_VT(v) == (VT_BYREF | VT_VARIANT); ++depth) {
    if (depth == kMaxReferenceDepth) return nullptr;
    v = V_VARIANTREF(v);
  }
  return v;
}

HRESULT BstrOf(BSTR b, ParamType t, Value& out) {
  const wchar_t* text = b ? b : L"";
  std::size_t length = b ? SysStringLen(b) : 0;
  if (t == ParamType::Text) {
    out = Value{WideToUtf8(text, length)};
    return S_OK;
  }
  std::string bytes;
  bytes.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] > 0xFF) return DISP_E_OVERFLOW;
    bytes.push_back(static_cast<char>(text[i]));
  }
  out = Value{std::move(bytes)};
  return S_OK;
}

BSTR NewBstr(const std::wstring& w) {
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

BSTR BstrFor(ParamType t, const String& s) {
  if (t == ParamType::Bytes) {
    std::wstring w(s.size(), L'\0');
    std::transform(s.begin(), s.end(), w.begin(),
                   [](char c) { return static_cast<wchar_t>(static_cast<unsigned char>(c)); });
    return NewBstr(w);
  }
  return NewBstr(Utf8ToWide(s));
}

// The size of an element of type vt, for the types whose arrays can give Bytes; 0 for others.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// Whether the array's elements are of type vt, as the array itself records it (its VARTYPE, or
// the features of one made from a bare descriptor), not as the VARIANT that carries it says: an
// array of texts read as bytes would give pointers, one of VARIANTs read as Longs would write
// a whole VARIANT into the room of a Long.
bool ElementsAre(SAFEARRAY* sa, VARTYPE vt) {
  const ULONG size = ElementSize(vt);
  if (size == 0 || SafeArrayGetElemsize(sa) != size) return false;
  VARTYPE stored = VT_EMPTY;
  if (SUCCEEDED(SafeArrayGetVartype(sa, &stored))) return stored == vt;
  // No VARTYPE: texts and VARIANTs say so by their features; the rest is plain data.
  if (sa->fFeatures & (FADF_RECORD | FADF_HAVEIID | FADF_UNKNOWN | FADF_DISPATCH)) return false;
  if (sa->fFeatures & FADF_BSTR) return vt == VT_BSTR;
  if (sa->fFeatures & FADF_VARIANT) return vt == VT_VARIANT;
  return vt != VT_BSTR && vt != VT_VARIANT;
}

// The bounds of a one-dimensional array from its lower bound and its element count, in 64
// bits: the upper bound that the array reports overflows for a lower bound near LONG_MAX.
struct Bounds {
  std::int64_t lower = 0, count = 0;
  std::int64_t upper() const { return lower + count - 1; }
};

bool BoundsOf(SAFEARRAY* sa, Bounds& b) {
  if (SafeArrayGetDim(sa) != 1) return false;
  b.lower = sa->rgsabound[0].lLbound;
  b.count = sa->rgsabound[0].cElements;
  return true;
}

// The highest index of a Byte() argument that a method can use: a frame carries at most 880
// arguments.
constexpr std::int64_t kMaxArrayIndex = link::kMaxFrameArgs;

// One element of an array of elementType (checked by the caller) as a Byte.
HRESULT ElementAsByte(SAFEARRAY* sa, VARTYPE elementType, LONG index, Byte& out) {
  Holder element;
  HRESULT hr;
  if (elementType == VT_VARIANT) {
    hr = SafeArrayGetElement(sa, &index, &element.v);
  } else {
    hr = SafeArrayGetElement(sa, &index, &element.v.bVal);
    if (SUCCEEDED(hr)) V_VT(&element.v) = elementType;
  }
  if (FAILED(hr)) return hr;
  const VARIANT* value = Inner(&element.v);
  if (!value) return DISP_E_TYPEMISMATCH;
  Holder converted;
  hr = VariantChangeType(&converted.v, const_cast<VARIANT*>(value), 0, VT_UI1);
  if (FAILED(hr)) return hr;
  out = V_UI1(&converted.v);
  return S_OK;
}

HRESULT ArrayOf(SAFEARRAY* sa, VARTYPE elementType, Value& out) {
  ByteArray bytes;
  if (!sa) {
    out = Value{std::move(bytes)};
    return S_OK;
  }
  Bounds b;
  if (!BoundsOf(sa, b) || !ElementsAre(sa, elementType)) return DISP_E_TYPEMISMATCH;
  if (b.count > 0) {
    // Index i of the interface is element i - 1; indices below 1 are not the interface's, and
    // one beyond what a method can use is refused before anything is made of the array.
    if (b.upper() > kMaxArrayIndex) return DISP_E_OVERFLOW;
    if (b.upper() >= 1) bytes.resize(static_cast<std::size_t>(b.upper()));
    for (std::int64_t i = std::max<std::int64_t>(b.lower, 1); i <= b.upper(); ++i) {
      HRESULT hr = ElementAsByte(sa, elementType, static_cast<LONG>(i),
                                 bytes[static_cast<std::size_t>(i - 1)]);
      if (FAILED(hr)) return hr;
    }
  }
  out = Value{std::move(bytes)};
  return S_OK;
}

SAFEARRAY* NewArray(const ByteArray& bytes, LONG lower, ULONG count) {
  SAFEARRAYBOUND bound{count, lower};
  SAFEARRAY* sa = SafeArrayCreate(VT_UI1, 1, &bound);
  if (!sa) return nullptr;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &data))) {
    SafeArrayDestroy(sa);
    return nullptr;
  }
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), count), static_cast<Byte*>(data));
  SafeArrayUnaccessData(sa);
  return sa;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto cp = platform::NextUtf8(utf8, pos);
    char32_t c = cp ? *cp : 0xFFFD;
    if (!cp) ++pos;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::string WideToUtf8(const wchar_t* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    platform::AppendUtf8(out, c);
  }
  return out;
}

bool IsMissing(const VARIANT& v) {
  const VARIANT* inner = Inner(&v);
  return inner && V_VT(inner) == VT_ERROR && V_ERROR(inner) == DISP_E_PARAMNOTFOUND;
}

HRESULT FromVariant(const VARIANT& given, ParamType t, Value& out) {
  try {
    const VARIANT* v = Inner(&given);
    if (!v) return DISP_E_TYPEMISMATCH;
    VARTYPE vt = V_VT(v);
    if ((vt & VT_BYREF) && !V_BYREF(v)) return DISP_E_TYPEMISMATCH;  // a null reference

    if (t == ParamType::ByteArray) {
      if ((vt & ~VT_BYREF) == VT_EMPTY) {
        out = Value{ByteArray{}};
        return S_OK;
      }
      if (!(vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
      SAFEARRAY* sa = (vt & VT_BYREF) ? *V_ARRAYREF(v) : V_ARRAY(v);
      VARTYPE element = static_cast<VARTYPE>(vt & ~(VT_ARRAY | VT_BYREF));
      return ArrayOf(sa, element, out);
    }

    Holder converted;
    // A port: the interface's Integer, or a script's number up to 65535.
    const VARTYPE target = t == ParamType::Port ? VARTYPE(VT_I4) : VarTypeOf(t);
    HRESULT hr = VariantChangeType(&converted.v, const_cast<VARIANT*>(v), 0, target);
    if (FAILED(hr)) return hr;
    switch (t) {
      case ParamType::Port: {
        std::uint16_t port = 0;
        if (!PortNumber(V_I4(&converted.v), port)) return DISP_E_OVERFLOW;
        out = Value{static_cast<Long>(V_I4(&converted.v))};
        return S_OK;
      }
      case ParamType::Byte:
        out = Value{static_cast<Byte>(V_UI1(&converted.v))};
        return S_OK;
      case ParamType::Integer:
        out = Value{static_cast<Integer>(V_I2(&converted.v))};
        return S_OK;
      case ParamType::Long:
        out = Value{static_cast<Long>(V_I4(&converted.v))};
        return S_OK;
      case ParamType::Boolean:
        out = Value{V_BOOL(&converted.v) != VARIANT_FALSE};
        return S_OK;
      case ParamType::Text:
      case ParamType::Bytes:
        return BstrOf(V_BSTR(&converted.v), t, out);
      case ParamType::ByteArray:
        break;
    }
    return DISP_E_TYPEMISMATCH;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT ToVariant(const Value& value, ParamType t, VARIANT& out) {
  VariantInit(&out);
  if (!HoldsType(value, t)) return DISP_E_TYPEMISMATCH;
  try {
    switch (t) {
      case ParamType::Byte:
        V_VT(&out) = VT_UI1;
        V_UI1(&out) = std::get<Byte>(value);
        return S_OK;
      case ParamType::Integer:
        V_VT(&out) = VT_I2;
        V_I2(&out) = std::get<Integer>(value);
        return S_OK;
      case ParamType::Port: {
        // The interface's Integer: ports above 32767 as their negative counterparts.
        std::uint16_t port = 0;
        if (!PortNumber(std::get<Long>(value), port)) return DISP_E_OVERFLOW;
        V_VT(&out) = VT_I2;
        V_I2(&out) = static_cast<SHORT>(port);
        return S_OK;
      }
      case ParamType::Long:
        V_VT(&out) = VT_I4;
        V_I4(&out) = std::get<Long>(value);
        return S_OK;
      case ParamType::Boolean:
        V_VT(&out) = VT_BOOL;
        V_BOOL(&out) = std::get<Boolean>(value) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case ParamType::Text:
      case ParamType::Bytes: {
        BSTR b = BstrFor(t, std::get<String>(value));
        if (!b) return E_OUTOFMEMORY;
        V_VT(&out) = VT_BSTR;
        V_BSTR(&out) = b;
        return S_OK;
      }
      case ParamType::ByteArray: {
        const ByteArray& bytes = std::get<ByteArray>(value);
        SAFEARRAY* sa = NewArray(bytes, 1, static_cast<ULONG>(bytes.size()));
        if (!sa) return E_OUTOFMEMORY;
        V_VT(&out) = VT_ARRAY | VT_UI1;
        V_ARRAY(&out) = sa;
        return S_OK;
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT WriteBack(VARIANT& target, ParamType t, const Value& value) {
  VARTYPE vt = V_VT(&target);
  if (!(vt & VT_BYREF) || !V_BYREF(&target)) return S_OK;
  Holder fresh;
  HRESULT hr = ToVariant(value, t, fresh.v);
  if (FAILED(hr)) return hr;

  if (vt == (VT_BYREF | VT_VARIANT)) {
    // A reference to a reference (rare): write where it ends, as far as the reader follows.
    VARIANT* inner = Inner(&target);
    if (!inner) return DISP_E_TYPEMISMATCH;
    if (V_VT(inner) & VT_BYREF) return WriteBack(*inner, t, value);  // a typed reference
    hr = VariantClear(inner);
    if (FAILED(hr)) return hr;
    *inner = fresh.v;  // the storage moves to the caller's VARIANT
    V_VT(&fresh.v) = VT_EMPTY;
    return S_OK;
  }

  VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
  if (base & VT_ARRAY) {
    if (t != ParamType::ByteArray || base != (VT_ARRAY | VT_UI1)) return DISP_E_TYPEMISMATCH;
    SAFEARRAY** ref = V_ARRAYREF(&target);
    SAFEARRAY* old = *ref;
    const ByteArray& bytes = std::get<ByteArray>(value);
    Bounds b;
    if (old && (!BoundsOf(old, b) || !ElementsAre(old, VT_UI1))) return DISP_E_TYPEMISMATCH;
    // Into the caller's array where it holds the indices; else a new one from 1.
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (old && b.lower <= 1 && b.upper() >= size && size <= std::numeric_limits<LONG>::max()) {
      for (std::int64_t i = 1; i <= size; ++i) {
        LONG index = static_cast<LONG>(i);
        Byte element = bytes[static_cast<std::size_t>(i - 1)];
        hr = SafeArrayPutElement(old, &index, &element);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    }
    if (old && (old->fFeatures & (FADF_FIXEDSIZE | FADF_STATIC | FADF_EMBEDDED | FADF_AUTO)))
      return DISP_E_TYPEMISMATCH;
    if (old) {
      hr = SafeArrayDestroy(old);
      if (FAILED(hr)) return hr;
    }
    *ref = V_ARRAY(&fresh.v);
    V_VT(&fresh.v) = VT_EMPTY;
    return S_OK;
  }

  // A reference to a scalar of the caller's own type: the value coerced into it.
  Holder coerced;
  hr = VariantChangeType(&coerced.v, &fresh.v, 0, base);
  if (FAILED(hr)) return hr;
  switch (base) {
    case VT_UI1:
      *V_UI1REF(&target) = V_UI1(&coerced.v);
      return S_OK;
    case VT_I1:
      *V_I1REF(&target) = V_I1(&coerced.v);
      return S_OK;
    case VT_I2:
      *V_I2REF(&target) = V_I2(&coerced.v);
      return S_OK;
    case VT_UI2:
      *V_UI2REF(&target) = V_UI2(&coerced.v);
      return S_OK;
    case VT_I4:
      *V_I4REF(&target) = V_I4(&coerced.v);
      return S_OK;
    case VT_UI4:
      *V_UI4REF(&target) = V_UI4(&coerced.v);
      return S_OK;
    case VT_INT:
      *V_INTREF(&target) = V_INT(&coerced.v);
      return S_OK;
    case VT_UINT:
      *V_UINTREF(&target) = V_UINT(&coerced.v);
      return S_OK;
    case VT_I8:
      *V_I8REF(&target) = V_I8(&coerced.v);
      return S_OK;
    case VT_UI8:
      *V_UI8REF(&target) = V_UI8(&coerced.v);
      return S_OK;
    case VT_R4:
      *V_R4REF(&target) = V_R4(&coerced.v);
      return S_OK;
    case VT_R8:
      *V_R8REF(&target) = V_R8(&coerced.v);
      return S_OK;
    case VT_BOOL:
      *V_BOOLREF(&target) = V_BOOL(&coerced.v);
      return S_OK;
    case VT_BSTR:
      SysFreeString(*V_BSTRREF(&target));
      *V_BSTRREF(&target) = V_BSTR(&coerced.v);
      V_VT(&coerced.v) = VT_EMPTY;
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

ByRefArguments::ByRefArguments(const EventInfo& event, const std::vector<Value>& params) {
  std::size_t n = std::min(event.paramCount, params.size());
  slots_.resize(n);
  refs_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Slot& s = slots_[i];
    VariantInit(&s.value);
    ParamType t = event.params[i].type;
    HRESULT hr;
    if (t == ParamType::ByteArray && std::holds_alternative<ByteArray>(params[i])) {
      // Events hand out their arrays with the bounds 1 to 830.
      SAFEARRAY* sa = NewArray(std::get<ByteArray>(params[i]), kEventArrayLower,
                               kEventArrayUpper - kEventArrayLower + 1);
      hr = sa ? S_OK : E_OUTOFMEMORY;
      if (sa) {
        V_VT(&s.value) = VT_ARRAY | VT_UI1;
        V_ARRAY(&s.value) = sa;
      }
    } else {
      hr = ToVariant(params[i], t, s.value);
    }
    if (FAILED(hr)) ok_ = false;
    // DISPPARAMS holds the arguments last first.
    VARIANT& r = refs_[n - 1 - i];
    VariantInit(&r);
    V_VT(&r) = static_cast<VARTYPE>(VT_BYREF | VarTypeOf(t));
    switch (t) {
      case ParamType::Byte:
        V_UI1REF(&r) = &V_UI1(&s.value);
        break;
      case ParamType::Integer:
      case ParamType::Port:
        V_I2REF(&r) = &V_I2(&s.value);
        break;
      case ParamType::Long:
        V_I4REF(&r) = &V_I4(&s.value);
        break;
      case ParamType::Boolean:
        V_BOOLREF(&r) = &V_BOOL(&s.value);
        break;
      case ParamType::Text:
      case ParamType::Bytes:
        V_BSTRREF(&r) = &V_BSTR(&s.value);
        break;
      case ParamType::ByteArray:
        V_ARRAYREF(&r) = &V_ARRAY(&s.value);
        break;
    }
  }
  params_.rgvarg = refs_.empty() ? nullptr : refs_.data();
  params_.cArgs = static_cast<UINT>(refs_.size());
}

ByRefArguments::~ByRefArguments() {
  // What the handlers left in the storage, their own texts and arrays included.
  for (Slot& s : slots_) VariantClear(&s.value);
}

}  // namespace trax::com
