// The typed API as a host writes it: parameters that the methods never write take values and
// temporaries, ports take 0 to 65535.
#include <gtest/gtest.h>

#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;

TEST(TypedApi, LiteralsWhereTheMethodNeverWritesBack) {
  Terminal t;
  t.OpenSerial();
  t.ctl().ClosePort();
  EXPECT_EQ(t.ctl().OpenPortCom(1), 0);
  EXPECT_EQ(t.wire().serialSettings.baud, 19200u);
  t.SelectModel(10, 100);
  EXPECT_EQ(t.ctl().SetConfigOCX("PAR_RETRY_NUM", 5), 0);
  EXPECT_EQ(t.core().RetryNum, 5);
  t.Sent();
  EXPECT_EQ(t.ctl().SendTrama(0x7E, 0, {}), 0);
  EXPECT_EQ(t.Sent(), std::vector<std::string>{link::BuildFrame(0x7E, 0, {}, 0, false)});
  t.Receive(Terminal::Frame(0x7E));
  EXPECT_EQ(t.ctl().GetTALog(0, 1), 0);
  EXPECT_EQ(t.ctl().SendGCR("AB"), 0);
  // The settings text is written back where the caller gives a variable.
  t.ctl().ClosePort();
  String settings;
  EXPECT_EQ(t.ctl().OpenPortCom(1, settings), 0);
  EXPECT_EQ(settings, "19200,n,8,1");
}

TEST(TypedApi, PortsAbove32767AsTheyAre) {
  Terminal t;
  EXPECT_EQ(t.ctl().OpenPortUDP("127.0.0.1", 40000, 65535), 0);
  EXPECT_EQ(t.wire().remotePort, 40000);
  EXPECT_EQ(t.wire().localPort, 65535);
}

}  // namespace
}  // namespace trax
