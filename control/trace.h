// The frame trace: what a control sends, receives and throws away, for a host that wants to
// see it (a log, a debugging view, traxctl --trace). The library itself writes nothing; a
// host sets an observer with TRAXIUMctl::SetFrameObserver and gets one FrameTrace a frame.
//
// The observer is called synchronously on the loop's thread, from inside the control's code,
// before the frame's own events are raised. Every view in a FrameTrace (bytes, arguments)
// is valid during the call only: copy what is kept. The observer should record and return;
// it must not call the control. An exception it throws is dropped.
//
// Without an observer nothing of this runs: the receive path tests one pointer at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "types.h"

namespace trax {

struct FrameTrace {
  enum class Kind : std::uint8_t {
    kSent,      // a command frame handed to the link (every attempt)
    kReceived,  // a frame of the terminal that passed the receiver's checks
    kDropped,   // bytes the receiver threw away; reason says why
  };
  enum class Reason : std::uint8_t {
    kNone,         // not a drop
    kBadChecksum,  // a whole frame whose checksum does not match its digits
    kBadExtended,  // a frame whose extended block does not decode (checksum, counts)
    kBrokenFrame,  // a frame cut by a character that cannot stand where it came
    kTimedOut,     // a partial frame after 5 ticks of silence
    kTooLong,      // a partial frame beyond the receiver's 2000 characters
    kNoise,        // characters outside any frame (before its STX)
    kLineError,    // a serial line error discarded the partial frame
    kUndecodable,  // a datagram that is no frame (too short, a broken marker, counts)
    kStranger,     // a datagram from an address other than the terminal's
    // Input that arrived while earlier input waited to be taken, beyond what the control
    // keeps of it (1 MiB of a stream, or as much in datagrams).
    kOverflow,
  };

  Kind kind = Kind::kSent;
  Reason reason = Reason::kNone;
  // The control's tick count (100 ms each, since its creation) and the system's steady time.
  unsigned long tick = 0;
  std::chrono::steady_clock::time_point time;
  // Sent frames: 1 for the first transmission of a command, 2 and up for its retries; 0 for
  // a frame sent outside the queue.
  int attempt = 0;
  // The frame in its UDP form: bytes is the datagram (OpC, NA, arguments, checksum, marker
  // and extended block as bytes), not the STX...ETX text of a serial or TCP link.
  bool datagram = false;
  // The bytes on the wire (for a drop: the bytes thrown away).
  std::string_view bytes;
  // Decoded, for sent and received frames: the operation code, the NA field as the frame
  // states it, the main arguments and the extended block's arguments.
  bool decoded = false;
  Byte opc = 0;
  Integer na = 0;
  std::span<const Byte> args;
  std::span<const Byte> extended;
  // A stranger's datagram: its sender ("192.0.2.7:5500"); empty otherwise.
  std::string_view from;
};

// A short English text for a reason ("bad checksum", "partial frame timed out", ...).
std::string_view ReasonText(FrameTrace::Reason reason);

}  // namespace trax
