// The answer parsers of users, terminal modes, attendance log and crash information, as the
// dispatcher's chains call them.
#pragma once

#include "link/parsers.h"

namespace trax::records {

// Letter-command answers (A1h), identification requests (A0h, A2h), autonomous
// identifications (AAh, ABh), the optic-barrier frame (4Bh) and the log record (8Eh).
bool ParseTerminalAnswers(Core& c, link::Answer& a);
// Answers to the user commands, 70h to 75h.
bool ParseUserAnswers(Core& c, link::Answer& a);
// The crash report (09h) and the answers to GetCrashInfo (0Eh) and ClearCrashInfo (0Fh).
bool ParseCrashAnswers(Core& c, link::Answer& a);

inline constexpr link::Parser kParseTerminalAnswers = &ParseTerminalAnswers;
inline constexpr link::Parser kParseUserAnswers = &ParseUserAnswers;
inline constexpr link::Parser kParseCrashAnswers = &ParseCrashAnswers;

}  // namespace trax::records
