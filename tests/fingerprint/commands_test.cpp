// OutputFP and OutputUART: guard, frames on the wire, packet limits, and the two-part FIM35
// transfer with its bounded wait.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "control/core.h"
#include "tests/fingerprint/packets.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using testing::fp::Fim;
using testing::fp::HexBytes;
using testing::fp::HexDigits;
using testing::fp::Short;
using Strings = std::vector<std::string>;

std::vector<Byte> V(std::string_view bytes) {
  return {bytes.begin(), bytes.end()};
}
// The whole packet goes into the main arguments of operation 50h, which is why OutputFP has a
// lower packet limit than OutputUART.
std::string ToModule(std::string_view packet) {
  return Terminal::Frame(0x50, V(packet));
}
// The braces are the main arguments, here the UART number alone; the second list becomes the
// extended block.
std::string ToUart(Byte uart, std::string_view packet) {
  return Terminal::Frame(0x51, {uart}, V(packet));
}

// The checks run in a fixed order: link, model, whether the model serves the command, then the
// instruction. Each stage uses a call that would also fail or pass a later one, so a changed order
// shows up as another result code.
TEST(FpCommands, GuardOnEveryModel) {
  for (Byte m = 1; m <= 10; ++m) {
    Terminal t;
    EXPECT_EQ(t.ctl().OutputFP("05", ""), rc::kNoLink);
    EXPECT_EQ(t.ctl().OutputUART(1, "05", ""), rc::kNoLink);
    t.OpenTcp();
    EXPECT_EQ(t.ctl().OutputFP("05", ""), rc::kNoModel);
    EXPECT_EQ(t.ctl().OutputUART(1, "05", ""), rc::kNoModel);
    for (Byte variant = 0; variant <= 1; ++variant) {
      t.SelectModel(m, variant);
      EXPECT_EQ(t.ctl().OutputFP("05", ""), m == 4 ? rc::kNotServed : rc::kAccepted) << int{m};
      // OutputFP is refused on model 4 alone, OutputUART on models 1 to 4. Both variants of a
      // model have to give the same result.
      EXPECT_EQ(t.ctl().OutputUART(1, "05", ""), m >= 5 ? rc::kAccepted : rc::kNotServed) << int{m};
      // The model is tested before the instruction.
      EXPECT_EQ(t.ctl().OutputFP("??", ""), m == 4 ? rc::kNotServed : rc::kNotTranslatable);
      EXPECT_EQ(t.ctl().OutputUART(1, "??", ""), m >= 5 ? rc::kNotTranslatable : rc::kNotServed);
    }
  }
}

TEST(FpCommands, FramesOnTheWire) {
  Terminal t;
  t.Ready(5);
  const std::string p05 = HexBytes("000500000000000000000005");
  ASSERT_EQ(t.ctl().OutputFP("05", ""), 0);
  EXPECT_EQ(t.Sent(), Strings{ToModule(p05)});
  // The UART packet travels in the extended block, after the UART number.
  const std::string fim01 = Fim{1}.Packet();
  // The first command was not acknowledged and would hold back the next one. Selecting the model
  // again clears the way, so the new frame goes out at once.
  t.SelectModel(5);
  ASSERT_EQ(t.ctl().OutputUART(7, "FIM01", ""), 0);
  EXPECT_EQ(t.Sent(), Strings{ToUart(7, fim01)});
  t.SelectModel(5);
  ASSERT_EQ(t.ctl().OutputUART(255, ">>", "\x01\xFE"), 0);  // NumUART is not range-tested
  EXPECT_EQ(t.Sent(), Strings{ToUart(255, "\x01\xFE")});
  EXPECT_TRUE(t.rec.Take().empty());
}

TEST(FpCommands, RetriedLikeEveryCommand) {
  Terminal t;
  t.Ready(2);
  ASSERT_EQ(t.ctl().OutputFP("FIM01", ""), 0);
  const std::string frame = ToModule(Fim{1}.Packet());
  EXPECT_EQ(t.Sent(), Strings{frame});
  // With the default settings a command is sent three times, 7 ticks apart. When the third wait
  // runs out, NodeTimeOut is raised instead of a fourth frame, 21 ticks after the first.
  t.Tick(7);
  EXPECT_EQ(t.Sent(), Strings{frame});
  t.Tick(7);
  EXPECT_EQ(t.Sent(), Strings{frame});
  t.Tick(7);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
}

