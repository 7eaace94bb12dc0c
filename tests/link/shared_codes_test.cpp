// Operation codes that two families know: the chain order and the head of the queue decide
// which parser takes the frame.
#include <gtest/gtest.h>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;

// 08h answers FactoryCFG and FactoryConfig alike: the command at the head decides.
TEST(SharedCodes, FactoryAnswerReachesTheParserOfTheHead) {
  for (Byte m = 5; m <= 10; ++m) {
    Terminal t;
    t.Ready(m, m == 6 ? 1 : 0);
    ASSERT_EQ(t.ctl().FactoryCFG(), 0) << int{m};
    ASSERT_EQ(t.ctl().FactoryConfig(), 0) << int{m};
    t.Receive(Terminal::Frame(0x08));
    t.Receive(Terminal::Frame(0x08));
    EXPECT_EQ(t.rec.Take(), (Strings{"AnsFactoryCFG", "AnsFactoryConfig"})) << int{m};
    EXPECT_EQ(t.core().queue.QueueLength, 0);
  }
}

// 09h: the answer to ApplyConfig while a parameter command is at the head, a crash report
// otherwise.
TEST(SharedCodes, ApplyConfigAnswerOrCrashReport) {
  for (Byte m = 5; m <= 10; ++m) {
    Terminal t;
    t.Ready(m);
    ASSERT_EQ(t.ctl().ApplyConfig(), 0);
    t.Receive(Terminal::Frame(0x09));
    EXPECT_EQ(t.rec.Take(), Strings{"AnsFactoryConfig"}) << int{m};

    t.Receive(Terminal::Frame(0x09));  // unsolicited
    EXPECT_EQ(t.rec.Take(), Strings{"OnCrashInfo ''"}) << int{m};

    ASSERT_EQ(t.ctl().GetCrashInfo(), 0);
    t.Receive(Terminal::Frame(0x09));  // retires the crash request and reports
    EXPECT_EQ(t.rec.Take(), Strings{"OnCrashInfo ''"}) << int{m};
    EXPECT_EQ(t.core().queue.QueueLength, 0) << int{m};
  }
}

// 4Bh: the terminal-answers parser on Models 2, 3, 6, 8, 9 and 10, the optic-barrier parser
// on 5 and 7, neither on 1 and 4.
TEST(SharedCodes, OpticBarrierReportByModel) {
  struct Case {
    Byte model;
    std::string event;
  } cases[] = {{1, "AnsSendTrama 75 1 [830:34] 0"},
               {2, "AnsOpticBarrier 0"},
               {3, "AnsOpticBarrier 0"},
               {4, "AnsSendTrama 75 1 [830:34] 0"},
               {5, "AnsOpticBarrier 34"},
               {6, "AnsOpticBarrier 0"},
               {7, "AnsOpticBarrier 34"},
               {8, "AnsOpticBarrier 0"},
               {9, "AnsOpticBarrier 0"},
               {10, "AnsOpticBarrier 0"}};
  for (const Case& k : cases) {
    Terminal t;
    t.Ready(k.model);
    t.Receive(Terminal::Frame(0x4B, {0x22}));
    t.Receive(Terminal::Frame(0x4B, {0xED}));
    Strings expected{k.event};
    if (k.model == 1 || k.model == 4)
      expected.push_back("AnsSendTrama 75 1 [830:237] 0");
    else
      expected.push_back("AnsOpticBarrier 224");
    EXPECT_EQ(t.rec.Take(), expected) << int{k.model};
  }
}

}  // namespace
}  // namespace trax
