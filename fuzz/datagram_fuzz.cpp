// A UDP datagram through its conversion and the dispatch of every model.
#include "fuzz/harness.h"
#include "link/dispatch.h"

using namespace trax;
using namespace trax::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Byte model = static_cast<Byte>(data[0] % 11);
  const Byte variant = static_cast<Byte>(data[1] & 1);
  const std::string_view datagram(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The conversion alone: a decoded answer fits the 830 arguments.
  link::Answer a;
  if (link::DecodeDatagram(datagram, a)) {
    TRAX_FUZZ_CHECK(a.iNumETB >= 0);
    TRAX_FUZZ_CHECK(std::max<int>(a.NA, 0) + a.iNumETB <= link::kAnswerArgs);
  }

  Rig rig;
  if (!rig.Open(LinkKind::Udp)) Fail("open");
  rig.SelectModel(model, variant);
  const auto& calls = CommandsOfEveryGroup();
  // One command at the head whose group follows from the datagram, so that answers retire it.
  rig.Queue(calls[(size + (datagram.empty() ? 0 : static_cast<Byte>(datagram[0]))) % calls.size()]);
  rig.Receive(datagram);
  CheckState(rig.core());
  rig.CheckStillDispatches();
  rig.CheckCompletionsOnce();
  return 0;
}
