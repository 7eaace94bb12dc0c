// How the table types appear on the COM side: the IDL type of a parameter and the VARIANT
// type that carries it. The IDL generator, the reference generator and the object read them.
#pragma once

#include <cstddef>
#include <string_view>

#include "control/types.h"

namespace trax::com {

// The IDL type of a parameter passed by value.
constexpr std::string_view IdlType(ParamType t) {
  switch (t) {
    case ParamType::Byte:
      return "unsigned char";
    case ParamType::Integer:
    case ParamType::Port:  // a negative value stands for its unsigned 16-bit value
      return "short";
    case ParamType::Long:
      return "long";
    case ParamType::Boolean:
      return "VARIANT_BOOL";
    case ParamType::Text:
    case ParamType::Bytes:
      return "BSTR";
    case ParamType::ByteArray:
      return "SAFEARRAY(unsigned char)";
  }
  return "VARIANT";
}

// The VARIANT type of a value (a by-reference parameter adds VT_BYREF).
constexpr std::string_view VariantTypeName(ParamType t) {
  switch (t) {
    case ParamType::Byte:
      return "VT_UI1";
    case ParamType::Integer:
    case ParamType::Port:
      return "VT_I2";
    case ParamType::Long:
      return "VT_I4";
    case ParamType::Boolean:
      return "VT_BOOL";
    case ParamType::Text:
    case ParamType::Bytes:
      return "VT_BSTR";
    case ParamType::ByteArray:
      return "VT_ARRAY|VT_UI1";
  }
  return "VT_VARIANT";
}

// The DISPID of a method: its place in the interface, counted from 1.
constexpr int MethodDispid(std::size_t index) {
  return static_cast<int>(index) + 1;
}

// The bounds of the byte arrays that events hand out.
inline constexpr int kEventArrayLower = 1;
inline constexpr int kEventArrayUpper = 830;

}  // namespace trax::com
