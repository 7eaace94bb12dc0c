#include <gtest/gtest.h>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;

const std::string kTestNodeLink = Terminal::Frame(0x00);
const std::string kFirmware = Terminal::Frame(0x02);

class Queue : public ::testing::Test {
 protected:
  void SetUp() override { t.Ready(1); }
  Terminal t;
  Core& q() { return t.core(); }
};

TEST_F(Queue, TwentyQueuedTheTwentyFirstRefusedWithNothingChanged) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(t.ctl().TestNodeLink(), rc::kAccepted) << i;
  EXPECT_EQ(t.Sent(), Strings{kTestNodeLink});  // only the head is on the wire
  auto before = q().queue;
  EXPECT_EQ(t.ctl().GetFirmwareVersion(), rc::kQueueFull);
  EXPECT_EQ(q().queue.QueueLength, 20);
  EXPECT_EQ(q().queue.QueueHead, before.QueueHead);
  EXPECT_EQ(q().queue.AnswerTicks, before.AnswerTicks);
  EXPECT_TRUE(t.Sent().empty());
  // Every queued command is answered in order; the refused one never appears.
  for (int i = 0; i < 20; ++i) t.Receive(kTestNodeLink);
  EXPECT_EQ(t.rec.Take(), Strings(20, "AnsTestNodeLink"));
  EXPECT_EQ(t.Sent(), Strings(19, kTestNodeLink));
  EXPECT_EQ(q().queue.QueueLength, 0);
}

// With the defaults: three identical transmissions 7 ticks apart, NodeTimeOut 7 ticks after
// the third, and the next command goes out at once.
TEST_F(Queue, RetriesThenTimeOutThenTheNextCommand) {
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  ASSERT_EQ(t.ctl().GetFirmwareVersion(), 0);
  EXPECT_EQ(t.Sent(), Strings{kTestNodeLink});
  for (int attempt = 2; attempt <= 3; ++attempt) {
    t.Tick(6);
    EXPECT_TRUE(t.Sent().empty()) << attempt;
    t.Tick();
    EXPECT_EQ(t.Sent(), Strings{kTestNodeLink}) << attempt;
  }
  t.Tick(6);
  EXPECT_TRUE(t.rec.Take().empty());
  t.Tick();
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
  EXPECT_EQ(t.Sent(), Strings{kFirmware});
  EXPECT_EQ(q().queue.QueueLength, 1);
}

TEST_F(Queue, CommandWithoutRetryFlagIsSentOnce) {
  Byte opc = 0x7E;
  Integer na = 0;
  ByteArray arg;
  ASSERT_EQ(t.ctl().SendTrama(opc, na, arg), 0);
  EXPECT_EQ(t.Sent().size(), 1u);
  t.Tick(6);
  EXPECT_TRUE(t.rec.Take().empty());
  t.Tick();
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
  t.Tick(30);
  EXPECT_TRUE(t.Sent().empty());
}

TEST_F(Queue, RetrySettings) {
  String num = "PAR_RETRY_NUM", tout = "PAR_RETRY_TOUT";
  Integer one = 1, three = 3;
  t.ctl().SetConfigOCX(num, one);
  t.ctl().SetConfigOCX(tout, three);
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  t.Sent();
  t.Tick(3);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});  // a single attempt of 3 ticks
  EXPECT_TRUE(t.Sent().empty());

  // An attempt time of 0 never runs out.
  Integer zero = 0;
  t.ctl().SetConfigOCX(tout, zero);
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  t.Tick(500);
  EXPECT_TRUE(t.rec.Take().empty());
  EXPECT_EQ(q().queue.QueueLength, 1);
  t.Receive(kTestNodeLink);
  EXPECT_EQ(t.rec.Take(), Strings{"AnsTestNodeLink"});
}

