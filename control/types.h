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
inline constexpr Byte kNotConnected = 4;  // also: SetConfigNet, a parameter that is read only
inline constexpr Byte kValueDoesNotFit = 5;  // SetConfigNet: the value does not fit the form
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
  // A network port number: Integer in the interface, where a negative value stands for its
  // unsigned 16-bit value (-25536 is port 40000); Long in C++ and the by-name surface, so that
  // 0 to 65535 can be written as they are.
  Port,
};

// The name of a parameter type as the reference, help and errors write it. A port is "Port":
// the interface carries it as an Integer (its type library says short), C++ as a Long.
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
    case ParamType::Port:
      return "Port";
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
template <>
struct CppTypeOf<ParamType::Port> {
  using type = Long;
};
template <ParamType T>
using CppType = typename CppTypeOf<T>::type;

// The port that a port parameter names: -32768 to -1 stand for 32768 to 65535; nothing when the
// value is outside -32768..65535.
constexpr bool PortNumber(Long value, std::uint16_t& port) {
  if (value < -32768 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value < 0 ? value + 65536 : value);
  return true;
}

}  // namespace trax
