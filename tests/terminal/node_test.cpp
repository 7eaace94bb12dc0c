/*
 * Drives the SetUp calls that choose Model and ModelVariant, and the link test, hot reset and
 * firmware commands, and checks state, frames and events. A test opens a link on a Terminal where
 * it needs one, calls through ctl(), then compares core(), wire(), Sent() and rec. An accepted
 * set-up replaces what is queued with a hot reset, frame 0x01. A sent command stays at the head of
 * the queue until Receive delivers its answer or ticks run out, and answers are judged against
 * that head. Sent() and rec.Take() give only what has gathered since their last call, so the order
 * of checks matters.
 */
#include <gtest/gtest.h>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;

// For a refused row, one with result 11, the model and variant fields are not read; the test
// compares with the starting 3 and 7 instead.
struct SetUpCase {
  const char* call;
  std::function<Byte(TRAXIUMctl&)> run;
  Byte result;
  Byte model;    // expected Model afterwards (0: unchanged from the start value 3)
  Byte variant;  // expected ModelVariant afterwards
};

class SetUpModels : public ::testing::TestWithParam<SetUpCase> {};

// Starting from Model 3 and ModelVariant 7 with a command pending.
TEST_P(SetUpModels, ModelTable) {
  const SetUpCase& k = GetParam();
  Terminal t;
  t.OpenTcp();
  t.core().Model = 3;
  // No row's set-up writes 7, so a 7 afterwards proves that the variant was left alone, as
  // SetUpORVANT, SetUpPELN and SetUpPELNV2 must do. A 0 proves that it was written.
  t.core().ModelVariant = 7;
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  // Drops the link test's frame, so that the lists compared below hold only what the set-up sent.
  t.Sent();
  EXPECT_EQ(k.run(t.ctl()), k.result);
  if (k.result == rc::kOutOfRange) {
    EXPECT_EQ(t.core().Model, 3);
    EXPECT_EQ(t.core().ModelVariant, 7);
    EXPECT_EQ(t.core().queue.QueueLength, 1);  // the pending command stays
    EXPECT_TRUE(t.Sent().empty());
  } else {
    EXPECT_EQ(t.core().Model, k.model);
    EXPECT_EQ(t.core().ModelVariant, k.variant);
    // The hot reset goes out at once although the link test was never answered. A queue length of
    // 1 then means that the link test was dropped, not that the reset was lined up behind it.
    EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x01)});
    EXPECT_EQ(t.core().queue.QueueLength, 1);
  }
  // Dropping the pending command must not raise a timeout or any other event.
  EXPECT_TRUE(t.rec.Take().empty());
}

// The argument plays a different part in each call. SetUpORVANT2(1) stores it as the variant,
// SetUpDravon accepts 1 and 2 but stores 0 for both, and SetUpOrvantPlus picks the model with it:
// 0 gives Model 9, 100 gives Model 10, and 50 is refused. SetUpLintaro and SetUpZEP232V2 both lead
// to Model 4.
INSTANTIATE_TEST_SUITE_P(
    Node, SetUpModels,
    ::testing::Values(
        SetUpCase{"ORVANT", [](TRAXIUMctl& c) { return c.SetUpORVANT(); }, 0, 1, 7},
        SetUpCase{"PELN", [](TRAXIUMctl& c) { return c.SetUpPELN(); }, 0, 2, 7},
        SetUpCase{"PELNV2", [](TRAXIUMctl& c) { return c.SetUpPELNV2(); }, 0, 3, 7},
        SetUpCase{"ORVANT2_0", [](TRAXIUMctl& c) { return c.SetUpORVANT2(); }, 0, 5, 0},
        SetUpCase{"ORVANT2_1", [](TRAXIUMctl& c) { return c.SetUpORVANT2(1); }, 0, 5, 1},
        SetUpCase{"ORVANT2_2", [](TRAXIUMctl& c) { return c.SetUpORVANT2(2); }, 11, 0, 0},
        SetUpCase{"PELN2_1", [](TRAXIUMctl& c) { return c.SetUpPELN2(1); }, 0, 6, 1},
        SetUpCase{"PELN2_2", [](TRAXIUMctl& c) { return c.SetUpPELN2(2); }, 11, 0, 0},
        SetUpCase{"Dravon_1", [](TRAXIUMctl& c) { return c.SetUpDravon(1); }, 0, 7, 0},
        SetUpCase{"Dravon_2", [](TRAXIUMctl& c) { return c.SetUpDravon(2); }, 0, 7, 0},
        SetUpCase{"Dravon_3", [](TRAXIUMctl& c) { return c.SetUpDravon(3); }, 11, 0, 0},
        SetUpCase{"Lintaro_2", [](TRAXIUMctl& c) { return c.SetUpLintaro(2); }, 0, 4, 2},
        SetUpCase{"Lintaro_3", [](TRAXIUMctl& c) { return c.SetUpLintaro(3); }, 11, 0, 0},
        SetUpCase{"ZEP232V2_1", [](TRAXIUMctl& c) { return c.SetUpZEP232V2(1); }, 0, 4, 1},
        SetUpCase{"OrvantPlus_0", [](TRAXIUMctl& c) { return c.SetUpOrvantPlus(0); }, 0, 9, 0},
        SetUpCase{"OrvantPlus_100", [](TRAXIUMctl& c) { return c.SetUpOrvantPlus(100); }, 0, 10,
                  100},
        SetUpCase{"OrvantPlus_50", [](TRAXIUMctl& c) { return c.SetUpOrvantPlus(50); }, 11, 0, 0}),
    [](const auto& info) { return std::string(info.param.call); });

