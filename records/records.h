// What the commands and parsers of users, terminal modes, attendance log and crash information
// share: operation codes, command letters and a few helpers. Internal to records/ and its tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "control/types.h"
#include "link/answer.h"

namespace trax {
class Core;
}

namespace trax::records {

// The letter command: ADh, whose first argument is a command letter; the terminal answers it
// with A1h, a status (0 = done) and the letter again.
inline constexpr Byte kOpLetterCommand = 0xAD;
inline constexpr Byte kOpLetterAnswer = 0xA1;
// The terminal's identification request, and the host's verdict sent back with the same code.
inline constexpr Byte kOpAccessValidation = 0xA0;

inline constexpr Byte kLetterLock = 'L';
inline constexpr Byte kLetterUnlock = 'U';
inline constexpr Byte kLetterOffline = 'F';
inline constexpr Byte kLetterOnline = 'N';
inline constexpr Byte kLetterLogCount = 'M';
inline constexpr Byte kLetterLogEntry = 'G';
inline constexpr Byte kLetterLogDelete = 'D';

// Queues a letter command (AnswerGroup 13, retried): the letter, then up to two more bytes.
// twoFrames: the answer may come as a head and a record (a log entry).
Byte SendLetterCommand(Core& c, Byte letter, std::initializer_list<Byte> more = {},
                       bool twoFrames = false);

// Arguments from..to of an answer (indices counted from 1) as hex text: two upper-case digits
// per byte, no separators; empty when to < from.
std::string HexText(const link::Answer& a, int from, int to);

// A code that the control derives from an error code of the terminal: 224 + code, so that
// codes 0 to 31 give 224 to 255; larger codes give 255.
constexpr Byte DerivedCode(Byte code) {
  return static_cast<Byte>(code < 31 ? 224 + code : 255);
}

// A user id: exactly 10 characters "0"-"9" or "A"-"F" (upper case only), neither "FFFFFFFFFF"
// nor "0000000000".
inline constexpr std::size_t kUserIdLength = 10;
bool IsValidUserId(std::string_view id);

}  // namespace trax::records
