// ParseTerminalAnswers: every row of the letter-command, identification, optic-barrier and log
// answers, the retirement of a waiting AnswerGroup 13 command by any frame of these codes, and
// the models whose chain holds the parser.
#include <gtest/gtest.h>

#include "control/core.h"
#include "records/parsers.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;
using Bytes = std::vector<Byte>;

struct AnswerCase {
  const char* name;
  Byte opc;
  Bytes args;
  Strings events;
};

const char* const kLogRecordEvent =
    "AnsGetTALog2 17 34 51 68 85 102 119 '0A0001FF1009B7' '00000000000000001234'";

// The log record of the examples: fixed bytes 00 01 00 1C, the log id 11 22 33 44, the fixed
// 02, LogOp 55, results 66 77, seven time bytes, an unused byte, ten identifier bytes, six
// unused bytes. at/value change one byte (positions from 1).
Bytes LogRecord(int at = 0, Byte value = 0) {
  Bytes r = {0x00, 0x01, 0x00, 0x1C, 0x11, 0x22, 0x33, 0x44, 0x02, 0x55, 0x66, 0x77,
             0x0A, 0x00, 0x01, 0xFF, 0x10, 0x09, 0xB7, 0xEE, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
  if (at) r[static_cast<std::size_t>(at - 1)] = value;
  return r;
}

const Bytes kTenIdBytes = {0x00, 0x01, 0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0xFF};
const char* const kTenIdDigits = "'000102A0B1C2D3E4F5FF'";

Bytes Shorter(Bytes a) {
  a.pop_back();
  return a;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const AnswerCase kAnswers[] = {
    // Lock and offline mode: status 0 and the letter.
    {"Locked", 0xA1, {0x00, 'L'}, {"AnsLock 255"}},
    {"Unlocked", 0xA1, {0x00, 'U'}, {"AnsLock 0"}},
    {"OfflineF", 0xA1, {0x00, 'F'}, {"AnsOfflineMode 0"}},
    {"OfflineN", 0xA1, {0x00, 'N'}, {"AnsOfflineMode 255"}},
    {"LockRefused", 0xA1, {0x01, 'L'}, {}},
    {"UnlockRefused", 0xA1, {0x07, 'U'}, {}},
    {"OfflineFRefused", 0xA1, {0x02, 'F'}, {}},
    {"OfflineNRefused", 0xA1, {0xFF, 'N'}, {}},
    // Attendance log, short answers.
    {"LogDeleted", 0xA1, {0x00, 'D'}, {"AnsDelAllTALog 0"}},
    {"LogDeleteStatus1", 0xA1, {0x01, 'D'}, {"AnsDelAllTALog 225"}},
    {"LogDeleteStatus2", 0xA1, {0x02, 'D'}, {"AnsDelAllTALog 226"}},
    {"LogDeleteStatus3", 0xA1, {0x03, 'D'}, {"AnsDelAllTALog 227"}},
    {"LogEntryEmpty", 0xA1, {0x00, 0xA1}, {"AnsGetTALog1 0 0 0 0 0 0 0 0"}},
    {"LogEntryEmptyStatus1", 0xA1, {0x01, 0xA1}, {}},
    {"ShortCountDone", 0xA1, {0x00, 'M'}, {}},
    {"ShortEntryDone", 0xA1, {0x00, 'G'}, {}},
    {"OtherLetterDone", 0xA1, {0x00, 'X'}, {}},
    {"EntryStatus1", 0xA1, {0x01, 'G'}, {"AnsGetTALog1 225 0 0 0 0 0 0 0"}},
    {"EntryStatus2", 0xA1, {0x02, 'G'}, {"AnsGetTALog1 226 0 0 0 0 0 0 0"}},
    {"CountStatus2", 0xA1, {0x02, 'M'}, {"AnsGetTALogCount 226 0 0"}},
    // Other failing statuses are not reported as success (0): 224 + status, at most 255.
    {"CountStatus3", 0xA1, {0x03, 'M'}, {"AnsGetTALogCount 227 0 0"}},
    {"CountStatus30", 0xA1, {0x1E, 'M'}, {"AnsGetTALogCount 254 0 0"}},
    {"CountStatusFF", 0xA1, {0xFF, 'M'}, {"AnsGetTALogCount 255 0 0"}},
    {"OtherLetterStatus5", 0xA1, {0x05, 'X'}, {}},
    // Attendance log, long answers.
    {"Count", 0xA1, {0x00, 'M', 0x00, 0x00, 0x01, 0xF4}, {"AnsGetTALogCount 0 1 244"}},
    {"CountArg3And4Unused", 0xA1, {0x00, 'M', 0x77, 0x88, 0x00, 0x05}, {"AnsGetTALogCount 0 0 5"}},
    {"CountStatus1", 0xA1, {0x01, 'M', 0x00, 0x00, 0x01, 0xF4}, {}},
    {"CountWrongLetter", 0xA1, {0x00, 'G', 0x00, 0x00, 0x01, 0xF4}, {}},
    {"Entry", 0xA1, {0x00, 'G', 1, 2, 3, 4, 5, 6, 7, 8}, {"AnsGetTALog1 0 1 2 3 4 5 6 7"}},
    {"EntryStatus1Long", 0xA1, {0x01, 'G', 1, 2, 3, 4, 5, 6, 7, 8}, {}},
    {"EntryWrongLetter", 0xA1, {0x00, 'M', 1, 2, 3, 4, 5, 6, 7, 8}, {}},
    {"LetterNoArgs", 0xA1, {}, {}},
    {"LetterOneArg", 0xA1, {0x00}, {}},
    {"LetterThreeArgs", 0xA1, {0x00, 'L', 0x00}, {}},
    {"LetterSevenArgs", 0xA1, {0x00, 'M', 0, 0, 1, 2, 3}, {}},
    // The log record.
    {"LogRecord", 0x8E, LogRecord(), {kLogRecordEvent}},
    {"LogRecordUnusedBytesIgnored", 0x8E, LogRecord(20, 0x00), {kLogRecordEvent}},
    {"LogRecordPos1", 0x8E, LogRecord(1, 0x01), {}},
    {"LogRecordPos2", 0x8E, LogRecord(2, 0x00), {}},
    {"LogRecordPos3", 0x8E, LogRecord(3, 0x01), {}},
    {"LogRecordPos4", 0x8E, LogRecord(4, 0x1B), {}},
    {"LogRecordPos9", 0x8E, LogRecord(9, 0x01), {}},
    {"LogRecordShort", 0x8E, Shorter(LogRecord()), {}},
    {"LogRecordLong", 0x8E, Concat(LogRecord(), {0x00}), {}},
    {"LogRecordEmpty", 0x8E, {}, {}},
    // Identification requests.
    {"IdRequest", 0xA0, {0x07, 0x00, 0x12, 0x0A}, {"IdentificationRequest '120A'"}},
    {"IdRequestLeadingZeros", 0xA0, {0x07, 0x00, 0x01, 0x00}, {"IdentificationRequest '0100'"}},
    {"IdRequestThreeArgs", 0xA0, {0x07, 0x00, 0x12}, {"IdentificationRequest ''"}},
    {"IdRequestArg2Set", 0xA0, {0x07, 0x01, 0x12, 0x0A}, {"IdentificationRequest ''"}},
    {"IdRequestNoArgs", 0xA0, {}, {"IdentificationRequest ''"}},
    {"IdRequestV2",
     0xA2,
     Concat({0x09, 0x00}, kTenIdBytes),
     {std::string("IdentificationRequestV2 ") + kTenIdDigits}},
    {"IdRequestV2OneByte", 0xA2, {0x09, 0x00, 0xAB}, {"IdentificationRequestV2 'AB'"}},
    {"IdRequestV2TwoArgs", 0xA2, {0x09, 0x00}, {"IdentificationRequestV2 ''"}},
    {"IdRequestV2OneArg", 0xA2, {0x09}, {"IdentificationRequestV2 ''"}},
    {"IdRequestV2Arg2Set", 0xA2, {0x09, 0x02, 0x12, 0x34}, {"IdentificationRequestV2 ''"}},
    // Autonomous identifications.
    {"Identified", 0xAA, {0x12, 0x0A}, {"AnsAutonomousIdentify 0 '120A'"}},
    {"NotIdentified3", 0xAA, {0x03}, {"AnsAutonomousIdentify 227 ''"}},
    {"NotIdentified0", 0xAA, {0x00}, {"AnsAutonomousIdentify 224 ''"}},
    {"NotIdentified31", 0xAA, {0x1F}, {"AnsAutonomousIdentify 255 ''"}},
    // A code too large for 224 + code still reports the failed identification, with 255.
    {"NotIdentified32", 0xAA, {0x20}, {"AnsAutonomousIdentify 255 ''"}},
    {"IdentifiedThreeArgs", 0xAA, {0x12, 0x0A, 0x00}, {}},
    {"IdentifiedNoArgs", 0xAA, {}, {}},
    {"IdentifiedV2",
     0xAB,
     Concat({0x05}, kTenIdBytes),
     {std::string("AnsAutonomousIdentifyV2 0 5 ") + kTenIdDigits}},
    {"NotIdentifiedV2", 0xAB, {0x03}, {"AnsAutonomousIdentifyV2 227 255 ''"}},
    {"NotIdentifiedV2Code200", 0xAB, {0xC8}, {"AnsAutonomousIdentifyV2 255 255 ''"}},
    {"IdentifiedV2TenArgs", 0xAB, Bytes(10, 0x01), {}},
    {"IdentifiedV2TwoArgs", 0xAB, {0x05, 0x01}, {}},
    // The optic barrier.
    {"BarrierED", 0x4B, {0xED}, {"AnsOpticBarrier 224"}},
    {"Barrier0D", 0x4B, {0x0D}, {"AnsOpticBarrier 0"}},
    {"Barrier22", 0x4B, {0x22}, {"AnsOpticBarrier 0"}},
    {"BarrierTwoArgs", 0x4B, {0xED, 0x00}, {"AnsOpticBarrier 0"}},
    {"BarrierNoArgs", 0x4B, {}, {"AnsOpticBarrier 0"}},
};

class TerminalAnswer : public ::testing::TestWithParam<AnswerCase> {};

// A LockTerminal waits at the head and a user command behind it: every frame of the parser
// raises its row's events (or none), retires the lock whatever its shape, and the next
// command goes out at once. A log record is the exception: it retires only the log read whose
// head it follows.
TEST_P(TerminalAnswer, RaisesItsRowAndRetiresTheHead) {
  const AnswerCase& k = GetParam();
  Terminal t;
  t.Ready(10, 100);
  ASSERT_EQ(t.ctl().LockTerminal(true), 0);
  ASSERT_EQ(t.ctl().UserNum(), 0);
  t.Sent();
  t.Receive(Terminal::Frame(k.opc, k.args));
  EXPECT_EQ(t.rec.Take(), k.events);
  const bool record = k.opc == 0x8E;
  EXPECT_EQ(t.core().queue.QueueLength, record ? 2 : 1);
  EXPECT_EQ(t.Sent(), record ? Strings{} : Strings{Terminal::Frame(0x70)});
}

// With a command of another group at the head the event is the same and nothing is retired.
TEST_P(TerminalAnswer, SameEventWhenTheHeadIsAnotherCommand) {
  const AnswerCase& k = GetParam();
  Terminal t;
  t.Ready(6, 1);
  ASSERT_EQ(t.ctl().GetCrashInfo(), 0);
  t.Sent();
  t.Receive(Terminal::Frame(k.opc, k.args));
  EXPECT_EQ(t.rec.Take(), k.events);
  EXPECT_EQ(t.core().queue.QueueLength, 1);
  EXPECT_TRUE(t.Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Records, TerminalAnswer, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// The parser stands in the chains of Models 2, 3, 6, 8, 9 and 10; elsewhere a letter answer
// goes on to the raw-frame parser.
TEST(TerminalAnswers, ChainsOfTheModels) {
  for (Byte m = 1; m <= 10; ++m) {
    Terminal t;
    t.Ready(m);
    t.Receive(Terminal::Frame(0xA1, {0x00, 'L'}));
    const bool inChain = m == 2 || m == 3 || m == 6 || m == 8 || m == 9 || m == 10;
    EXPECT_EQ(t.rec.Take(),
              inChain ? Strings{"AnsLock 255"} : Strings{"AnsSendTrama 161 2 [830:0,76] 0"})
        << "Model " << int{m};
  }
}

// On Model 2 the optic-barrier frame is taken here, before the optic-barrier parser.
TEST(TerminalAnswers, OpticBarrierOnModel2) {
  Terminal t;
  t.Ready(2);
  t.Receive(Terminal::Frame(0x4B, {0x22}));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsOpticBarrier 0"});
}

// Operation codes next to the parser's are not its own.
TEST(TerminalAnswers, OtherCodesGoOn) {
  Terminal t;
  t.Ready(10);
  for (Byte opc : std::initializer_list<Byte>{0x8D, 0x8F, 0x9F, 0xA3, 0xA9, 0xAC, 0xAD}) {
    t.Receive(Terminal::Frame(opc));
    EXPECT_EQ(t.rec.Take(), Strings{"AnsSendTrama " + std::to_string(opc) + " 0 [830:] 0"});
  }
}

// An unsolicited identification report retires a waiting lock; the lock's own answer, when
// it comes, still raises AnsLock (and retires whatever AnswerGroup 13 command is at the head).
TEST(TerminalAnswers, UnsolicitedFrameRetiresAWaitingCommand) {
  Terminal t;
  t.Ready(3);
  ASSERT_EQ(t.ctl().LockTerminal(true), 0);
  ASSERT_EQ(t.ctl().GetTALogCount(), 0);
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0xAD, {'L'})});
  t.Receive(Terminal::Frame(0xA2, {0x01, 0x00, 0x12, 0x34}));
  EXPECT_EQ(t.rec.Take(), Strings{"IdentificationRequestV2 '1234'"});
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0xAD, {'M'})});
  t.Receive(Terminal::Frame(0xA1, {0x00, 'L'}));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsLock 255"});
  EXPECT_EQ(t.core().queue.QueueLength, 0);
  t.Tick(30);
  EXPECT_TRUE(t.rec.Take().empty());  // nothing left to time out
}

