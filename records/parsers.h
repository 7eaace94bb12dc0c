// The answer parsers of users, terminal modes, attendance log and crash information. A parser
// that is not built yet is nullptr; its place in the chains is ready.
#pragma once

#include "link/parsers.h"

namespace trax::records {

inline constexpr link::Parser kParseTerminalAnswers = nullptr;
inline constexpr link::Parser kParseUserAnswers = nullptr;
inline constexpr link::Parser kParseCrashAnswers = nullptr;

}  // namespace trax::records