TEST(FpCommands, PacketLimits) {
  // The cases sit on both sides of each limit: 1 to 830 bytes for OutputFP and 1 to 879 for
  // OutputUART, with 11 as the refusal. FIM35 data of 1611 to 1660 digits is too long for one
  // OutputFP packet and is not split either, while OutputUART still takes it whole.
  struct Case {
    const char* what;
    std::function<Byte(TRAXIUMctl&)> run;
    Byte result;
    std::size_t packet;  // bytes in the frame when accepted
  } cases[] = {
      {"raw 830", [](TRAXIUMctl& c) { return c.OutputFP(">>", std::string(830, 'x')); }, 0, 830},
      {"raw 831", [](TRAXIUMctl& c) { return c.OutputFP(">>", std::string(831, 'x')); }, 11, 0},
      {"raw empty", [](TRAXIUMctl& c) { return c.OutputFP(">>", ""); }, 11, 0},
      {"uart 879", [](TRAXIUMctl& c) { return c.OutputUART(2, ">>", std::string(879, 'y')); }, 0,
       879},
      {"uart 880", [](TRAXIUMctl& c) { return c.OutputUART(2, ">>", std::string(880, 'y')); }, 11,
       0},
      {"uart empty", [](TRAXIUMctl& c) { return c.OutputUART(2, ">>", ""); }, 11, 0},
      {"FIM35 1610", [](TRAXIUMctl& c) { return c.OutputFP("FIM35", HexDigits(1610)); }, 0, 830},
      {"FIM35 1611", [](TRAXIUMctl& c) { return c.OutputFP("FIM35", HexDigits(1611)); }, 11, 0},
      {"FIM35 1660", [](TRAXIUMctl& c) { return c.OutputFP("FIM35", HexDigits(1660)); }, 11, 0},
      {"uart FIM35 1611", [](TRAXIUMctl& c) { return c.OutputUART(1, "FIM35", HexDigits(1611)); },
       0, 835},
      {"uart FIM35 1700", [](TRAXIUMctl& c) { return c.OutputUART(1, "FIM35", HexDigits(1700)); },
       0, 879},
      {"uart FIM35 1702", [](TRAXIUMctl& c) { return c.OutputUART(1, "FIM35", HexDigits(1702)); },
       11, 0},
      {"FIM15 1624", [](TRAXIUMctl& c) { return c.OutputFP("FIM15", HexDigits(1624)); }, 11, 0},
      {"uart FIM15 1624", [](TRAXIUMctl& c) { return c.OutputUART(1, "FIM15", HexDigits(1624)); },
       0, 841},
      {"FF 1644", [](TRAXIUMctl& c) { return c.OutputFP("FF", HexDigits(1644)); }, 0, 828},
      {"71 record",
       [](TRAXIUMctl& c) { return c.OutputFP("71", "00" + HexDigits(1604) + "01012024000000"); }, 0,
       828},
  };
  for (const Case& k : cases) {
    Terminal t;
    // The model has to serve both commands, or the UART cases would end with kNotServed before the
    // limits are reached.
    t.Ready(6);
    EXPECT_EQ(k.run(t.ctl()), k.result) << k.what;
    Strings sent = t.Sent();
    if (k.result != 0) {
      EXPECT_TRUE(sent.empty()) << k.what;
      EXPECT_EQ(t.core().queue.QueueLength, 0) << k.what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << k.what;
    // STX, the operation code, NA, the arguments, checksum, [ETB, count, ext, checksum,] ETX.
    const bool uart = sent[0].substr(1, 2) == "51";
    // Two hex digits stand for each packet byte. A raw packet of 830 bytes gives 1 + 2 + 4 + 1660
    // + 2 + 1 = 1670 characters; 879 bytes to a UART give 1777, with the UART number, a second
    // checksum, ETB and the count added.
    const std::size_t text =
        uart ? 1 + 2 + 4 + 2 + 2 + 1 + 4 + 2 * k.packet + 2 + 1 : 1 + 2 + 4 + 2 * k.packet + 2 + 1;
    EXPECT_EQ(sent[0].size(), text) << k.what;
  }
}

TEST(FpCommands, UnknownInstructionOrBadDataQueuesNothing) {
  Terminal t;
  t.Ready(9);
  // Names are case-sensitive, so "fim01" is unknown. The D0 data has the right number of digits,
  // 800, but a lower-case "a", and hex data is accepted in upper case alone.
  for (auto [ins, data] : {std::pair<std::string, std::string>{"fim01", ""},
                           {"06", ""},
                           {"10", "04"},
                           {"D0", "a" + HexDigits(799)},
                           {"", ""}}) {
    EXPECT_EQ(t.ctl().OutputFP(ins, data), rc::kNotTranslatable) << ins;
    EXPECT_EQ(t.ctl().OutputUART(1, ins, data), rc::kNotTranslatable) << ins;
  }
  EXPECT_TRUE(t.Sent().empty());
  EXPECT_EQ(t.core().queue.QueueLength, 0);
}

TEST(FpCommands, QueueFull) {
  Terminal t;
  t.Ready(7);
  // The queue holds 20 commands, and the one already on the wire counts as long as it is not
  // acknowledged.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  EXPECT_EQ(t.ctl().OutputFP("05", ""), rc::kQueueFull);
  EXPECT_EQ(t.ctl().OutputUART(1, "05", ""), rc::kQueueFull);
  EXPECT_EQ(t.core().queue.QueueLength, 20);
}

// ---------------------------------------------------------------- the two-part transfer

// A terminal whose loop runs one scripted step per wait turn (a tick when the script is
// empty).
class TwoParts : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Ready(5);
    t.wire().waitOneCalls = 0;  // the connect wait's
    // Runs once per turn of the wait inside OutputFP, so a script plays the module's side while
    // the call is blocked. The default tick lets time pass, without which a wait with no answer
    // would not reach its limit.
    t.wire().onWaitOne = [this] {
      if (script.empty()) {
        t.Tick();
        return;
      }
      // The step is taken out of the queue before it runs, so a step that causes another wait turn
      // starts the next one and not itself again.
      auto step = std::move(script.front());
      script.pop_front();
      step();
    };
  }
  int Waits() const { return t.c.wire->waitOneCalls; }
  // The acknowledgement and the answer are separate frames: this one retires the command at the
  // head of the queue, while ModuleAnswer ends the wait between the parts.
  void Ack() { t.Receive(Terminal::Frame(0x50)); }
  void ModuleAnswer() { t.Receive(Terminal::Frame(0x82, V(kAnswer))); }

  // Part 1: P2 1 and the first 1602 digits; part 2: P2 101h and the rest.
  static std::string Part1(const std::string& d) {
    // 1602 digits are 801 payload bytes, which makes a packet of 830 bytes, the most that OutputFP
    // sends.
    return ToModule(Fim{0x35, 1, 1, HexBytes(d.substr(0, 1602))}.Packet());
  }
  static std::string Part2(const std::string& d) {
    return ToModule(Fim{0x35, 1, 0x101, HexBytes(d.substr(1602))}.Packet());
  }

  const std::string kAnswer = Fim{0x35}.Packet();
  // 1700 digits are above the 1660 up to which OutputFP does not split, so the data goes out as
  // 1602 and 98 digits.
  const std::string data = HexDigits(1700, 3);
  Terminal t;
  std::deque<std::function<void()>> script;
};

