// The method table of the control, in the order of the dispatch interface, written once.
//
// M(Name, Result, Guard, params): Result is Byte, Text or None; Guard is a trax::Guard
// expression (in parentheses when it holds commas), for example
//   (::trax::Guard::For(::trax::ModelSet::Of({2, 3, 4, 10}).With(6, 1)))
// for Models 2, 3, 4 and 10, and Model 6 with ModelVariant 1 only. params is a sequence of tuples:
//   (In, Type, name)              by value
//   (Ref, Type, name)             by reference: the method may write it, the caller sees it
//   (Opt, Type, name, default)    by value, optional
//   (RefOpt, Type, name, default) by reference, optional
//   (Read, Type, name)            by reference in the interface, never written: a value or a
//                                 const reference in C++
//   (ReadOpt, Type, name, default) the same, optional
// The typed API of TRAXIUMctl declares each method by hand; the component surface checks at
// compile time that every declaration has exactly the signature of its row.
// Each family writes its rows in its own folder; this file puts them in the interface's order.
#pragma once

#include "control/defaults.h"
#include "control/guard.h"

#define TRAX_ALL_MODELS (::trax::Guard::For(::trax::ModelSet::Range(1, 10)))

#include "fingerprint/methods.h"
#include "link/methods.h"
#include "records/methods.h"
#include "terminal/methods.h"

#define TRAX_METHOD_LIST(M)   \
  TRAX_PORT_METHODS(M)        \
  TRAX_NODE_METHODS(M)        \
  TRAX_CFG_METHODS(M)         \
  TRAX_CONFIG_METHODS(M)      \
  TRAX_OUTPUT_METHODS(M)      \
  TRAX_INPUT_METHODS(M)       \
  TRAX_FINGERPRINT_METHODS(M) \
  TRAX_MODE_METHODS(M)        \
  TRAX_TALOG_METHODS(M)       \
  TRAX_VALIDATION_METHODS(M)  \
  TRAX_CRASH_METHODS(M)       \
  TRAX_RAW_METHODS(M)         \
  TRAX_USER_METHODS(M)
