// The helpers that the records family shares: the letter command and hex texts of answer bytes.
#include "records/records.h"

#include <algorithm>

#include "control/core.h"
#include "link/frame.h"

namespace trax::records {

Byte SendLetterCommand(Core& c, Byte letter, std::initializer_list<Byte> more, bool twoFrames) {
  Byte arg[3] = {letter, 0, 0};
  Integer na = 1;
  for (Byte b : more) {
    if (na == 3) break;  // the terminal knows letter commands of up to three bytes
    arg[na++] = b;
  }
  return c.SendCommand(link::group::kTerminal, true, kOpLetterCommand, na, arg, 0, twoFrames);
}

std::string HexText(const link::Answer& a, int from, int to) {
  from = std::max(from, 1);
  to = std::min(to, link::kAnswerArgs);
  std::string text;
  if (to >= from) text.reserve(2 * static_cast<std::size_t>(to - from + 1));
  for (int i = from; i <= to; ++i) text += link::ByteToHex2(a.A(i));
  return text;
}

}  // namespace trax::records
