// Conversions between VARIANTs and the values of the component surface (trax::Value), by the
// ParamType of the table row. The object uses them for the arguments of Invoke and the
// parameters of events; traxctl --com for the other direction.
//
// Coercion follows automation (VariantChangeType): a script's I2, I4, R8 or numeric string
// becomes a Byte, an out-of-range number is DISP_E_OVERFLOW, what cannot become the type is
// DISP_E_TYPEMISMATCH. Texts are UTF-16 on this side and UTF-8 in trax::Value; a byte string
// (ParamType::Bytes) carries one character U+0000 to U+00FF per byte. Byte arrays are
// SAFEARRAYs whose element i is index i of the interface: element 0 of the vector is index 1.
// One read in reaches index 880 at most (DISP_E_OVERFLOW beyond), and the element type that
// the array itself records must be the one the VARIANT's tag names (DISP_E_TYPEMISMATCH else).
#pragma once

#include <oaidl.h>
#include <windows.h>

#include <string>
#include <string_view>

#include "control/surface.h"

namespace trax::com {

std::wstring Utf8ToWide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(const wchar_t* text, std::size_t length);

// The value of a VARIANT (by value or by reference) for a parameter of type t.
HRESULT FromVariant(const VARIANT& v, ParamType t, Value& out);
// A new VARIANT (by value) holding value as type t; the caller clears it.
HRESULT ToVariant(const Value& value, ParamType t, VARIANT& out);
// Writes value back through a by-reference VARIANT (VT_BYREF|VT_VARIANT, or a reference to a
// type that the value can be coerced into). A VARIANT passed by value is left alone.
HRESULT WriteBack(VARIANT& target, ParamType t, const Value& value);

// True for an argument that the caller left out (VT_ERROR with DISP_E_PARAMNOTFOUND).
bool IsMissing(const VARIANT& v);

// The parameters of one event as by-reference VARIANTs that point into storage of this
// object, in the reversed order of DISPPARAMS. Texts and arrays it holds are freed with it.
class ByRefArguments {
 public:
  ByRefArguments(const EventInfo& event, const std::vector<Value>& params);
  ~ByRefArguments();
  ByRefArguments(const ByRefArguments&) = delete;
  ByRefArguments& operator=(const ByRefArguments&) = delete;

  DISPPARAMS* Params() { return &params_; }
  bool Ok() const { return ok_; }

 private:
  struct Slot {
    VARIANT value;  // the storage, by value
  };
  std::vector<Slot> slots_;
  std::vector<VARIANT> refs_;
  DISPPARAMS params_{};
  bool ok_ = true;
};

}  // namespace trax::com
