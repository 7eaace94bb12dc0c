// The command queue: a ring of 20 pending commands, the oldest one on the wire.
#pragma once

#include <array>
#include <string>

#include "control/types.h"

namespace trax::link {

inline constexpr int kQueueSlots = 20;

// AnswerGroup codes: the command builder and the answer parser of a family use the same one.
namespace group {
inline constexpr Byte kTestNodeLink = 1;
inline constexpr Byte kHotReset = 2;
inline constexpr Byte kFirmwareVersion = 3;
inline constexpr Byte kCfg = 4;
inline constexpr Byte kDisplay = 5;
inline constexpr Byte kOutputs = 6;
inline constexpr Byte kRelays = 7;
inline constexpr Byte kFingerprint = 8;
inline constexpr Byte kInputs = 9;
inline constexpr Byte kTerminal = 13;
inline constexpr Byte kCfg2 = 14;
inline constexpr Byte kInputsModel4 = 15;
inline constexpr Byte kConfig = 16;
inline constexpr Byte kOptBar = 17;
inline constexpr Byte kUsers = 18;
inline constexpr Byte kCrash = 19;
inline constexpr Byte kSendGCR = 20;
inline constexpr Byte kSendTrama = 21;
}  // namespace group

struct QueueSlot {
  std::string frame;  // sent unchanged on every attempt
  Byte group = 0;
  bool retry = false;
  // Answered in two frames when the first says so (a log entry: its head, then its record).
  bool twoFrames = false;
  // The first frame came: the command waits for the second, whose key must match, and is
  // not sent again.
  bool firstCame = false;
  std::array<Byte, 4> key{};
};

struct CommandQueue {
  Integer QueueHead = 1;                     // slot of the oldest pending command, 1..20
  Integer QueueLength = 0;                   // 0..20
  Integer SendAttempts = 0;                  // attempts of the head whose answer time ran out
  Integer AnswerTicks = 0;                   // ticks left in the head's attempt; 0 = none running
  std::array<QueueSlot, kQueueSlots> slots;  // slots[0] is slot 1
  unsigned long starts = 0;   // counts StartSending, to tell whether an event handler sent
  unsigned long retired = 0;  // commands retired by their answer
  unsigned long dropped = 0;  // commands dropped with NodeTimeOut
  unsigned long removed = 0;  // commands taken out unsent (a cancelled call)

  QueueSlot& Slot(Integer n) { return slots[static_cast<std::size_t>(n - 1)]; }
  // Slot of the n-th pending command, n counted from 0.
  Integer SlotOf(Integer n) const {
    return static_cast<Integer>((QueueHead - 1 + n) % kQueueSlots + 1);
  }
};

}  // namespace trax::link