// The terminal asks, the host answers with AccessValidation, and the next frame of the parser
// retires it.
TEST(TerminalAnswers, IdentificationRequestAnsweredWithAccessValidation) {
  Terminal t;
  t.Ready(6, 1);
  t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
    if (e.name == "IdentificationRequest") {
      EXPECT_EQ(t.ctl().AccessValidation(1), 0);
    }
  };
  t.Receive(Terminal::Frame(0xA0, {0x00, 0x00, 0xBE, 0xEF}));
  EXPECT_EQ(t.rec.Take(), Strings{"IdentificationRequest 'BEEF'"});
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0xA0, {0x01})});
  EXPECT_EQ(t.core().queue.QueueLength, 1);
  t.rec.onEvent = nullptr;
  t.Receive(Terminal::Frame(0xA0, {0x00}));
  EXPECT_EQ(t.rec.Take(), Strings{"IdentificationRequest ''"});
  EXPECT_EQ(t.core().queue.QueueLength, 0);
}

// Answers as the decoder can hand them over: a negative count, a long identifier, extended
// bytes after the main ones.
TEST(TerminalAnswers, UnusualCounts) {
  Terminal t;
  t.Ready(10);
  link::Answer a;
  a.OpC = 0xA2;
  a.NA = -2;
  EXPECT_TRUE(records::ParseTerminalAnswers(t.core(), a));
  EXPECT_EQ(t.rec.Take(), Strings{"IdentificationRequestV2 ''"});

  a = link::Answer{};
  a.OpC = 0xA2;
  a.NA = link::kAnswerArgs;
  a.Arg.fill(0xC4);
  a.Arg[1] = 0x00;
  EXPECT_TRUE(records::ParseTerminalAnswers(t.core(), a));
  std::string digits;
  for (int i = 3; i <= link::kAnswerArgs; ++i) digits += "C4";
  EXPECT_EQ(t.rec.Take(), Strings{"IdentificationRequestV2 '" + digits + "'"});

  // The identifier of A2h is the main arguments only.
  t.Receive(Terminal::Frame(0xA2, {0x01, 0x00, 0x55}, {0x66, 0x77}));
  EXPECT_EQ(t.rec.Take(), Strings{"IdentificationRequestV2 '55'"});
  // A count answer followed by extended bytes is still a count answer.
  t.Receive(Terminal::Frame(0xA1, {0x00, 'M', 0, 0, 0, 9}, {0x01}));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsGetTALogCount 0 0 9"});
}

}  // namespace
}  // namespace trax
