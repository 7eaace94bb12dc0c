// The method table as data: names, parameters, defaults, guards.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "control/guard.h"
#include "control/method_list.h"
#include "control/table_macros.h"
#include "control/types.h"

namespace trax {

// In and Opt: by value. Ref and RefOpt: by reference, and the method may write it back.
// Read and ReadOpt: by reference in the interface, but the method never writes it: a value or
// a const reference in C++.
enum class ParamMode : std::uint8_t { In, Ref, Opt, RefOpt, Read, ReadOpt };
enum class ResultType : std::uint8_t { Byte, Text, None };

// Passed by reference in the interface (the component's ByRef).
constexpr bool IsByRef(ParamMode m) {
  return m == ParamMode::Ref || m == ParamMode::RefOpt || m == ParamMode::Read ||
         m == ParamMode::ReadOpt;
}
// Written back by the method: a non-const reference in C++.
constexpr bool IsWrittenBack(ParamMode m) {
  return m == ParamMode::Ref || m == ParamMode::RefOpt;
}
constexpr bool IsOptional(ParamMode m) {
  return m == ParamMode::Opt || m == ParamMode::RefOpt || m == ParamMode::ReadOpt;
}

// The C++ parameter type of a table parameter.
template <ParamMode M, ParamType T>
using ParamCpp = std::conditional_t<
    IsWrittenBack(M), CppType<T>&,
    std::conditional_t<std::is_scalar_v<CppType<T>>, CppType<T>, const CppType<T>&>>;

// Default value of an optional parameter.
struct ParamDefault {
  bool present = false;
  long long number = 0;
  const char* text = nullptr;
  constexpr ParamDefault() = default;
  template <std::integral N>
  constexpr ParamDefault(N n) : present(true), number(n) {}
  constexpr ParamDefault(const char* t) : present(true), text(t) {}
};

struct ParamInfo {
  std::string_view name;
  ParamType type;
  ParamMode mode;
  ParamDefault def{};
};

struct MethodInfo {
  std::string_view name;
  ResultType result;
  Guard guard;
  const ParamInfo* params;
  std::size_t paramCount;
};

enum class MethodId : std::uint8_t {
#define TRAX_M(Name, Result, G, params) Name,
  TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M
};

inline constexpr std::size_t kMethodCount = 0
#define TRAX_M(Name, Result, G, params) +1
    TRAX_METHOD_LIST(TRAX_M);
#undef TRAX_M

// The guard of every method, by MethodId.
inline constexpr Guard kMethodGuards[] = {
#define TRAX_M(Name, Result, G, params) G,
    TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M
};

constexpr const Guard& GuardOf(MethodId id) {
  return kMethodGuards[static_cast<int>(id)];
}

// The whole method table, in the order of the dispatch interface.
const std::array<MethodInfo, kMethodCount>& MethodTable();
const MethodInfo* FindMethod(std::string_view name);

}  // namespace trax