TEST_F(TwoParts, SecondPartGoesOutAfterTheModulesAnswer) {
  Strings sentBeforeAnswer;
  // The fourth turn reads the sent frames before it delivers the answer, so part 2 cannot be among
  // them unless it left too early.
  script = {[&] { Ack(); }, [&] { t.Tick(); }, [&] { t.Tick(); },
            [&] {
              sentBeforeAnswer = t.Sent();
              ModuleAnswer();
            }};
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), 0);
  // Only part 1 went out until the answer: the acknowledgement does not end the wait.
  EXPECT_EQ(sentBeforeAnswer, Strings{Part1(data)});
  EXPECT_EQ(t.Sent(), Strings{Part2(data)});
  EXPECT_EQ(t.rec.Take(), (Strings{"AnsOutputFP", "AnsInputFP 'FIM35' '00000000;00000000'"}));
  EXPECT_EQ(Waits(), 4);
  EXPECT_EQ(t.core().queue.QueueLength, 1);  // part 2, waiting for its acknowledgement
}

TEST_F(TwoParts, DataLengthsAroundTheSplit) {
  // 1661 and 3204 digits go in two parts; the longest part 2 fills one packet.
  for (std::size_t n : {1661u, 3204u}) {
    Terminal u;
    u.Ready(1);
    std::string d = HexDigits(n, 5);
    // The answer comes without an acknowledgement. That ends the wait and part 2 is queued, but
    // part 1 stays at the head until the 50h below.
    u.wire().onWaitOne = [&] { u.Receive(Terminal::Frame(0x82, V(kAnswer))); };
    EXPECT_EQ(u.ctl().OutputFP("FIM35", d), 0) << n;
    Strings sent = u.Sent();
    ASSERT_EQ(sent.size(), 1u);  // part 2 waits behind the unacknowledged part 1
    EXPECT_EQ(sent[0], Part1(d));
    u.Receive(Terminal::Frame(0x50));
    sent = u.Sent();
    std::string rest = "00000101" + d.substr(1602);
    Fim part2{0x35, 1, 0x101, HexBytes(d.substr(1602))};
    // 1661 digits leave 59 for part 2. The last one has no partner and is sent as a byte of its
    // own value, so a digit A would become 0Ah. With 3204 digits the rest is even and nothing is
    // added.
    if (rest.size() % 2 == 1)
      part2.payload += static_cast<char>(std::stoi(rest.substr(rest.size() - 1), nullptr, 16));
    EXPECT_EQ(sent, Strings{ToModule(part2.Packet())}) << n;
  }
}