TEST(Node, SetUpWithoutALinkReturns1AndChangesNothing) {
  Terminal t;
  // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
  // its own type and the braced list could not be looped over.
  for (auto run : {+[](TRAXIUMctl& c) { return c.SetUpORVANT(); },
                   +[](TRAXIUMctl& c) { return c.SetUpOrvantPlus(100); },
                   +[](TRAXIUMctl& c) { return c.SetUpLintaro(1); },
                   +[](TRAXIUMctl& c) { return c.SetUpDravon(9); }}) {
    // SetUpDravon(9) would be out of range, but the missing link is reported first.
    EXPECT_EQ(run(t.ctl()), rc::kNoLink);
    EXPECT_EQ(t.core().Model, 0);
  }
}

// SetUpDravon without a link is the way to Model 8: it returns 1, the hot reset waits in the
// queue (nothing on the wire) and the model holds once a link is open.
TEST(Node, DravonWithoutALinkSelectsModel8) {
  Terminal t;
  // A variant other than 0, so that the reset to 0 can be seen.
  t.core().ModelVariant = 4;
  EXPECT_EQ(t.ctl().SetUpDravon(), rc::kNoLink);
  EXPECT_EQ(t.core().Model, 8);
  EXPECT_EQ(t.core().ModelVariant, 0);
  EXPECT_EQ(t.core().queue.QueueLength, 1);
  // Enough ticks for the waiting hot reset to give up, which raises one NodeTimeOut even though
  // nothing was sent.
  t.Tick(21);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
  t.OpenTcp();
  // Acceptance shows that Model 8 survived the opening of the link. The single 0x00 frame shows
  // that the expired hot reset is not sent late.
  EXPECT_EQ(t.ctl().TestNodeLink(), 0);
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x00)});
}

TEST(Node, LintaroReopensASerialLinkAt9600) {
  Terminal t;
  t.OpenSerial(4);
  // The port number must survive the reopening: the device is again the default one for port 4,
  // and only then does the hot reset count as sent.
  EXPECT_EQ(t.ctl().SetUpLintaro(1), 0);
  EXPECT_EQ(t.wire().serialSettings.baud, 9600u);
  EXPECT_EQ(t.wire().serialDevice, platform::DefaultSerialDevice(4));
  EXPECT_EQ(t.core().PortType, 1);
  EXPECT_EQ(t.core().SerialPortNo, 4);
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x01)});
}

TEST(Node, LintaroWhoseReopeningFailsStillSetsModel4) {
  Terminal t;
  t.OpenSerial(4);
  // Set after OpenSerial, so the first opening succeeds and only the reopening inside SetUpLintaro
  // fails.
  t.wire().failSerialOpen = true;
  // An error here does not mean that nothing changed. Model 4 is set, the link is gone (PortType
  // 0) and the hot reset stays in the queue unsent.
  EXPECT_EQ(t.ctl().SetUpLintaro(0), rc::kRunTimeError);
  EXPECT_EQ(t.core().Model, 4);
  EXPECT_EQ(t.core().PortType, 0);
  EXPECT_TRUE(t.Sent().empty());
  EXPECT_EQ(t.core().queue.QueueLength, 1);
}

TEST(Node, LintaroLeavesANetworkLinkAlone) {
  Terminal t;
  t.OpenTcp();
  // The count is taken after OpenTcp, so closes made while opening do not matter; only one made by
  // SetUpLintaro would change it.
  int closes = t.wire().socketCloses;
  EXPECT_EQ(t.ctl().SetUpLintaro(2), 0);
  EXPECT_EQ(t.wire().socketCloses, closes);
  EXPECT_EQ(t.core().PortType, 2);
}

TEST(Node, SetUpPELNKeepsTheEarlierVariant) {
  Terminal t;
  t.OpenTcp();
  // Leaves Model 5 with variant 1. SetUpPELN then writes only the model, so the pair becomes 2 and
  // 1.
  ASSERT_EQ(t.ctl().SetUpORVANT2(1), 0);
  ASSERT_EQ(t.ctl().SetUpPELN(), 0);
  EXPECT_EQ(t.core().Model, 2);
  EXPECT_EQ(t.core().ModelVariant, 1);
}

