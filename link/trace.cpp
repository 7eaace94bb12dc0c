// The frame trace: what the control hands to the host's observer. Every routine here runs only
// when an observer is set (the callers test Core::tracer first).
#include <algorithm>

#include "control/core.h"
#include "link/dispatch.h"
#include "link/frame.h"

namespace trax {

std::string_view ReasonText(FrameTrace::Reason reason) {
  using R = FrameTrace::Reason;
  switch (reason) {
    case R::kNone:
      return "";
    case R::kBadChecksum:
      return "bad checksum";
    case R::kBadExtended:
      return "bad extended block";
    case R::kBrokenFrame:
      return "broken frame";
    case R::kTimedOut:
      return "partial frame timed out";
    case R::kTooLong:
      return "frame too long";
    case R::kNoise:
      return "noise";
    case R::kLineError:
      return "serial line error";
    case R::kUndecodable:
      return "undecodable";
    case R::kStranger:
      return "datagram from a stranger";
    case R::kOverflow:
      return "input overflow";
  }
  return "unknown";
}

namespace {

// The decoded view of an answer: its main arguments, then those of its extended block.
void Decoded(FrameTrace& t, const link::Answer& a) {
  t.decoded = true;
  t.opc = a.OpC;
  t.na = a.NA;
  const std::size_t main =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<int>(a.NA, 0)), a.Arg.size());
  const std::size_t ext = std::min<std::size_t>(
      static_cast<std::size_t>(std::max<int>(a.iNumETB, 0)), a.Arg.size() - main);
  t.args = std::span<const Byte>(a.Arg.data(), main);
  t.extended = std::span<const Byte>(a.Arg.data() + main, ext);
}

}  // namespace

void Core::SetFrameObserver(std::function<void(const FrameTrace&)> observer) {
  if (!observer) {
    tracer.reset();
    return;
  }
  if (!tracer) tracer = std::make_unique<Tracer>();
  tracer->observer = std::move(observer);
}

namespace {

void Raise(const std::function<void(const FrameTrace&)>& observer, FrameTrace& t,
           unsigned long tick) {
  t.tick = tick;
  t.time = std::chrono::steady_clock::now();
  try {
    observer(t);
  } catch (...) {
    // The host's observer does not stop the control.
  }
}

}  // namespace

void Core::TraceSent(std::string_view wire, bool datagram, int attempt) {
  // Held by the call: an observer that is swapped from inside it lives on until it returns.
  auto observer = tracer->observer;
  link::Answer& a = tracer->answer;
  a.OpC = 0;
  a.NA = 0;
  a.iNumETB = 0;
  bool ok;
  if (datagram) {
    ok = link::DecodeDatagram(wire, a);
  } else {
    // The text up to its ETB, and the extended block after it.
    const std::size_t etb = wire.find(link::ETB);
    ok = etb == std::string_view::npos
             ? link::DecodeAnswer(wire, {}, a)
             : link::DecodeAnswer(wire.substr(0, etb + 1), wire.substr(etb + 1), a);
  }
  FrameTrace t;
  t.kind = FrameTrace::Kind::kSent;
  t.attempt = attempt;
  t.datagram = datagram;
  t.bytes = wire;
  if (ok) Decoded(t, a);
  Raise(observer, t, TickCount);
}

void Core::KeepReceived(std::string_view frame, std::string_view extended) {
  std::string& b = tracer->bytes;
  b.assign(frame);
  // A frame in its extended form ends with ETB; the block follows.
  if (!frame.empty() && frame.back() == link::ETB) b.append(extended);
}

void Core::TraceKept(const link::Answer& answer, bool ok) {
  auto observer = tracer->observer;
  const std::string bytes = tracer->bytes;
  FrameTrace t;
  t.bytes = bytes;
  if (ok) {
    t.kind = FrameTrace::Kind::kReceived;
    Decoded(t, answer);
  } else {
    t.kind = FrameTrace::Kind::kDropped;
    t.reason = bytes.find(link::ETB) != std::string::npos ? FrameTrace::Reason::kBadExtended
                                                          : FrameTrace::Reason::kUndecodable;
  }
  Raise(observer, t, TickCount);
}

void Core::TraceDatagram(std::string_view datagram, const link::Answer& answer, bool ok) {
  auto observer = tracer->observer;
  FrameTrace t;
  t.datagram = true;
  t.bytes = datagram;
  if (ok) {
    t.kind = FrameTrace::Kind::kReceived;
    Decoded(t, answer);
  } else {
    t.kind = FrameTrace::Kind::kDropped;
    t.reason = FrameTrace::Reason::kUndecodable;
  }
  Raise(observer, t, TickCount);
}

void Core::TraceDrop(FrameTrace::Reason reason, std::string_view a, std::string_view b,
                     std::string_view c, std::string_view from) {
  auto observer = tracer->observer;
  std::string bytes;
  bytes.reserve(a.size() + b.size() + c.size());
  bytes.append(a).append(b).append(c);
  FrameTrace t;
  t.kind = FrameTrace::Kind::kDropped;
  t.reason = reason;
  t.datagram = reason == FrameTrace::Reason::kStranger ||
               (reason == FrameTrace::Reason::kOverflow && PortType == 3);
  t.bytes = bytes;
  t.from = from;
  Raise(observer, t, TickCount);
}

void Core::OnDatagramDropped(std::string_view bytes, const std::string& from) {
  if (!tracer || retired_) return;
  Pin pin(*this);
  try {
    TraceDrop(FrameTrace::Reason::kStranger, bytes, {}, {}, from);
  } catch (...) {
  }
}

}  // namespace trax
