// The answer parsers of the fingerprint-module bridge. A parser that is not built yet is
// nullptr; its place in the chains is ready.
#pragma once

#include "link/parsers.h"

namespace trax::fingerprint {

inline constexpr link::Parser kParseFpAcks = nullptr;
inline constexpr link::Parser kParseFpAnswers = nullptr;

}  // namespace trax::fingerprint
