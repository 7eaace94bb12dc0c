// Value types of the control's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trax {

using Byte = std::uint8_t;     // unsigned 8 bits
using Integer = std::int16_t;  // signed 16 bits
using Long = std::int32_t;     // signed 32 bits
using Boolean = bool;          // True/False
using String = std::string;    // UTF-8 text, or a byte string (one char per byte) where stated
using ByteArray = std::vector<Byte>;  // element 0 is index 1 of the interface's arrays

// What every command method returns.
namespace rc {
inline constexpr Byte kAccepted = 0;
inline constexpr Byte kNoLink = 1;     // also: a link is already open; unknown SetConfigOCX key
inline constexpr Byte kNoModel = 2;    // also: OpenPortCom with port number 0
inline constexpr Byte kNotServed = 3;  // also: empty address for the network open methods
inline constexpr Byte kNotConnected = 4;
inline constexpr Byte kFive = 5;
inline constexpr Byte kQueueFull = 10;
inline constexpr Byte kOutOfRange = 11;
inline constexpr Byte kNotTranslatable = 20;
inline constexpr Byte kRunTimeError = 255;
}  // namespace rc

// Kinds of parameter of the method and event tables.
enum class ParamType : std::uint8_t {
  Byte,
  Integer,
  Long,
  Boolean,
  Text,       // String passed through the control's code page (UTF-8 in C++)
  Bytes,      // String carried byte for byte (fingerprint instructions and data)
  ByteArray,  // array indexed from 1
};

// The interface's name of a parameter type.
constexpr std::string_view ParamTypeName(ParamType t) {
  switch (t) {
    case ParamType::Byte:
      return "Byte";
    case ParamType::Integer:
      return "Integer";
    case ParamType::Long:
      return "Long";
    case ParamType::Boolean:
      return "Boolean";
    case ParamType::Text:
      return "String";
    case ParamType::Bytes:
      return "String(bytes)";
    case ParamType::ByteArray:
      return "Byte()";
  }
  return "?";
}

template <ParamType T>
struct CppTypeOf;
template <>
struct CppTypeOf<ParamType::Byte> {
  using type = Byte;
};
template <>
struct CppTypeOf<ParamType::Integer> {
  using type = Integer;
};
template <>
struct CppTypeOf<ParamType::Long> {
  using type = Long;
};
template <>
struct CppTypeOf<ParamType::Boolean> {
  using type = Boolean;
};
template <>
struct CppTypeOf<ParamType::Text> {
  using type = String;
};
template <>
struct CppTypeOf<ParamType::Bytes> {
  using type = String;
};
template <>
struct CppTypeOf<ParamType::ByteArray> {
  using type = ByteArray;
};
template <ParamType T>
using CppType = typename CppTypeOf<T>::type;

}  // namespace trax
