// The attendance log: count, one entry, delete all, as letter commands. The answers are branches
// of ParseTerminalAnswers (records/terminal_answers.cpp).
#include "control/core.h"
#include "records/records.h"

namespace trax {

using records::SendLetterCommand;

Byte TRAXIUMctl::GetTALogCount() {
  return core_->Command(MethodId::GetTALogCount,
                        [&] { return SendLetterCommand(*core_, records::kLetterLogCount); });
}

// The entry number goes out most significant byte first; the two bytes are left unchanged.
Byte TRAXIUMctl::GetTALog(Byte& MSByte, Byte& LSByte) {
  return core_->Command(MethodId::GetTALog, [&] {
    return SendLetterCommand(*core_, records::kLetterLogEntry, {MSByte, LSByte});
  });
}

Byte TRAXIUMctl::DelAllTALog() {
  return core_->Command(MethodId::DelAllTALog,
                        [&] { return SendLetterCommand(*core_, records::kLetterLogDelete); });
}

}  // namespace trax
