// ParseUserAnswers: every row of the user answers, the counts that raise nothing, and the
// models whose chain holds the parser.
#include <gtest/gtest.h>

#include "control/core.h"
#include "records/records.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;
using Bytes = std::vector<Byte>;

struct UserAnswerCase {
  const char* name;
  Byte opc;
  Bytes args;
  Strings events;  // empty: taken silently, nothing retired
};

const UserAnswerCase kUserAnswers[] = {
    {"Count", 0x70, {0x00, 0x2A}, {"AnsUserNum 0 42"}},
    {"CountError", 0x70, {0x05}, {"AnsUserNum 5 0"}},
    {"CountNoArgs", 0x70, {}, {}},
    {"CountThreeArgs", 0x70, {0x00, 0x2A, 0x00}, {}},
    {"Entry",
     0x71,
     {0x00, 0x03, '0', '1', '2', '3', '4', '5', '6', '7', '8', 'F'},
     {"AnsUserGet 0 3 '012345678F'"}},
    // The id bytes pass through the code page as they are, unchecked.
    {"EntryAnyBytes",
     0x71,
     {0x01, 0xFF, 'a', ' ', 0xE9, 0x80, '9', '9', '9', '9', '9', '9'},
     {"AnsUserGet 1 255 'a \xC3\xA9\xE2\x82\xAC"
      "999999'"}},
    {"EntryError", 0x71, {0x04}, {"AnsUserGet 4 0 ''"}},
    {"EntryEleven", 0x71, {0x00, 0x03, '0', '1', '2', '3', '4', '5', '6', '7', '8'}, {}},
    {"EntryTwo", 0x71, {0x00, 0x03}, {}},
    {"Check", 0x72, {0x00}, {"AnsUserChk 0"}},
    {"CheckTwoArgs", 0x72, {0x00, 0x01}, {}},
    {"Add", 0x73, {0x02}, {"AnsUserAdd 2"}},
    {"AddNoArgs", 0x73, {}, {}},
    {"Del", 0x74, {0xFF}, {"AnsUserDel 255"}},
    {"DelTwoArgs", 0x74, {0x00, 0x00}, {}},
    {"DelAll", 0x75, {0x00}, {"AnsUserDelAll 0"}},
    {"DelAllTenArgs", 0x75, Bytes(10, 0x30), {}},
};

class UserAnswer : public ::testing::TestWithParam<UserAnswerCase> {};

// A user command waits at the head, a crash command behind it: a recognised answer raises its
// event and retires the head; an answer of another count raises nothing and retires nothing.
TEST_P(UserAnswer, RaisesItsRow) {
  const UserAnswerCase& k = GetParam();
  Terminal t;
  t.Ready(10, 100);
  ASSERT_EQ(t.ctl().UserDelAll(), 0);
  ASSERT_EQ(t.ctl().GetCrashInfo(), 0);
  t.Sent();
  t.Receive(Terminal::Frame(k.opc, k.args));
  EXPECT_EQ(t.rec.Take(), k.events);
  if (k.events.empty()) {
    EXPECT_EQ(t.core().queue.QueueLength, 2);
    EXPECT_TRUE(t.Sent().empty());
  } else {
    EXPECT_EQ(t.core().queue.QueueLength, 1);
    EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x0E)});
  }
}

// Without a user command at the head the answer still raises its event; the head stays.
TEST_P(UserAnswer, RaisedWhateverTheHead) {
  const UserAnswerCase& k = GetParam();
  Terminal t;
  t.Ready(6, 1);
  ASSERT_EQ(t.ctl().LockTerminal(true), 0);
  t.Sent();
  t.Receive(Terminal::Frame(k.opc, k.args));
  EXPECT_EQ(t.rec.Take(), k.events);
  EXPECT_EQ(t.core().queue.QueueLength, 1);
  EXPECT_TRUE(t.Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Records, UserAnswer, ::testing::ValuesIn(kUserAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// The user answers are read on Models 6 (both variants), 8 and 10, although the commands are
// refused on Model 8 and on Model 6 with variant 0; elsewhere they are raw frames.
TEST(UserAnswers, ChainsOfTheModels) {
  for (Byte m = 1; m <= 10; ++m) {
    for (Byte v : std::initializer_list<Byte>{0, 1}) {
      Terminal t;
      t.Ready(m, v);
      t.Receive(Terminal::Frame(0x72, {0x01}));
      const bool inChain = m == 6 || m == 8 || m == 10;
      EXPECT_EQ(t.rec.Take(),
                inChain ? Strings{"AnsUserChk 1"} : Strings{"AnsSendTrama 114 1 [830:1] 0"})
          << "Model " << int{m} << " variant " << int{v};
    }
  }
}

TEST(UserAnswers, NeighbouringCodesGoOn) {
  Terminal t;
  t.Ready(10);
  for (Byte opc : std::initializer_list<Byte>{0x6F, 0x76}) {
    t.Receive(Terminal::Frame(opc, {0x00}));
    EXPECT_EQ(t.rec.Take(), Strings{"AnsSendTrama " + std::to_string(opc) + " 1 [830:] 0"});
  }
}

// Enrol, check, count, read back and delete, each answered in turn.
TEST(UserAnswers, ARoundOfUserCommands) {
  Terminal t;
  t.Ready(10, 100);
  const Bytes id = {'0', '0', '0', '0', '0', '1', '2', '3', 'A', 'F'};
  EXPECT_EQ(t.ctl().UserAdd("00000123AF"), 0);
  EXPECT_EQ(t.ctl().UserChk("00000123AF"), 0);
  EXPECT_EQ(t.ctl().UserNum(), 0);
  EXPECT_EQ(t.ctl().UserGet(0), 0);
  EXPECT_EQ(t.ctl().UserDel("00000123AF"), 0);
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x73, id)});
  t.Receive(Terminal::Frame(0x73, {0x00}));
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x72, id)});
  t.Receive(Terminal::Frame(0x72, {0x00}));
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x70)});
  t.Receive(Terminal::Frame(0x70, {0x00, 0x01}));
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x71, {0x00})});
  t.Receive(
      Terminal::Frame(0x71, Bytes{0x00, 0x01, '0', '0', '0', '0', '0', '1', '2', '3', 'A', 'F'}));
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x74, id)});
  t.Receive(Terminal::Frame(0x74, {0x00}));
  EXPECT_EQ(t.rec.Take(), (Strings{"AnsUserAdd 0", "AnsUserChk 0", "AnsUserNum 0 1",
                                   "AnsUserGet 0 1 '00000123AF'", "AnsUserDel 0"}));
  EXPECT_EQ(t.core().queue.QueueLength, 0);
}

TEST(UserAnswers, IsValidUserId) {
  EXPECT_TRUE(records::IsValidUserId("0123456789"));
  EXPECT_TRUE(records::IsValidUserId("FEDCBA9876"));
  EXPECT_FALSE(records::IsValidUserId("FFFFFFFFFF"));
  EXPECT_FALSE(records::IsValidUserId("0000000000"));
  EXPECT_FALSE(records::IsValidUserId("fedcba9876"));
  EXPECT_FALSE(records::IsValidUserId("012345678"));
  EXPECT_FALSE(records::IsValidUserId("01234567890"));
}

}  // namespace
}  // namespace trax
