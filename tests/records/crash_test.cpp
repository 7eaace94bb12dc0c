// ParseCrashAnswers: the crash report 09h raised whatever the head, the answers 0Eh and 0Fh
// only when they retire a crash command, the counts that raise nothing.
#include <gtest/gtest.h>

#include <functional>

#include "control/core.h"
#include "records/parsers.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;
using Bytes = std::vector<Byte>;

Bytes Record() {
  Bytes r;
  for (Byte b = 1; b <= 20; ++b) r.push_back(b);
  return r;
}
const std::string kRecordText = "'0102030405060708090A0B0C0D0E0F1011121314'";

enum class Head { Empty, Get, Clear, Lock };

struct CrashCase {
  const char* name;
  Head head;
  Byte opc;
  Bytes args;
  Strings events;
  bool retires;  // the head command is retired
};

const CrashCase kCrash[] = {
    {"ReportEmpty", Head::Empty, 0x09, {}, {"OnCrashInfo ''"}, false},
    {"ReportRecord", Head::Empty, 0x09, Record(), {"OnCrashInfo " + kRecordText}, false},
    {"ReportRetiresGet", Head::Get, 0x09, {}, {"OnCrashInfo ''"}, true},
    {"ReportRetiresClear", Head::Clear, 0x09, Record(), {"OnCrashInfo " + kRecordText}, true},
    {"ReportOtherHead", Head::Lock, 0x09, Record(), {"OnCrashInfo " + kRecordText}, false},
    {"ReportOddCount", Head::Get, 0x09, {0x01}, {}, true},
    {"ReportNineteen", Head::Empty, 0x09, Bytes(19, 0x01), {}, false},
    {"Get", Head::Get, 0x0E, Record(), {"AnsGetCrashInfo " + kRecordText}, true},
    {"GetEmptyRecord", Head::Get, 0x0E, {}, {"AnsGetCrashInfo ''"}, true},
    {"GetAnsweredByClear", Head::Clear, 0x0E, Record(), {"AnsGetCrashInfo " + kRecordText}, true},
    {"GetOddCount", Head::Get, 0x0E, Bytes(21, 0x01), {}, true},
    {"GetUnasked", Head::Empty, 0x0E, Record(), {}, false},
    {"GetOtherHead", Head::Lock, 0x0E, Record(), {}, false},
    {"Clear", Head::Clear, 0x0F, {}, {"AnsClearCrashInfo"}, true},
    {"ClearOneArg", Head::Clear, 0x0F, {0x00}, {}, true},
    {"ClearWithRecord", Head::Clear, 0x0F, Record(), {}, true},
    {"ClearUnasked", Head::Empty, 0x0F, {}, {}, false},
    {"ClearOtherHead", Head::Lock, 0x0F, {}, {}, false},
};

class CrashAnswer : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashAnswer, RaisesItsRow) {
  const CrashCase& k = GetParam();
  Terminal t;
  t.Ready(10);
  switch (k.head) {
    case Head::Empty:
      break;
    case Head::Get:
      ASSERT_EQ(t.ctl().GetCrashInfo(), 0);
      break;
    case Head::Clear:
      ASSERT_EQ(t.ctl().ClearCrashInfo(), 0);
      break;
    case Head::Lock:
      ASSERT_EQ(t.ctl().LockTerminal(false), 0);
      break;
  }
  const Integer before = t.core().queue.QueueLength;
  t.Receive(Terminal::Frame(k.opc, k.args));
  EXPECT_EQ(t.rec.Take(), k.events);
  EXPECT_EQ(t.core().queue.QueueLength, k.retires ? before - 1 : before);
}

INSTANTIATE_TEST_SUITE_P(Records, CrashAnswer, ::testing::ValuesIn(kCrash),
                         [](const auto& info) { return std::string(info.param.name); });

// The crash parser runs on Models 5 to 10; on 1 to 4 the frames are raw.
TEST(CrashAnswers, ChainsOfTheModels) {
  for (Byte m = 1; m <= 10; ++m) {
    Terminal t;
    t.Ready(m);
    t.Receive(Terminal::Frame(0x0E));
    t.Receive(Terminal::Frame(0x0F));
    const Strings raw = {"AnsSendTrama 14 0 [830:] 0", "AnsSendTrama 15 0 [830:] 0"};
    EXPECT_EQ(t.rec.Take(), m >= 5 ? Strings{} : raw) << "Model " << int{m};
  }
}

// The report 09h, with no parameter command waiting, reaches the crash parser on every model
// that has it (the parameter parser, earlier in the chain, takes 09h only as the answer to a
// parameter command of its own).
TEST(CrashAnswers, ReportReachesTheParserOnModels5To10) {
  for (Byte m = 5; m <= 10; ++m) {
    Terminal t;
    t.Ready(m);
    ASSERT_EQ(t.ctl().GetCrashInfo(), 0);
    ASSERT_EQ(t.ctl().ClearCrashInfo(), 0);
    t.Sent();
    t.Receive(Terminal::Frame(0x09, Record()));
    EXPECT_EQ(t.rec.Take(), Strings{"OnCrashInfo " + kRecordText}) << "Model " << int{m};
    EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x0F)}) << "Model " << int{m};
    t.Receive(Terminal::Frame(0x0F));
    EXPECT_EQ(t.rec.Take(), Strings{"AnsClearCrashInfo"});
    t.Receive(Terminal::Frame(0x09));
    EXPECT_EQ(t.rec.Take(), Strings{"OnCrashInfo ''"});
  }
  Terminal t;
  t.Ready(4);
  t.Receive(Terminal::Frame(0x09));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsSendTrama 9 0 [830:] 0"});
}

// The crash parser alone, with a parameter command (AnswerGroup 16) at the head: it raises the
// report and leaves that command alone. In the chain the parameter parser takes such a frame
// first.
TEST(CrashAnswers, ReportWithAParameterCommandAtTheHead) {
  Terminal t;
  t.Ready(5);
  ASSERT_EQ(t.core().SendCommand(link::group::kConfig, false, 0x09, 0, {}, 0), 0);
  link::Answer a;
  a.OpC = 0x09;
  EXPECT_TRUE(records::ParseCrashAnswers(t.core(), a));
  EXPECT_EQ(t.rec.Take(), Strings{"OnCrashInfo ''"});
  EXPECT_EQ(t.core().queue.QueueLength, 1);

  a.OpC = 0x0A;
  EXPECT_FALSE(records::ParseCrashAnswers(t.core(), a));
  EXPECT_TRUE(t.rec.Take().empty());
}

TEST(CrashAnswers, NegativeCountRaisesNothing) {
  Terminal t;
  t.Ready(7);
  ASSERT_EQ(t.ctl().GetCrashInfo(), 0);
  link::Answer a;
  a.OpC = 0x0E;
  a.NA = -20;
  EXPECT_TRUE(records::ParseCrashAnswers(t.core(), a));
  EXPECT_TRUE(t.rec.Take().empty());
  EXPECT_EQ(t.core().queue.QueueLength, 0);
}

}  // namespace
}  // namespace trax
