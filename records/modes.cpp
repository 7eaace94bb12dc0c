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
  return core_->Command(MethodId::LockTerminal, [&] {
    return SendLetterCommand(*core_, Mode ? kLetterLock : kLetterUnlock);
  });
}

Byte TRAXIUMctl::SetOfflineMode(Boolean Mode) {
  return core_->Command(MethodId::SetOfflineMode, [&] {
    return SendLetterCommand(*core_, Mode ? kLetterOffline : kLetterOnline);
  });
}

Byte TRAXIUMctl::AccessValidation(Byte Validation) {
  return core_->Command(MethodId::AccessValidation, [&] {
    const Byte arg[] = {Validation};
    return core_->SendCommand(link::group::kTerminal, true, records::kOpAccessValidation, 1, arg,
                              0);
  });
}

}  // namespace trax
