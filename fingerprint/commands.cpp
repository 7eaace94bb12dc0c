// OutputFP and OutputUART: an instruction and its data text become a module packet, wrapped
// into a terminal frame and queued; a long FIM35 transfer goes in two parts.
#include "fingerprint/commands.h"

#include <algorithm>
#include <string>

#include "control/core.h"
#include "fingerprint/fp.h"

namespace trax {

namespace fingerprint {

namespace {

ByteArray ToArgs(std::string_view bytes) {
  return ByteArray(bytes.begin(), bytes.end());
}

// Follows the first part of a two-part transfer through the queue and waits, running the
// loop, for the module's next answer.
//
// Commands leave the queue strictly in order, each either retired by its answer or dropped
// with NodeTimeOut, and the queue counts both: the first part has left once as many commands
// have left as stood up to and including it when it was queued.
class FirstPartWatch {
 public:
  // Taken just before the first part is queued.
  explicit FirstPartWatch(const Core& c)
      : position_(static_cast<unsigned long>(c.queue.QueueLength) + 1),
        retired0_(c.queue.retired),
        dropped0_(c.queue.dropped) {}

  // True when a module or UART answer arrived. False when the first part was dropped with
  // NodeTimeOut, the link was closed, no answer came within RetryTimeout x RetryNum ticks
  // after the first part left the queue, or the loop can run nothing more. A RetryTimeout of
  // 0 or below turns time-outs off, here as in the queue.
  bool Wait(Core& c) {
    const long attempts = std::max<long>(c.RetryNum, 1);
    const long bound = c.RetryTimeout > 0 ? c.RetryTimeout * attempts : 0;
    unsigned long seenRetired = 0, seenDropped = 0;
    bool left = false;
    unsigned long leftAt = 0;
    while (!c.FpAnswerSeen) {
      if (c.PortType == 0) return false;
      if (!left) {
        const unsigned long retired = c.queue.retired - retired0_;
        const unsigned long dropped = c.queue.dropped - dropped0_;
        const unsigned long gone = retired + dropped;
        if (gone >= position_) {
          // Only drops since the last look: the first part was one of them, the last.
          if (dropped > seenDropped && retired == seenRetired) return false;
          left = true;
        } else if (static_cast<unsigned long>(c.queue.QueueLength) < position_ - gone) {
          left = true;  // the queue was reset with the first part in it
        }
        if (left) leftAt = c.TickCount;
        seenRetired = retired;
        seenDropped = dropped;
      }
      if (left && bound > 0 && c.TickCount - leftAt >= static_cast<unsigned long>(bound))
        return false;
      // What arrived before the wait (while an answer's next command went out) is taken first.
      c.TakeInput();
      if (c.FpAnswerSeen) break;
      if (!c.plat().Pump().WaitOne()) return false;
    }
    return true;
  }

 private:
  unsigned long position_;
  unsigned long retired0_;
  unsigned long dropped0_;
};

}  // namespace

Byte NotTranslatable(Core& c, const std::string& ins) {
  return c.Refuse(rc::kNotTranslatable,
                  "the instruction \"" + ins + "\" with its data does not make a module packet");
}

Byte SendFpPacket(Core& c, std::string_view packet) {
  if (packet.empty() || packet.size() > kMaxFpPacket)
    return c.Refuse(rc::kOutOfRange, "the module packet holds " + std::to_string(packet.size()) +
                                         " bytes; 1 to " + std::to_string(kMaxFpPacket) + " fit");
  ByteArray arg = ToArgs(packet);
  return c.SendCommand(link::group::kFingerprint, true, kOpToModule,
                       static_cast<Integer>(packet.size()), arg, 0);
}

Byte SendUartPacket(Core& c, Byte numUart, std::string_view packet) {
  if (packet.empty() || packet.size() > kMaxUartPacket)
    return c.Refuse(rc::kOutOfRange, "the UART packet holds " + std::to_string(packet.size()) +
                                         " bytes; 1 to " + std::to_string(kMaxUartPacket) + " fit");
  ByteArray arg = ToArgs(packet);
  arg.insert(arg.begin(), numUart);
  return c.SendCommand(link::group::kFingerprint, true, kOpToUart, 1, arg,
                       static_cast<Integer>(packet.size()));
}

Byte SendFim35InTwoParts(Core& c, std::string_view data) {
  // Each part says in its P2 which part it is.
  std::string part1, part2;
  std::string text1 = "00000001" + std::string(data.substr(0, kFim35FirstPartDigits));
  if (!TranslateFpCommand("FIM35", text1, part1)) return NotTranslatable(c, "FIM35");

  // Cleared before the first part goes out, so that its answer cannot come unseen.
  FirstPartWatch watch(c);
  c.FpAnswerSeen = false;
  {
    // The call completes with its last part.
    Core::ArmedAside aside(c);
    if (Byte r = SendFpPacket(c, part1)) return r;
  }

  std::string text2 = "00000101" + std::string(data.substr(kFim35FirstPartDigits));
  if (!TranslateFpCommand("FIM35", text2, part2)) return NotTranslatable(c, "FIM35");
  if (!watch.Wait(c))
    return c.Refuse(rc::kRunTimeError, "FIM35 in two parts: the module did not answer the first");
  return SendFpPacket(c, part2);
}

}  // namespace fingerprint

Byte TRAXIUMctl::OutputFP(const String& Ins, const String& Data) {
  Core& c = *core_;
  return c.Command(MethodId::OutputFP, [&]() -> Byte {
    if (Ins == "FIM35" && Data.size() > fingerprint::kFim35OnePacketDigits)
      return fingerprint::SendFim35InTwoParts(c, Data);
    std::string packet;
    if (!fingerprint::TranslateFpCommand(Ins, Data, packet))
      return fingerprint::NotTranslatable(c, Ins);
    return fingerprint::SendFpPacket(c, packet);
  });
}

Byte TRAXIUMctl::OutputUART(Byte NumUART, const String& Ins, const String& Data) {
  Core& c = *core_;
  return c.Command(MethodId::OutputUART, [&]() -> Byte {
    std::string packet;
    if (!fingerprint::TranslateFpCommand(Ins, Data, packet))
      return fingerprint::NotTranslatable(c, Ins);
    return fingerprint::SendUartPacket(c, NumUART, packet);
  });
}

}  // namespace trax
