// The attendance log: count, one entry, delete all, as letter commands. The answers are branches
// of ParseTerminalAnswers (records/terminal_answers.cpp).
#include "control/core.h"
#include "records/records.h"

namespace trax {

using records::SendLetterCommand;

Byte TRAXIUMctl::GetTALogCount() {
  Core& c = *core_;
  return c.Command(MethodId::GetTALogCount,
                   [&] { return SendLetterCommand(c, records::kLetterLogCount); });
}

// The entry number goes out most significant byte first; the two bytes are left unchanged.
// An entry that exists comes in two frames, its head (A1h) and its record (8Eh): the read
// waits for both.
Byte TRAXIUMctl::GetTALog(Byte MSByte, Byte LSByte) {
  Core& c = *core_;
  return c.Command(MethodId::GetTALog, [&] {
    return SendLetterCommand(c, records::kLetterLogEntry, {MSByte, LSByte}, true);
  });
}

Byte TRAXIUMctl::DelAllTALog() {
  Core& c = *core_;
  return c.Command(MethodId::DelAllTALog,
                   [&] { return SendLetterCommand(c, records::kLetterLogDelete); });
}

}  // namespace trax
