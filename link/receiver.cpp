// Receiving: serial and TCP characters are assembled into frames one by one; a UDP datagram is
// decoded whole.
#include "control/core.h"
#include "link/dispatch.h"
#include "link/frame.h"
#include "link/hex_runs.h"

#include <algorithm>
#include <cstring>

namespace trax {

using link::ETB;
using link::ETX;
using link::IsHexDigit;
using link::STX;

namespace {

// Characters 4 to 7 of a header, the NA field, as a signed 16-bit number.
int HeaderCount(const std::string& rx) {
  unsigned v = 0;
  for (int i = 3; i < 7; ++i)
    v = v * 16 + static_cast<unsigned>(link::HexValue(rx[static_cast<std::size_t>(i)]));
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

bool ChecksumMatches(const std::string& rx) {
  // OpC, NA and argument digits: from the 2nd character to the 4th-last.
  unsigned sum = 0;
  for (std::size_t i = 1; i + 3 < rx.size(); ++i) sum += static_cast<unsigned char>(rx[i]);
  std::size_t cs = rx.size() - 3;
  unsigned stated = static_cast<unsigned>(link::HexValue(rx[cs]) * 16 + link::HexValue(rx[cs + 1]));
  return (sum & 0xFF) == stated;
}

// The length of the frame without extended block that starts at the STX of s and lies whole
// in s, when its digits and its checksum are right and it fits the receiver; otherwise 0 (and
// the characters are assembled one by one).
std::size_t WholeFrameAt(std::string_view s) {
  if (s.size() < 10) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  // The count as it stands; a character in it that is not a digit fails the test below.
  const unsigned h3 = link::kHexNibble[u[3]];
  if (h3 & 8) return 0;  // a negative count: the long way
  const std::size_t na = (h3 << 12) | (link::HexPair(s.data() + 4) << 4) | link::kHexNibble[u[6]];
  const std::size_t len = 2 * na + 10;
  if (len > s.size() || len > link::kMaxBuffered + 1 || u[len - 1] != ETX) return 0;
  // Every character from the operation code to the checksum is a digit; the sum of all but
  // the two checksum digits is the checksum.
  std::uint8_t sum;
  if (!link::AllHexDigits(u + 1, len - 2, sum)) return 0;
  sum = static_cast<std::uint8_t>(sum - u[len - 3] - u[len - 2]);
  return sum == link::HexPair(s.data() + len - 3) ? len : 0;
}

bool StartsRaw(const std::string& ext) {
  return ext.size() >= 2 && ext[0] == '&' && ext[1] == 'b';
}

}  // namespace

template <class Decode>
void Core::DecodeAndDispatch(Decode&& decode) {
  if (answerBusy_) {
    // An event handler let the loop run and the next answer came in while the control's own
    // one is still being dispatched.
    link::Answer answer;
    if (decode(answer)) DispatchDecoded(answer);
    return;
  }
  answerBusy_ = true;
  struct Release {
    bool& busy;
    ~Release() { busy = false; }
  } release{answerBusy_};
  link::Answer& a = answer_;
  a.OpC = 0;
  a.NA = 0;
  a.iNumETB = 0;
  const bool ok = decode(a);
  // The answer's own arguments were written over the last one's; what the last one had beyond
  // them goes back to 0, so that every argument past the answer's reads 0.
  const std::size_t used =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<int>(a.NA, 0)) +
                                static_cast<std::size_t>(std::max<int>(a.iNumETB, 0)),
                            a.Arg.size());
  if (answerDirty_ > used) std::memset(a.Arg.data() + used, 0, answerDirty_ - used);
  answerDirty_ = used;
  if (ok) DispatchDecoded(a);
}

