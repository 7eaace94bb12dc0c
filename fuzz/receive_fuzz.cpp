// A byte stream from the terminal, cut into notifications of any size, through the receiver
// and the dispatch of every model, with commands of every AnswerGroup queued and timer ticks
// in between.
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
  return 0;
}