TEST(Node, GuardOfTheNodeCommands) {
  Terminal t;
  for (auto run : {&TRAXIUMctl::TestNodeLink, &TRAXIUMctl::HotReset,
                   &TRAXIUMctl::GetFirmwareVersion, &TRAXIUMctl::GetFirmwareVersion3}) {
    // A new Terminal for each command, so that both refusals are seen before any model is set.
    Terminal u;
    EXPECT_EQ((u.ctl().*run)(), rc::kNoLink);
    u.OpenUdp();
    EXPECT_EQ((u.ctl().*run)(), rc::kNoModel);
    for (Byte m = 1; m <= 10; ++m) {
      // The model is written directly, without a set-up call and its hot reset. No answers come,
      // so except for HotReset, which clears the queue, the accepted commands pile up and the
      // queue must have room for ten.
      u.core().Model = m;
      EXPECT_EQ((u.ctl().*run)(), rc::kAccepted) << int{m};
    }
  }
}

TEST(Node, Frames) {
  Terminal t;
  t.Ready(5);
  // The 3 travels as an argument byte, so the summed digits are 02 0001 03: 8 * 0x30 + 6 = 0x186,
  // giving checksum 86. GetFirmwareVersion has no argument: 6 * 0x30 + 2 = 0x122, giving 22.
  t.ctl().GetFirmwareVersion3();
  EXPECT_EQ(t.Sent(), Strings{"\x02"
                              "0200010386\x03"});
  // Each answer must come before the next call, because a queued command is sent only when the one
  // ahead of it is finished.
  t.Receive(Terminal::Frame(0x02, {1, 2, 3}));
  t.ctl().GetFirmwareVersion();
  EXPECT_EQ(t.Sent(), Strings{"\x02"
                              "02000022\x03"});
  t.Receive(Terminal::Frame(0x02, {4, 5}));
  t.ctl().TestNodeLink();
  EXPECT_EQ(t.Sent(), Strings{"\x02"
                              "00000020\x03"});
  t.Receive(Terminal::Frame(0x00));
  t.ctl().HotReset();
  EXPECT_EQ(t.Sent(), Strings{"\x02"
                              "01000021\x03"});
  t.Receive(Terminal::Frame(0x01));
  EXPECT_EQ(t.rec.Take(), (Strings{"AnsGetFirmwareVersion3 1 2 3", "AnsGetFirmwareVersion 4 5",
                                   "AnsTestNodeLink", "AnsHotReset"}));
}

// The answer's own count picks the event, whatever was asked; the frame of an unexpected
// firmware answer goes on down the chain, a link test answer never does.
TEST(Node, AnswersAgainstTheHeadOfTheQueue) {
  Terminal t;
  t.Ready(1);
  t.ctl().GetFirmwareVersion();
  t.Receive(Terminal::Frame(0x02, {9, 8, 7}));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsGetFirmwareVersion3 9 8 7"});

  t.ctl().GetFirmwareVersion();
  // Only an answer of exactly two bytes raises AnsGetFirmwareVersion; one byte takes the
  // three-code event like three bytes do.
  t.Receive(Terminal::Frame(0x02, {9}));  // one byte: Code2 and Code3 read as 0
  EXPECT_EQ(t.rec.Take(), Strings{"AnsGetFirmwareVersion3 9 0 0"});

  t.ctl().TestNodeLink();
  t.Receive(Terminal::Frame(0x02, {1, 2}));  // head is a link test: passed on
  EXPECT_EQ(t.rec.Take(), Strings{"AnsSendTrama 2 2 [830:1,2] 0"});
  // An answer that does not fit the head leaves it waiting, so the queue length stays 1 until the
  // 0x00 frame completes the link test.
  t.Receive(Terminal::Frame(0x01));  // taken by ParseHotReset, nothing raised
  EXPECT_TRUE(t.rec.Take().empty());
  EXPECT_EQ(t.core().queue.QueueLength, 1);
  t.Receive(Terminal::Frame(0x00));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsTestNodeLink"});
  t.Receive(Terminal::Frame(0x00));  // unsolicited: taken, nothing raised
  EXPECT_TRUE(t.rec.Take().empty());
}

TEST(Node, HotResetDropsPendingCommands) {
  Terminal t;
  t.Ready(2);
  // The first link test is sent and never answered, so the others wait behind it. HotReset must
  // clear them all and still send its own frame at once.
  for (int i = 0; i < 20; ++i) t.ctl().TestNodeLink();
  t.Sent();
  EXPECT_EQ(t.ctl().HotReset(), 0);
  EXPECT_EQ(t.core().queue.QueueLength, 1);
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x01)});
}

}  // namespace
}  // namespace trax
