// Helpers for expanding the method and event tables.
//
// A parameter list in the tables is a sequence of tuples without separators, such as
// (Byte, Code1)(Byte, Code2). Each helper below walks such a sequence with a pair of
// alternating macros and joins what it makes of every tuple with commas.
#pragma once

#include "types.h"

#define TRAX_DROP_FIRST(...) TRAX_DROP_FIRST_(__VA_ARGS__)
#define TRAX_DROP_FIRST_(first, ...) __VA_ARGS__

// Event parameters (Type, name).
#define TRAX_EV_DECL_I(T, n) , ::trax::CppType<::trax::ParamType::T>& n
#define TRAX_EV_DECL_A(...) __VA_OPT__(TRAX_EV_DECL_I(__VA_ARGS__) TRAX_EV_DECL_B)
#define TRAX_EV_DECL_B(...) __VA_OPT__(TRAX_EV_DECL_I(__VA_ARGS__) TRAX_EV_DECL_A)
#define TRAX_EV_DECL(seq) TRAX_DROP_FIRST(0 TRAX_EV_DECL_A seq())

#define TRAX_EV_NAME_I(T, n) , n
#define TRAX_EV_NAME_A(...) __VA_OPT__(TRAX_EV_NAME_I(__VA_ARGS__) TRAX_EV_NAME_B)
#define TRAX_EV_NAME_B(...) __VA_OPT__(TRAX_EV_NAME_I(__VA_ARGS__) TRAX_EV_NAME_A)
#define TRAX_EV_NAMES(seq) TRAX_DROP_FIRST(0 TRAX_EV_NAME_A seq())

#define TRAX_EV_INFO_I(T, n) \
  , ::trax::EventParamInfo { \
#n, ::trax::ParamType::T \
  }
#define TRAX_EV_INFO_A(...) __VA_OPT__(TRAX_EV_INFO_I(__VA_ARGS__) TRAX_EV_INFO_B)
#define TRAX_EV_INFO_B(...) __VA_OPT__(TRAX_EV_INFO_I(__VA_ARGS__) TRAX_EV_INFO_A)
#define TRAX_EV_INFOS(seq) TRAX_EV_INFO_A seq()  // each item with a leading comma

// Method parameters (Mode, Type, name[, default]); Mode is In, Ref, Opt or RefOpt.
#define TRAX_MP_SIG_I(mode, T, n, ...) \
  , ::trax::ParamCpp<::trax::ParamMode::mode, ::trax::ParamType::T>
#define TRAX_MP_SIG_A(...) __VA_OPT__(TRAX_MP_SIG_I(__VA_ARGS__) TRAX_MP_SIG_B)
#define TRAX_MP_SIG_B(...) __VA_OPT__(TRAX_MP_SIG_I(__VA_ARGS__) TRAX_MP_SIG_A)
#define TRAX_MP_SIG(seq) TRAX_MP_SIG_A seq()

#define TRAX_MP_INFO_I(mode, T, n, ...)                            \
  , ::trax::ParamInfo {                                            \
#n, ::trax::ParamType::T, ::trax::ParamMode::mode, __VA_ARGS__ \
  }
#define TRAX_MP_INFO_A(...) __VA_OPT__(TRAX_MP_INFO_I(__VA_ARGS__) TRAX_MP_INFO_B)
#define TRAX_MP_INFO_B(...) __VA_OPT__(TRAX_MP_INFO_I(__VA_ARGS__) TRAX_MP_INFO_A)
#define TRAX_MP_INFOS(seq) TRAX_MP_INFO_A seq()  // each item with a leading comma