bool Core::AssembleChar(char c) {
  std::string& r = rx.RxBuffer;
  std::string& x = rx.ExtBuffer;
  rx.InterCharTicks = link::kInterCharTicks;
  if (r.size() + x.size() > link::kMaxBuffered) {
    if (tracer) TraceDrop(FrameTrace::Reason::kTooLong, r, x);
    rx.Clear();
  }

  const std::size_t L = r.size();
  auto restart = [&] {
    r.clear();
    r.push_back(STX);
    x.clear();
  };
  // The partial frame is thrown away: by c (which goes too), or by an STX that starts anew.
  auto cut = [&] {
    if (tracer) TraceDrop(FrameTrace::Reason::kBrokenFrame, r, x, std::string_view(&c, 1));
    r.clear();
  };
  auto cutAndRestart = [&] {
    if (tracer) TraceDrop(FrameTrace::Reason::kBrokenFrame, r, x);
    restart();
  };
  if (L == 0) {
    if (c == STX)
      restart();
    else if (tracer)
      TraceDrop(FrameTrace::Reason::kNoise, std::string_view(&c, 1));
    return false;
  }
  if (L < 7) {  // header digits
    if (IsHexDigit(c)) {
      r.push_back(c);
      // Wide arithmetic: an NA field of 4000h or more cannot overflow; such a frame is cut by
      // the length limit, a negative one ends at once.
      if (r.size() == 7) rx.frameEnd = 2L * HeaderCount(r) + 7;
    } else if (c == STX) {
      cutAndRestart();  // a new frame begins where a broken one stood
    } else {
      cut();
    }
    return false;
  }
  const long E = rx.frameEnd;  // the length up to the last argument digit
  const long l = static_cast<long>(L);
  if (l <= E + 1) {  // argument and checksum digits
    if (IsHexDigit(c))
      r.push_back(c);
    else if (c == STX)
      cutAndRestart();
    else
      cut();
    return false;
  }
  if (l == E + 2) {  // ETX ends the frame, ETB starts an extended block
    if (c == ETX) {
      r.push_back(c);
    } else if (c == ETB) {
      r.push_back(c);
      x.clear();
      return false;
    } else {
      if (c == STX)
        cutAndRestart();
      else
        cut();
      return false;
    }
  } else if (l == E + 3) {  // the extended block
    const std::size_t X = x.size();
    if (StartsRaw(x)) {
      // "&b", two count bytes, the data bytes, one further byte, then ETX.
      if (X < 4) {
        x.push_back(c);
        return false;
      }
      std::size_t n = static_cast<unsigned char>(x[2]) * 256u + static_cast<unsigned char>(x[3]);
      if (X < 5 + n) {
        x.push_back(c);
        return false;
      }
      if (c != ETX) {
        cut();
        return false;
      }
      x.push_back(c);
    } else if (X < 4) {
      // The count of a hex block, or the "&b" of a raw one: no test yet, but an STX (which
      // cannot start "&b") begins a new frame.
      if (c == STX)
        cutAndRestart();
      else
        x.push_back(c);
      return false;
    } else {
      if (X == 4) {
        unsigned count = 0;
        for (std::size_t i = 0; i < 4; ++i)
          count = count * 16 + static_cast<unsigned>(link::HexValue(x[i]));
        rx.extEnd = 2u * count + 6;
      }
      const std::size_t Z = rx.extEnd;
      if (X == Z) {
        if (c != ETX) {
          if (c == STX)
            cutAndRestart();
          else
            cut();
          return false;
        }
        x.push_back(c);
      } else {
        if (IsHexDigit(c))
          x.push_back(c);
        else if (c == STX)
          cutAndRestart();
        else
          cut();
        return false;
      }
    }
  } else {
    cut();
    return false;
  }

  // Complete: the main checksum decides; the extended one is tested by the dispatcher.
  if (ChecksumMatches(r)) return true;
  if (tracer) TraceDrop(FrameTrace::Reason::kBadChecksum, r, x);
  rx.Clear();
  return false;
}

