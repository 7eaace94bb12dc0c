// A byte stream from the terminal, cut into notifications of any size, through the receiver
// and the dispatch of every model, with commands of every AnswerGroup queued and timer ticks
// in between.
#include <deque>

#include "fuzz/harness.h"

using namespace trax;
using namespace trax::fuzz;

namespace {

// The receiver takes runs of characters at once; the same pieces assembled one character after
// the other must give the same frames and leave the same partial buffers.
class TwoAssemblers {
 public:
  void Receive(std::string_view piece) {
    Core& a = one_.core();
    Core& b = runs_.core();
    std::vector<std::string> framesA, framesB;
    for (char c : piece)
      if (a.AssembleChar(c)) {
        framesA.push_back(a.rx.RxBuffer + '|' + a.rx.ExtBuffer);
        a.rx.Clear();
      }
    std::size_t at = 0;
    while (at < piece.size()) {
      std::string_view frame;
      const std::size_t took = b.AssembleRun(piece.substr(at), frame);
      TRAX_FUZZ_CHECK(took > 0 && took <= piece.size() - at);
      at += took;
      if (!frame.empty()) {
        framesB.push_back(std::string(frame) + '|' + b.rx.ExtBuffer);
        b.rx.Clear();
      }
    }
    TRAX_FUZZ_CHECK(framesA == framesB);
    TRAX_FUZZ_CHECK(a.rx.RxBuffer == b.rx.RxBuffer && a.rx.ExtBuffer == b.rx.ExtBuffer);
    TRAX_FUZZ_CHECK(a.rx.InterCharTicks == b.rx.InterCharTicks);
  }
  void Tick(int n) {
    for (Core* c : {&one_.core(), &runs_.core()})
      for (int i = 0; i < n; ++i)
        if (c->rx.InterCharTicks != 0 && --c->rx.InterCharTicks == 0) c->rx.Clear();
  }

 private:
  testing::FakeControl one_, runs_;
};

// The host hears the frames in the order they came, also when bytes arrive while an answer's
// next command goes out (inside its send or the loop turn after it). Raw frames of an operation
// code that no parser knows, each numbered, answer queued raw commands (and retire them, so the
// next one goes out); the stream is cut into pieces (whole datagrams on UDP) that arrive at the
// top, inside sends and inside loop turns, as the input decides.
void CheckWireOrder(Byte model, LinkKind kind, FuzzedDataProvider& in) {
  Rig rig;
  if (!rig.Open(kind)) Fail("open");
  rig.SelectModel(model, 0);
  constexpr int kFrames = 40;
  std::deque<std::string> pieces;
  std::string stream;
  for (int i = 0; i < kFrames; ++i) {
    std::string f = rig.Frame(0x7E, {static_cast<Byte>(i >> 8), static_cast<Byte>(i)});
    if (kind == LinkKind::Udp)
      pieces.push_back(f);
    else
      stream += f;
  }
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    pieces.push_back(stream.substr(at, n));
    at += n;
  }
  std::vector<int> heard;
  rig.onEvent = [&](const EventInfo& e, std::vector<Value>& params) {
    if (e.name != "AnsSendTrama") return;
    const ByteArray& a = std::get<ByteArray>(params[2]);
    heard.push_back(a[0] * 256 + a[1]);
  };
  auto deliverSome = [&] {
    for (int n = in.ConsumeIntegralInRange<int>(0, 2); n > 0 && !pieces.empty(); --n) {
      std::string p = std::move(pieces.front());
      pieces.pop_front();
      rig.Receive(p);
    }
  };
  rig.wire().onSend = [&](std::string_view) { deliverSome(); };
  rig.wire().onRunOnce = deliverSome;
  const QueuedCall raw{"SendTrama", {Byte{0x7E}, Integer{0}, ByteArray{}}};
  for (int i = 0; i < 20; ++i) rig.Queue(raw);
  while (!pieces.empty()) {
    std::string p = std::move(pieces.front());
    pieces.pop_front();
    rig.Receive(p);
    if (in.ConsumeBool()) rig.Queue(raw);
  }
  rig.wire().onSend = nullptr;
  rig.wire().onRunOnce = nullptr;
  TRAX_FUZZ_CHECK(heard.size() == static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) TRAX_FUZZ_CHECK(heard[static_cast<std::size_t>(i)] == i);
  CheckState(rig.core());
  rig.CheckCompletionsOnce();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first three bytes choose the model, its variant and the kind of link.
  if (size < 3) return 0;
  const Byte model = static_cast<Byte>(data[0] % 11);
  const Byte variant = static_cast<Byte>(data[1] & 1);
  const LinkKind kind = PickLink(data[2]);
  FuzzedDataProvider in(data + 3, size - 3);
  Rig rig;
  if (!rig.Open(kind)) Fail("open");
  rig.SelectModel(model, variant);

  const auto& calls = CommandsOfEveryGroup();
  // The queue starts with commands of every group, in an order the input picks.
  for (int n = in.ConsumeIntegralInRange<int>(0, 24); n > 0; --n)
    rig.Queue(calls[in.ConsumeIntegralInRange<std::size_t>(0, calls.size() - 1)]);
  CheckState(rig.core());

  TwoAssemblers assemblers;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: {
        const int ticks = in.ConsumeIntegralInRange<int>(1, 8);
        rig.Tick(ticks);
        assemblers.Tick(ticks);
        break;
      }
      case 1:
        rig.Queue(calls[in.ConsumeIntegralInRange<std::size_t>(0, calls.size() - 1)]);
        break;
      default: {
        std::string piece = in.ConsumeRandomLengthString(4096);
        if (kind != LinkKind::Udp) assemblers.Receive(piece);
        rig.Receive(piece);
        break;
      }
    }
    CheckState(rig.core());
    rig.CheckAccounted();
  }
  rig.CheckStillDispatches();
  rig.CheckCompletionsOnce();
  FuzzedDataProvider order(data, size);
  CheckWireOrder(static_cast<Byte>(model % 10 + 1), kind, order);
  return 0;
}