TEST_F(Queue, SlotsWrapFrom20To1WithoutLoss) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 15; ++i) ASSERT_EQ(t.ctl().TestNodeLink(), 0);
    for (int i = 0; i < 15; ++i) t.Receive(kTestNodeLink);
    EXPECT_EQ(t.rec.Take(), Strings(15, "AnsTestNodeLink")) << round;
  }
  EXPECT_EQ(q().queue.QueueHead, 45 % 20 + 1);
  EXPECT_EQ(q().queue.QueueLength, 0);
}

TEST_F(Queue, OnlyTheHeadsAnswerGroupRetiresIt) {
  ASSERT_EQ(t.ctl().GetFirmwareVersion(), 0);
  t.Receive(kTestNodeLink);  // AnswerGroup 1, head has 3: taken, nothing raised
  EXPECT_TRUE(t.rec.Take().empty());
  EXPECT_EQ(q().queue.QueueLength, 1);
  t.Tick(21);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
  // A late answer after the drop matches nothing.
  t.Receive(kTestNodeLink);
  EXPECT_TRUE(t.rec.Take().empty());
}

TEST_F(Queue, SetUpDropsPendingCommandsSilentlyAndSendsTheHotResetAtOnce) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  t.Sent();
  EXPECT_EQ(t.ctl().SetUpPELN(), 0);
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x01)});
  EXPECT_EQ(q().queue.QueueLength, 1);
  t.Tick(100);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});  // the hot reset's own, nothing else
}

// The answer arrives while the command is still being transmitted (the loop runs after a
// socket send): the queue is already consistent, the next command goes out, nothing is lost.
TEST_F(Queue, AnswerInsideTheTransmission) {
  int inside = 0;
  t.wire().onRunOnce = [&] {
    if (inside++ == 0) t.Receive(kTestNodeLink);
  };
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  EXPECT_EQ(t.rec.Take(), Strings{"AnsTestNodeLink"});
  EXPECT_EQ(q().queue.QueueLength, 0);
  EXPECT_EQ(q().queue.AnswerTicks, 0);
}

// A host that queues the next command from the answer's handler: the next goes out inside
// the handling of the answer, and the one after it waits its turn.
TEST_F(Queue, CommandsFromInsideEventHandlers) {
  int answers = 0;
  t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
    if (e.name == "AnsTestNodeLink" && ++answers < 5) t.ctl().TestNodeLink();
  };
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.Sent(), Strings{kTestNodeLink}) << i;
    t.Receive(kTestNodeLink);
  }
  EXPECT_EQ(answers, 5);
  EXPECT_EQ(q().queue.QueueLength, 0);
}

// A NodeTimeOut handler that resets the terminal keeps its hot reset: the dead command is
// dropped before the event, not the new head after it.
TEST_F(Queue, HotResetFromTheTimeOutHandlerIsNotLost) {
  t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
    if (e.name == "NodeTimeOut") t.ctl().HotReset();
  };
  ASSERT_EQ(t.ctl().GetFirmwareVersion(), 0);
  t.Sent();
  t.Tick(21);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
  // The two retries, then the hot reset, sent once, by the handler.
  EXPECT_EQ(t.Sent(), (Strings{kFirmware, kFirmware, Terminal::Frame(0x01)}));
  EXPECT_EQ(q().queue.QueueLength, 1);
  t.Receive(Terminal::Frame(0x01));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsHotReset"});
}

// Closing the link leaves the queue running: attempts send nothing and end in NodeTimeOut.
TEST_F(Queue, ClosedLinkCommandsTimeOut) {
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  t.Sent();
  t.ctl().ClosePort();
  t.Tick(21);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
  EXPECT_TRUE(t.Sent().empty());
}

// A transmission that fails inside a method call gives 255, and the attempts go on.
TEST_F(Queue, TransmissionErrorInsideTheMethod) {
  t.wire().failSend = true;
  EXPECT_EQ(t.ctl().TestNodeLink(), rc::kRunTimeError);
  EXPECT_EQ(q().queue.QueueLength, 1);
  t.Tick(21);  // the errors inside the ticks are ignored
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
}

}  // namespace
}  // namespace trax