std::size_t Core::AssembleRun(std::string_view bytes, std::string_view& frame) {
  // The same steps as AssembleChar one character after the other, with the runs that need no
  // decision taken at once: the noise before an STX, a whole frame without extended block that
  // lies in the delivery and passes its checksum, and the digits of a header, of the arguments
  // and of an extended block up to the place where the next decision falls.
  frame = {};
  if (bytes.empty()) return 0;
  rx.InterCharTicks = link::kInterCharTicks;
  std::string& r = rx.RxBuffer;
  std::string& x = rx.ExtBuffer;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t L = r.size();
    const std::size_t total = L + x.size();
    if (total <= link::kMaxBuffered) {
      // Characters that may still join the buffers before the length limit cuts them.
      const std::size_t room = link::kMaxBuffered + 1 - total;
      if (L == 0) {
        // Outside a frame every character but STX is ignored. Frames mostly follow each other
        // without a gap.
        const void* stx = p[i] == STX ? p + i : std::memchr(p + i, STX, n - i);
        if (!stx) {
          if (tracer) TraceDrop(FrameTrace::Reason::kNoise, bytes.substr(i));
          return n;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(stx) - p);
        if (tracer && at > i) TraceDrop(FrameTrace::Reason::kNoise, bytes.substr(i, at - i));
        i = at;
        if (std::size_t len = WholeFrameAt(bytes.substr(i))) {
          x.clear();  // as the STX would have done
          frame = bytes.substr(i, len);
          return i + len;
        }
      } else {
        const long E = rx.frameEnd;
        std::string* into = nullptr;
        std::size_t want = 0;  // digits (or raw bytes) that may be taken without a decision
        bool anyByte = false;
        if (L < 7) {
          into = &r;
          want = 7 - L - 1;  // the 7th character computes the count: it goes one by one
        } else if (static_cast<long>(L) <= E + 1) {
          into = &r;
          want = static_cast<std::size_t>(E + 2 - static_cast<long>(L));
        } else if (static_cast<long>(L) == E + 3) {
          const std::size_t X = x.size();
          if (X >= 4 && x[0] == '&' && x[1] == 'b') {
            std::size_t count =
                static_cast<unsigned char>(x[2]) * 256u + static_cast<unsigned char>(x[3]);
            if (X < 5 + count) {
              into = &x;
              want = 5 + count - X;
              anyByte = true;
            }
          } else if (X > 4 && X < rx.extEnd) {
            into = &x;
            want = rx.extEnd - X;
          }
        }
        if (into && want > 0) {
          std::size_t k = std::min({want, n - i, room});
          std::size_t j = 0;
          if (anyByte)
            j = k;
          else
            while (j < k && IsHexDigit(p[i + j])) ++j;
          if (j > 0) {
            into->append(p + i, j);
            i += j;
            continue;
          }
        }
      }
    }
    if (AssembleChar(p[i++])) {
      frame = r;
      return i;
    }
  }
  return n;
}

void Core::ReceiveBytes(std::string_view bytes) {
  // Bytes are assembled strictly in arrival order, also when an event handler lets the loop
  // run and more bytes arrive before the earlier ones are done: those join the input behind
  // the rest of the delivery at hand, and the nested call goes on with both. The outermost
  // delivery is read where it lies (its buffer lives until this call returns); only nested
  // ones are copied, and what the nested calls have taken is dropped from the copy as they go.
  if (rx.depth == 0) {
    rx.delivery = bytes;
    rx.deliveryPos = 0;
  } else {
    if (rx.inputPos > 0 && rx.inputPos * 2 >= rx.input.size()) {
      rx.input.erase(0, rx.inputPos);
      rx.inputPos = 0;
    }
    // Kept up to a limit: input that arrives faster than the nested calls take it (a handler
    // that runs the loop again and again) is dropped beyond it, as a frame too long would be.
    const std::size_t waiting = rx.input.size() - rx.inputPos;
    const std::size_t room =
        waiting < link::kMaxWaitingInput ? link::kMaxWaitingInput - waiting : 0;
    if (bytes.size() > room) {
      if (tracer) TraceDrop(FrameTrace::Reason::kOverflow, bytes.substr(room));
      bytes = bytes.substr(0, room);
    }
    rx.input.append(bytes);
    // The next command of an answer is going out: what arrives meanwhile waits until the
    // answer's own events are raised, and is taken in order after it.
    if (holdInput_ > 0) return;
  }
  ++rx.depth;
  struct Leave {
    link::ReceiveState& s;
    ~Leave() {
      if (--s.depth == 0) {
        s.delivery = {};
        s.deliveryPos = 0;
        s.input.clear();
        s.inputPos = 0;
      }
    }
  } leave{rx};
  while (!retired_) {
    std::string_view source;
    std::size_t* pos;
    if (rx.deliveryPos < rx.delivery.size()) {
      source = rx.delivery;
      pos = &rx.deliveryPos;
    } else if (rx.inputPos < rx.input.size()) {
      source = rx.input;
      pos = &rx.inputPos;
    } else {
      break;
    }
    const std::size_t before = *pos;
    std::string_view frame;
    try {
      *pos = before + AssembleRun(source.substr(before), frame);
    } catch (...) {
      // The frame at hand is lost; the next character goes on.
      rx.Clear();
      *pos = before + 1;
      continue;
    }
    if (frame.empty()) continue;
    try {
      // Decoded and the buffers emptied before any parser runs, so that input arriving inside
      // an event handler starts from a clean state (and may move the input it came from).
      DecodeAndDispatch([&](link::Answer& answer) {
        bool ok = link::DecodeAnswer(frame, rx.ExtBuffer, answer);
        if (tracer) KeepReceived(frame, rx.ExtBuffer);
        rx.Clear();
        if (tracer) TraceKept(answer, ok);
        return ok;
      });
    } catch (...) {
      rx.Clear();  // that frame is lost
    }
  }
}

