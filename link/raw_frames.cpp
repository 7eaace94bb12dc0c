// Raw frames: SendTrama sends a frame given by its parts, SendGCR operation code BD with its
// arguments given as two texts; ParseSendGCR and ParseSendTrama bring their answers back.
#include <string>

#include "control/core.h"
#include "link/frame.h"
#include "link/parsers.h"

namespace trax {

namespace link {

namespace {

std::string ArgText(const Core& c, const Answer& a, int from, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(a.A(from + i)));
  return c.codePage().Decode(bytes);
}

}  // namespace

bool ParseSendGCR(Core& c, Answer& a) {
  if (a.OpC != 0xBD) return false;
  c.MatchAnswer(group::kSendGCR);
  int na = a.NA > 0 ? a.NA : 0;
  c.events.Raise(&TRAXIUMctlEvents::AnsSendGCR, ArgText(c, a, 1, na),
                 ArgText(c, a, na + 1, a.iNumETB));
  return true;
}

bool ParseSendTrama(Core& c, Answer& a) {
  c.MatchAnswer(group::kSendTrama);
  c.events.Raise(&TRAXIUMctlEvents::AnsSendTrama, a.OpC, a.NA,
                 ByteArray(a.Arg.begin(), a.Arg.end()), a.iNumETB);
  return true;
}

}  // namespace link

Byte TRAXIUMctl::SendTrama(Byte OpC, Integer NA, const ByteArray& Arg, Integer iNumETB) {
  Core& c = *core_;
  return c.Command(MethodId::SendTrama, [&]() -> Byte {
    // Only frames that the terminal can receive whole are queued: counts that are negative,
    // above 880 in all, or beyond the array would end in a time-out at best.
    if (NA < 0 || iNumETB < 0 || NA + iNumETB > link::kMaxFrameArgs ||
        static_cast<std::size_t>(NA + iNumETB) > Arg.size())
      return c.Refuse(rc::kOutOfRange, "NA " + std::to_string(NA) + " and iNumETB " +
                                           std::to_string(iNumETB) + " must be 0 or more, " +
                                           std::to_string(link::kMaxFrameArgs) +
                                           " in all at most, and within Arg's " +
                                           std::to_string(Arg.size()) + " elements");
    return c.SendCommand(link::group::kSendTrama, false, OpC, NA, Arg, iNumETB);
  });
}

Byte TRAXIUMctl::SendGCR(const String& sGCR, const String& sETB) {
  Core& c = *core_;
  return c.Command(MethodId::SendGCR, [&]() -> Byte {
    auto main = c.codePage().Encode(sGCR);
    auto ext = c.codePage().Encode(sETB);
    if (!main) throw std::invalid_argument("sGCR: " + c.codePage().WhyNot(sGCR));
    if (!ext) throw std::invalid_argument("sETB: " + c.codePage().WhyNot(sETB));
    if (main->size() + ext->size() > static_cast<std::size_t>(link::kMaxFrameArgs))
      return c.Refuse(rc::kOutOfRange,
                      "sGCR and sETB hold " + std::to_string(main->size() + ext->size()) +
                          " bytes; a frame takes " + std::to_string(link::kMaxFrameArgs));
    std::string all = *main + *ext;
    ByteArray arg(all.begin(), all.end());
    return c.SendCommand(link::group::kSendGCR, true, 0xBD, static_cast<Integer>(main->size()), arg,
                         static_cast<Integer>(ext->size()));
  });
}

}  // namespace trax
