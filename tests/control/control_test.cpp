#include <gtest/gtest.h>

#include <stdexcept>

#include "control/core.h"
#include "control/surface.h"
#include "link/receiver.h"
#include "tests/support/fake_platform.h"

namespace trax {
namespace {

using testing::FakeControl;
using testing::FakeWire;

TEST(Control, CreationSetsTheLinkDefaults) {
  FakeControl c;
  Core& s = c.core();
  EXPECT_EQ(s.PortType, 0);
  EXPECT_EQ(s.TcpTimeout, 40);
  EXPECT_EQ(s.RetryTimeout, 7);
  EXPECT_EQ(s.RetryNum, 3);
  EXPECT_EQ(s.Model, 0);
}

// The timer runs while there is something to count, so that a loop of idle controls runs out
// of work: from creation to a link, a command without a link, a partial frame, and back.
TEST(Control, TheTimerRunsWhileThereIsSomethingToCount) {
  FakeControl c;
  FakeWire& w = *c.wire;
  EXPECT_FALSE(w.timerEnabled);  // created: nothing to count
  EXPECT_EQ(c->OpenPortCom(1), 0);
  EXPECT_TRUE(w.timerEnabled);  // a link is open
  c->ClosePort();
  EXPECT_FALSE(w.timerEnabled);
  // SetUpDravon without a link queues a hot reset that only a time-out ends.
  EXPECT_EQ(c->SetUpDravon(0), rc::kNoLink);
  EXPECT_TRUE(w.timerEnabled);
  w.Tick(c.core().RetryTimeout * c.core().RetryNum);
  EXPECT_EQ(c.core().queue.QueueLength, 0);
  EXPECT_FALSE(w.timerEnabled);  // stopped when the tick that dropped it returned
  // A partial frame, until the silence drops it.
  w.listener->OnSerial(platform::kSerialReasonReceive,
                       "\x02"
                       "01");
  EXPECT_TRUE(w.timerEnabled);
  w.Tick(link::kInterCharTicks);
  EXPECT_FALSE(w.timerEnabled);
  // The connect wait counts its ticks.
  int waits = 0;
  w.onWaitOne = [&] {
    ++waits;
    EXPECT_TRUE(w.timerEnabled);
    w.Tick();
  };
  EXPECT_EQ(c->OpenPortTCP("127.0.0.1"), rc::kNotConnected);
  EXPECT_EQ(waits, 40);
  EXPECT_FALSE(w.timerEnabled);
}

TEST(Control, DestructionClosesTheLinkAndStopsTheTimer) {
  FakeControl c;
  Byte port = 2;
  String settings;
  ASSERT_EQ(c->OpenPortCom(port, settings), 0);
  c.ctl.reset();
  EXPECT_FALSE(c.wire->serialOpen);
  EXPECT_FALSE(c.wire->timerEnabled);
  EXPECT_EQ(c.wire->listener, nullptr);
}

TEST(Control, VersionWithAndWithoutALink) {
  FakeControl c;
  EXPECT_EQ(c->GetVersion(), "VER 3.85f");
  ASSERT_EQ(c->OpenPortUDP("127.0.0.1"), 0);
  EXPECT_EQ(c->GetVersion(), "VER 3.85f");
}

TEST(Control, UnknownCodePageIsRefusedAtConstruction) {
  ControlOptions o;
  o.codePage = "NO-SUCH-CODEPAGE";
  EXPECT_THROW(FakeControl{o}, std::invalid_argument);
}

// The guard's order: no link, no model, model not served.
TEST(Guard, StepsInOrder) {
  Guard g = Guard::For(ModelSet::Of({2, 3, 4, 10}).With(6, 1));
  EXPECT_EQ(g.Check(0, 0, 0), rc::kNoLink);
  EXPECT_EQ(g.Check(0, 2, 0), rc::kNoLink);
  EXPECT_EQ(g.Check(2, 0, 0), rc::kNoModel);
  EXPECT_EQ(g.Check(2, 1, 0), rc::kNotServed);
  EXPECT_EQ(g.Check(2, 2, 7), rc::kAccepted);
  EXPECT_EQ(g.Check(2, 6, 0), rc::kNotServed);
  EXPECT_EQ(g.Check(2, 6, 1), rc::kAccepted);
  EXPECT_EQ(g.Check(2, 11, 0), rc::kNotServed);

  EXPECT_EQ(Guard::AnyModel().Check(1, 0, 0), rc::kNoModel);
  for (Byte m = 1; m <= 10; ++m) EXPECT_EQ(Guard::AnyModel().Check(1, m, 0), rc::kAccepted);
  EXPECT_EQ(Guard::Port().Check(0, 5, 0), rc::kNoLink);
  EXPECT_EQ(Guard::Port().Check(3, 0, 0), rc::kAccepted);
  EXPECT_EQ(Guard::NoGuard().Check(0, 0, 0), rc::kAccepted);
}

TEST(ErrorTrap, AnyExceptionBecomes255) {
  EXPECT_EQ(Core::Trap([]() -> Byte { throw std::runtime_error("x"); }), rc::kRunTimeError);
  EXPECT_EQ(Core::Trap([]() -> Byte { throw 42; }), rc::kRunTimeError);
  EXPECT_EQ(Core::Trap([]() -> Byte { return 7; }), 7);
}

// A host handler that throws inside an event loses that event only.
TEST(ErrorTrap, ThrowingEventHandlerDoesNotEscape) {
  struct Thrower : TRAXIUMctlEvents {
    void TCPError(Integer&, String&) override { throw std::runtime_error("host bug"); }
  } sink;
  FakeControl c;
  c->SetEventSink(&sink);
  c.wire->onWaitOne = [&] { c.wire->listener->OnSocketError(111, "refused"); };
  EXPECT_EQ(c->OpenPortRem("10.0.0.1"), rc::kNotConnected);
}

}  // namespace
}  // namespace trax