void Core::TakeInput() {
  if (holdInput_ > 0 || retired_) return;
  if (rx.depth > 0 && (rx.deliveryPos < rx.delivery.size() || rx.inputPos < rx.input.size()))
    ReceiveBytes({});
  if (datagramDepth_ > 0) TakeHeldDatagrams();
}

void Core::OnSerial(int reason, std::string_view bytes) {
  Pin pin(*this);
  try {
    if (reason == platform::kSerialReasonReceive) {
      ReceiveBytes(bytes);
    } else if (reason > 10) {
      if (tracer && !rx.RxBuffer.empty())
        TraceDrop(FrameTrace::Reason::kLineError, rx.RxBuffer, rx.ExtBuffer);
      rx.Clear();
    }
  } catch (...) {
  }
}

void Core::OnSocketData(std::string_view bytes) {
  Pin pin(*this);
  try {
    if (PortType == 3)
      ReceiveDatagram(bytes);
    else
      ReceiveBytes(bytes);
  } catch (...) {
  }
}

}  // namespace trax

namespace trax {

void Core::ReceiveDatagram(std::string_view datagram) {
  // Datagrams are dispatched in arrival order: one that arrives while another one is being
  // dispatched (an event handler, or the turn after an answer's next command, let the loop
  // run) joins the queue of those that wait, behind them, and the queue is taken in order; one
  // that arrives while an answer's next command goes out waits for that answer's events.
  const bool nested = datagramDepth_ > 0;
  if (nested) {
    if (heldDatagramBytes_ + datagram.size() > link::kMaxWaitingInput) {
      if (tracer) TraceDrop(FrameTrace::Reason::kOverflow, datagram);
      return;
    }
    heldDatagramBytes_ += datagram.size();
    heldDatagrams_.emplace_back(datagram);
    if (holdInput_ > 0) return;
  }
  ++datagramDepth_;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{datagramDepth_};
  TakeHeldDatagrams();
  if (nested) return;
  // The outermost one is dispatched where it lies, without a copy.
  DispatchDatagram(datagram);
  TakeHeldDatagrams();
}

void Core::TakeHeldDatagrams() {
  while (!heldDatagrams_.empty() && holdInput_ == 0 && !retired_) {
    std::string d = std::move(heldDatagrams_.front());
    heldDatagrams_.pop_front();
    heldDatagramBytes_ -= d.size();
    DispatchDatagram(d);
  }
}

void Core::DispatchDatagram(std::string_view datagram) {
  if (retired_) return;
  try {
    DecodeAndDispatch([&](link::Answer& answer) {
      const bool ok = link::DecodeDatagram(datagram, answer);
      if (tracer) TraceDatagram(datagram, answer, ok);
      return ok;
    });
  } catch (...) {
    // That datagram is lost.
  }
}

}  // namespace trax