TEST_F(TwoParts, WaitEndsWithAUartAnswerToo) {
  // The wait does not ask where the answer came from: one from UART 2 releases part 2 to the
  // module as well.
  script = {[&] { Ack(); }, [&] { t.Receive(Terminal::Frame(0x83, {2}, V(kAnswer))); }};
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), 0);
  EXPECT_EQ(t.Sent(), (Strings{Part1(data), Part2(data)}));
}

TEST_F(TwoParts, FirstPartNotTranslatedSendsNothing) {
  std::string bad = data;
  bad[4] = 'g';
  EXPECT_EQ(t.ctl().OutputFP("FIM35", bad), rc::kNotTranslatable);
  bad = data;
  // Index 1601 is the last digit that belongs to part 1, so the whole part is checked before
  // anything is queued.
  bad[1601] = 'a';  // lower case in the last digit of part 1
  EXPECT_EQ(t.ctl().OutputFP("FIM35", bad), rc::kNotTranslatable);
  EXPECT_TRUE(t.Sent().empty());
  EXPECT_EQ(Waits(), 0);
  EXPECT_EQ(t.core().queue.QueueLength, 0);
}

TEST_F(TwoParts, FirstPartNotQueuedSendsNothingMore) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  // Takes away the link test's frame, so that the empty check below speaks for OutputFP alone.
  t.Sent();
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), rc::kQueueFull);
  EXPECT_EQ(Waits(), 0);
  EXPECT_TRUE(t.Sent().empty());
  EXPECT_EQ(t.core().queue.QueueLength, 20);
}

TEST_F(TwoParts, SecondPartNotTranslatedAfterTheFirstWasSent) {
  std::string bad = data;
  // The first digit of part 2. Part 2 is translated after part 1 was sent but before the wait, so
  // the call fails with no wait turn although part 1 is already on the wire.
  bad[1602] = 'x';
  EXPECT_EQ(t.ctl().OutputFP("FIM35", bad), rc::kNotTranslatable);
  EXPECT_EQ(t.Sent(), Strings{Part1(bad)});
  EXPECT_EQ(Waits(), 0);
}

TEST_F(TwoParts, SecondPartTooLongGives11AfterTheAnswer) {
  // One digit more than the longest data that fits. The length of part 2 is tested when it is
  // about to be sent, so this refusal comes after the answer, unlike a bad digit, which is found
  // before the wait.
  std::string d = HexDigits(3205, 1);
  script = {[&] { Ack(); }, [&] { ModuleAnswer(); }};
  EXPECT_EQ(t.ctl().OutputFP("FIM35", d), rc::kOutOfRange);
  EXPECT_EQ(t.Sent(), Strings{Part1(d)});
  EXPECT_EQ(Waits(), 2);
}

TEST_F(TwoParts, GivesUpWhenTheFirstPartTimesOut) {
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), rc::kRunTimeError);
  // Three attempts, NodeTimeOut after the third: 21 ticks, and not one turn more.
  EXPECT_EQ(t.Sent(), (Strings{Part1(data), Part1(data), Part1(data)}));
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
  // The script is empty, so each turn is one tick: 3 attempts x 7 ticks. The wait ends with the
  // drop of part 1 and does not start a time limit of its own.
  EXPECT_EQ(Waits(), 21);
}

