// A byte stream from the terminal, cut into notifications of any size, through the receiver
// and the dispatch of every model, with commands of every AnswerGroup queued and timer ticks
// in between.
#include "fuzz/harness.h"

using namespace trax;
using namespace trax::fuzz;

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

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
        rig.Tick(in.ConsumeIntegralInRange<int>(1, 8));
        break;
      case 1:
        rig.Queue(calls[in.ConsumeIntegralInRange<std::size_t>(0, calls.size() - 1)]);
        break;
      default: {
        std::string piece = in.ConsumeRandomLengthString(4096);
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
