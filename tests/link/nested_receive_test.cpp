// Bytes received inside a wait of an event handler: the copy of what nested deliveries bring
// holds only what is not yet taken, however long the wait and however much the terminal sends.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/core.h"
#include "tests/fingerprint/packets.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;

TEST(NestedReceive, TheCopyStaysBoundedDuringAWaitWithoutEnd) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp);
    Terminal t;
    if (udp)
      t.OpenUdp();
    else
      t.OpenTcp();
    t.SelectModel(5);
    String key = "PAR_RETRY_TOUT";
    Integer none = 0;  // no time-outs: the two-part wait has no end of its own
    t.ctl().SetConfigOCX(key, none);
    const std::string report = Terminal::Frame(0x80, {'5'});
    const std::string deliver = udp ? link::FrameToDatagram(report) : report;
    int keys = 0;
    std::size_t most = 0;
    const int rounds = 20000;
    t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
      if (e.name != "OnKey" || keys++ > 0) return;
      // The first key starts a long transfer whose wait then sees a key report every turn.
      int turns = 0;
      t.wire().onWaitOne = [&] {
        if (++turns == rounds) t.wire().loopStopped = true;
        t.Receive(deliver);
        t.Receive(deliver);
        most = std::max(most, t.core().rx.input.size());
      };
      t.ctl().OutputFP("FIM35", testing::fp::HexDigits(1700, 3));
    };
    t.Receive(deliver);
    EXPECT_EQ(keys, 1 + 2 * rounds);
    EXPECT_LE(most, 4 * report.size());
  }
}

}  // namespace
}  // namespace trax