TEST_F(TwoParts, GivesUpWithoutAnAnswerAfterTheAcknowledgement) {
  script = {[&] { Ack(); }};
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), rc::kRunTimeError);
  EXPECT_EQ(t.Sent(), Strings{Part1(data)});
  EXPECT_EQ(t.rec.Take(), Strings{"AnsOutputFP"});
  // One turn for the acknowledgement, then 21 ticks without an answer. Once part 1 is retired no
  // retry can end the wait, so this limit is what stops it.
  EXPECT_EQ(Waits(), 1 + 7 * 3);  // RetryTimeout x RetryNum ticks after the first part left

  // The bound follows the settings.
  String key = "PAR_RETRY_TOUT";
  Integer v = 4;
  t.ctl().SetConfigOCX(key, v);
  key = "PAR_RETRY_NUM";
  v = 2;
  t.ctl().SetConfigOCX(key, v);
  t.c.wire->waitOneCalls = 0;
  script = {[&] { Ack(); }};
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), rc::kRunTimeError);
  // One turn for the acknowledgement and 4 x 2 = 8 ticks, 9 turns in all.
  EXPECT_EQ(Waits(), 1 + 4 * 2);
  // An answer in the last turn still counts.
  t.c.wire->waitOneCalls = 0;
  script = {[&] { Ack(); },
            [&] { t.Tick(); },
            [&] { t.Tick(); },
            [&] { t.Tick(); },
            [&] { t.Tick(); },
            [&] { t.Tick(); },
            [&] { t.Tick(); },
            [&] { t.Tick(); },
            [&] {
              // This is the ninth turn and the eighth tick, so the limit is reached and the answer
              // arrives in the same turn. The answer has to be looked at before the limit, or the
              // call would fail here.
              t.Tick();
              ModuleAnswer();
            }};
  // Drops the part 1 frame left over from the failed call above.
  t.Sent();
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), 0);
  EXPECT_EQ(t.Sent(), (Strings{Part1(data), Part2(data)}));
}

TEST_F(TwoParts, GivesUpWhenTheLinkIsClosed) {
  // Closing the port from inside the wait has to end it in that same turn, not after the remaining
  // ticks.
  script = {[&] { Ack(); }, [&] { t.ctl().ClosePort(); }};
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), rc::kRunTimeError);
  EXPECT_EQ(Waits(), 2);
  EXPECT_EQ(t.Sent(), Strings{Part1(data)});
}

TEST_F(TwoParts, GivesUpWhenTheLoopCanRunNothingMore) {
  // No tick can arrive from a stopped loop, so a wait that counted on ticks alone would not
  // return. One turn is tried and then the call gives up.
  t.wire().loopStopped = true;
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), rc::kRunTimeError);
  EXPECT_EQ(Waits(), 1);
  EXPECT_EQ(t.Sent(), Strings{Part1(data)});
}

// The first part queued behind a command that times out: that drop is not the first part's.
TEST_F(TwoParts, FirstPartBehindOtherCommands) {
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  t.Sent();
  int stage = 0;
  t.wire().onWaitOne = [&] {
    // The length is 2 while the link test is pending. It falls to 1 when the third attempt has run
    // out, and at that moment part 1 is sent. Acknowledging earlier would not match the command at
    // the head.
    if (stage == 0 && t.core().queue.QueueLength == 1) {
      stage = 1;  // the link test was dropped, the first part went out
      Ack();
    } else if (stage == 1) {
      stage = 2;
      ModuleAnswer();
    } else {
      t.Tick();
    }
  };
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), 0);
  EXPECT_EQ(stage, 2);
  const std::string test = Terminal::Frame(0x00);
  // The link test's first frame was taken above, so two retries remain, followed by both parts.
  // The NodeTimeOut of the link test must not be taken for the loss of part 1.
  EXPECT_EQ(t.Sent(), (Strings{test, test, Part1(data), Part2(data)}));
  Strings events = t.rec.Take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "NodeTimeOut");
  EXPECT_EQ(events[1], "AnsOutputFP");
}

// A hot reset from a handler drops the first part silently: the wait is still bounded.
TEST_F(TwoParts, QueueResetDuringTheWait) {
  script = {[&] { t.ctl().HotReset(); }};
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), rc::kRunTimeError);
  // An upper limit of 44 turns and not an exact count: what matters is that the call returns
  // although neither an acknowledgement, a timeout nor an answer for part 1 will come.
  EXPECT_LE(Waits(), 1 + 2 * 21 + 1);
}

// The answer may come inside the transmission of the first part.
TEST_F(TwoParts, AnswerDuringTheFirstTransmission) {
  bool once = true;
  t.wire().onRunOnce = [&] {
    if (!once) return;
    // Cleared before the frames are delivered, so that a nested run of this hook does not deliver
    // them twice.
    once = false;
    Ack();
    ModuleAnswer();
  };
  EXPECT_EQ(t.ctl().OutputFP("FIM35", data), 0);
  // The answer was noted before the wait began, so no turn is needed. Forgetting earlier answers
  // after the transmission instead of before it would lose this one and end in a timeout.
  EXPECT_EQ(Waits(), 0);
  EXPECT_EQ(t.Sent(), (Strings{Part1(data), Part2(data)}));
}

}  // namespace
}  // namespace trax
