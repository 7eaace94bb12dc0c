// Terminal modes and identification: the lock and offline mode (letter commands) and the host's
// verdict on an identification request. Their answers are read by ParseTerminalAnswers
// (records/terminal_answers.cpp).
#include "control/core.h"
#include "records/records.h"

namespace trax {

using records::kLetterLock;
using records::kLetterOffline;
using records::kLetterOnline;
using records::kLetterUnlock;
using records::SendLetterCommand;

Byte TRAXIUMctl::LockTerminal(Boolean Mode) {
  Core& c = *core_;
  return c.Command(MethodId::LockTerminal,
                   [&] { return SendLetterCommand(c, Mode ? kLetterLock : kLetterUnlock); });
}

Byte TRAXIUMctl::SetOfflineMode(Boolean Mode) {
  Core& c = *core_;
  return c.Command(MethodId::SetOfflineMode,
                   [&] { return SendLetterCommand(c, Mode ? kLetterOffline : kLetterOnline); });
}

Byte TRAXIUMctl::AccessValidation(Byte Validation) {
  Core& c = *core_;
  return c.Command(MethodId::AccessValidation, [&] {
    const Byte arg[] = {Validation};
    return c.SendCommand(link::group::kTerminal, true, records::kOpAccessValidation, 1, arg, 0);
  });
}

}  // namespace trax
