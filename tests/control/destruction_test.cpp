// The host may destroy a control at any moment on its thread: from an event handler, from a
// handler of its own that runs inside one of the control's loop turns, inside a wait, inside a
// tick. The control then closes its link, stops its timer, raises no further event, and the
// code of the control still on the stack unwinds on an instance that is deleted afterwards (the
// sanitizer build checks that nothing touches freed memory).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/core.h"
#include "link/frame.h"
#include "tests/fingerprint/packets.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::FakeWire;
using testing::Terminal;
using Strings = std::vector<std::string>;

struct DestroyCase {
  const char* name;
  // Arranges for destroy() to run at the point under test, then makes the control get there.
  std::function<void(Terminal&, std::function<void()> destroy)> run;
  Strings events;  // every event the host heard, up to and including the one it destroyed in
};

void OnEvent(Terminal& t, const char* name, std::function<void()> act) {
  t.rec.onEvent = [name, act](const EventInfo& e, std::vector<Value>&) {
    if (e.name == name) act();
  };
}

const DestroyCase kCases[] = {
    {"InAnEventHandlerWithMoreFramesInTheDelivery",
     [](Terminal& t, auto destroy) {
       t.OpenTcp();
       t.SelectModel(10, 100);
       t.ctl().TestNodeLink();
       t.ctl().GetFirmwareVersion();
       OnEvent(t, "AnsTestNodeLink", destroy);
       t.Receive(Terminal::Frame(0x00) + Terminal::Frame(0x80, {'1'}) +
                 Terminal::Frame(0x02, {1, 2}));
     },
     {"AnsTestNodeLink"}},
    {"InTheLoopTurnAfterTheHostsSend",
     [](Terminal& t, auto destroy) {
       t.OpenTcp();
       t.SelectModel(10, 100);
       t.wire().onRunOnce = destroy;
       EXPECT_EQ(t.ctl().TestNodeLink(), 0);
     },
     {}},
    {"InTheLoopTurnAfterTheNextCommandOfAnAnswer",
     [](Terminal& t, auto destroy) {
       t.OpenUdp();
       t.SelectModel(10, 100);
       t.ctl().TestNodeLink();
       t.ctl().GetFirmwareVersion();
       t.wire().onRunOnce = [&t, destroy] {
         // A report arrives, then the host's posted destruction runs.
         t.Receive(link::FrameToDatagram(Terminal::Frame(0x80, {'1'})));
         destroy();
       };
       t.Receive(link::FrameToDatagram(Terminal::Frame(0x00)));
     },
     // The turn runs once the answer's events are raised: the report is heard before it.
     {"AnsTestNodeLink", "OnKey '1'"}},
    {"InClosePort",
     [](Terminal& t, auto destroy) {
       t.OpenTcp();
       t.wire().onRunOnce = destroy;
       t.ctl().ClosePort();
     },
     {}},
    {"InTheConnectWait",
     [](Terminal& t, auto destroy) {
       t.wire().onWaitOne = destroy;
       EXPECT_EQ(t.ctl().OpenPortTCP("127.0.0.1"), rc::kNotConnected);
     },
     {}},
    {"InTheUdpLookupWait",
     [](Terminal& t, auto destroy) {
       t.wire().bindLooksUp = true;
       t.wire().onWaitOne = destroy;
       EXPECT_EQ(t.ctl().OpenPortUDP("terminal.invalid"), rc::kRunTimeError);
     },
     {}},
    {"InTheTwoPartTransferWait",
     [](Terminal& t, auto destroy) {
       t.OpenTcp();
       t.SelectModel(5);
       t.wire().onWaitOne = destroy;
       EXPECT_EQ(t.ctl().OutputFP("FIM35", testing::fp::HexDigits(1700, 3)), rc::kRunTimeError);
     },
     {}},
    {"InTheNodeTimeOutOfATick",
     [](Terminal& t, auto destroy) {
       t.OpenSerial();
       t.SelectModel(1);
       String key = "PAR_RETRY_NUM";
       Integer one = 1;
       t.ctl().SetConfigOCX(key, one);
       t.ctl().TestNodeLink();
       t.ctl().GetFirmwareVersion();
       OnEvent(t, "NodeTimeOut", destroy);
       t.Tick(7);
     },
     {"NodeTimeOut"}},
    {"InAHandlerThatRunsInsideAWaitOfAnEventHandler",
     [](Terminal& t, auto destroy) {
       t.OpenTcp();
       t.SelectModel(5);
       t.ctl().TestNodeLink();
       OnEvent(t, "AnsTestNodeLink", [&t, destroy] {
         t.wire().onWaitOne = destroy;
         t.ctl().OutputFP("FIM35", testing::fp::HexDigits(1700, 3));
       });
       t.Receive(Terminal::Frame(0x00));
     },
     {"AnsTestNodeLink"}},
};

TEST(Destruction, AtAnyMomentOnItsThread) {
  for (const DestroyCase& k : kCases) {
    SCOPED_TRACE(k.name);
    Terminal t;
    FakeWire& wire = t.wire();
    bool destroyed = false;
    std::size_t heard = 0;
    auto destroy = [&] {
      if (destroyed) return;
      destroyed = true;
      heard = t.rec.events.size();
      t.c.ctl.reset();
    };
    k.run(t, destroy);
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(t.rec.events.size(), heard) << "an event after the destruction";
    EXPECT_EQ(t.rec.events, k.events);
    EXPECT_EQ(wire.listener, nullptr);
    EXPECT_FALSE(wire.timerEnabled);
    EXPECT_FALSE(wire.serialOpen);
    EXPECT_EQ(wire.sock, FakeWire::Sock::Closed);
  }
}

}  // namespace
}  // namespace trax
