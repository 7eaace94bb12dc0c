// The commands of users, terminal modes, attendance log and crash information: the guard of
// each (models and variants), the frame it puts on the wire, and the user-id check.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;

// Checks, for a table of commands, the return code, the queue length and the exact frames sent.
// Each row of kCommands pairs a call with its expected frame and the models that serve it; Accepts
// turns that list into the expected outcome, and the parameterized tests run each row through the
// guards, the retries and a full queue. Further tests compare literal frames with their checksums
// and try good and bad user ids. Terminal stands for the control with its link, and reading Sent
// also empties it, so each check sees only what was sent since the last one.
constexpr int kAnyVariant = -1;
using Models = std::vector<std::pair<Byte, int>>;  // model, variant (or kAnyVariant)

// Two tests lean on these tables: the first entry of each must accept variant 1, which the retry
// test uses, and each must hold Model 10, which the queue-full and literal-frame tests use.
const Models kModeModels = {{2, kAnyVariant}, {3, kAnyVariant}, {10, kAnyVariant}, {6, 1}};
const Models kLogModels = {{3, kAnyVariant}, {10, kAnyVariant}, {6, 1}};
const Models kCrashModels = {{5, kAnyVariant}, {6, kAnyVariant}, {7, kAnyVariant},
                             {8, kAnyVariant}, {9, kAnyVariant}, {10, kAnyVariant}};
const Models kUserModels = {{10, kAnyVariant}, {6, 1}};

// The wildcard is -1, outside the range of a Byte, so it can't be mistaken for a real variant.
// With kModeModels, Model 6 variant 100 fails because its only entry wants variant 1, while Model
// 10 variant 100 passes through the wildcard.
bool Accepts(const Models& models, Byte model, Byte variant) {
  for (auto [m, v] : models)
    if (m == model && (v == kAnyVariant || v == variant)) return true;
  return false;
}

struct CommandCase {
  const char* name;
  std::function<Byte(TRAXIUMctl&)> call;
  const Models* models;
  std::string frame;  // what goes on the wire
};

// Not const, because GetTALog takes its bytes by reference; at namespace scope, the captureless
// lambdas below can use them.
Byte MS = 0x01, LS = 0x2C;

// Arguments are listed as raw bytes: 0x4C is the letter L, and a user id travels as one ASCII byte
// per character, so "0123456789" becomes 0x30 to 0x39 rather than five packed bytes.
const CommandCase kCommands[] = {
    {"LockTrue", [](TRAXIUMctl& c) { return c.LockTerminal(true); }, &kModeModels,
     Terminal::Frame(0xAD, {0x4C})},
    {"LockFalse", [](TRAXIUMctl& c) { return c.LockTerminal(false); }, &kModeModels,
     Terminal::Frame(0xAD, {0x55})},
    {"OfflineTrue", [](TRAXIUMctl& c) { return c.SetOfflineMode(true); }, &kModeModels,
     Terminal::Frame(0xAD, {0x46})},
    {"OfflineFalse", [](TRAXIUMctl& c) { return c.SetOfflineMode(false); }, &kModeModels,
     Terminal::Frame(0xAD, {0x4E})},
    {"GetTALogCount", [](TRAXIUMctl& c) { return c.GetTALogCount(); }, &kLogModels,
     Terminal::Frame(0xAD, {0x4D})},
    {"GetTALog", [](TRAXIUMctl& c) { return c.GetTALog(MS, LS); }, &kLogModels,
     Terminal::Frame(0xAD, {0x47, 0x01, 0x2C})},
    {"DelAllTALog", [](TRAXIUMctl& c) { return c.DelAllTALog(); }, &kLogModels,
     Terminal::Frame(0xAD, {0x44})},
    {"AccessValidation", [](TRAXIUMctl& c) { return c.AccessValidation(0xC3); }, &kModeModels,
     Terminal::Frame(0xA0, {0xC3})},
    {"GetCrashInfo", [](TRAXIUMctl& c) { return c.GetCrashInfo(); }, &kCrashModels,
     Terminal::Frame(0x0E)},
    {"ClearCrashInfo", [](TRAXIUMctl& c) { return c.ClearCrashInfo(); }, &kCrashModels,
     Terminal::Frame(0x0F)},
    {"UserNum", [](TRAXIUMctl& c) { return c.UserNum(); }, &kUserModels, Terminal::Frame(0x70)},
    {"UserGet", [](TRAXIUMctl& c) { return c.UserGet(0xFE); }, &kUserModels,
     Terminal::Frame(0x71, {0xFE})},
    {"UserChk", [](TRAXIUMctl& c) { return c.UserChk("0123456789"); }, &kUserModels,
     Terminal::Frame(0x72, {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39})},
    {"UserAdd", [](TRAXIUMctl& c) { return c.UserAdd("ABCDEF0A1F"); }, &kUserModels,
     Terminal::Frame(0x73, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x30, 0x41, 0x31, 0x46})},
    {"UserDel", [](TRAXIUMctl& c) { return c.UserDel("FFFFFFFFFE"); }, &kUserModels,
     Terminal::Frame(0x74, {0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x45})},
    {"UserDelAll", [](TRAXIUMctl& c) { return c.UserDelAll(); }, &kUserModels,
     Terminal::Frame(0x75)},
};

class RecordsCommand : public ::testing::TestWithParam<CommandCase> {};

// 1 without a link, 2 without a model, then for every model and the variants that matter the
// frame or 3; a refused call queues nothing.
TEST_P(RecordsCommand, GuardAndFrame) {
  const CommandCase& k = GetParam();
  Terminal t;
  EXPECT_EQ(k.call(t.ctl()), rc::kNoLink);
  t.OpenTcp();
  EXPECT_EQ(k.call(t.ctl()), rc::kNoModel);
  EXPECT_TRUE(t.Sent().empty());
  EXPECT_EQ(t.core().queue.QueueLength, 0);
  for (Byte m = 1; m <= 10; ++m) {
    // Variant 1 is the one the tables name for Model 6; 0 and 100 lie on either side of it and
    // must be refused there.
    for (Byte v : std::initializer_list<Byte>{0, 1, 100}) {
      // The queue length is expected to be 1 after each accepted call, so this must leave no
      // command over from the previous pass.
      t.SelectModel(m, v);
      const bool accepted = Accepts(*k.models, m, v);
      EXPECT_EQ(k.call(t.ctl()), accepted ? rc::kAccepted : rc::kNotServed)
          << "Model " << int{m} << " variant " << int{v};
      EXPECT_EQ(t.core().queue.QueueLength, accepted ? 1 : 0);
      EXPECT_EQ(t.Sent(), accepted ? Strings{k.frame} : Strings{})
          << "Model " << int{m} << " variant " << int{v};
    }
  }
  EXPECT_TRUE(t.rec.Take().empty());
}

// Queued with its AnswerGroup and the retry flag: three attempts, then NodeTimeOut.
TEST_P(RecordsCommand, RetriedThenTimedOut) {
  const CommandCase& k = GetParam();
  Terminal t;
  t.Ready(k.models->front().first, 1);
  ASSERT_EQ(k.call(t.ctl()), rc::kAccepted);
  // The call sends the first frame and each of these two ticks repeats it, which makes three; the
  // third tick gives up.
  t.Tick(7);
  t.Tick(7);
  EXPECT_EQ(t.Sent(), (Strings{k.frame, k.frame, k.frame}));
  EXPECT_TRUE(t.rec.Take().empty());
  t.Tick(7);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
}

TEST_P(RecordsCommand, QueueFullGives10) {
  const CommandCase& k = GetParam();
  Terminal t;
  t.Ready(10);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(t.ctl().TestNodeLink(), rc::kAccepted);
  // Drops what filling the queue put on the wire, so that the last check sees only the refused
  // call.
  t.Sent();
  EXPECT_EQ(k.call(t.ctl()), rc::kQueueFull);
  EXPECT_EQ(t.core().queue.QueueLength, 20);
  EXPECT_TRUE(t.Sent().empty());
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Records, RecordsCommand, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// A few frames byte for byte, checksum included.
TEST(RecordsCommand, FramesOnTheWire) {
  Terminal t;
  t.Ready(10);
  Byte ms = 0x01, ls = 0x2C;
  // The literals are split because a hex escape takes in all hex digits after it: "\x02" joined to
  // "AD" would be one escape. The checksum is the low byte of the sum of the characters between
  // 0x02 and itself: for "0E0000", 0x30 + 0x45 + 4 * 0x30 = 0x135, written "35".
  struct {
    std::function<Byte()> call;
    const char* frame;
    Byte group;
  } cases[] = {
      {[&] { return t.ctl().LockTerminal(true); },
       "\x02"
       "AD00014CBD"
       "\x03",
       13},
      {[&] { return t.ctl().GetTALog(ms, ls); },
       "\x02"
       "AD000347012C89"
       "\x03",
       13},
      {[&] { return t.ctl().AccessValidation(5); },
       "\x02"
       "A000010597"
       "\x03",
       13},
      {[&] { return t.ctl().GetCrashInfo(); },
       "\x02"
       "0E000035"
       "\x03",
       19},
      {[&] { return t.ctl().ClearCrashInfo(); },
       "\x02"
       "0F000036"
       "\x03",
       19},
      {[&] { return t.ctl().UserNum(); },
       "\x02"
       "70000027"
       "\x03",
       18},
      {[&] { return t.ctl().UserGet(7); },
       "\x02"
       "7100010790"
       "\x03",
       18},
      {[&] { return t.ctl().UserChk("0123456789"); },
       "\x02"
       "72000A3031323334353637383945"
       "\x03",
       18},
      {[&] { return t.ctl().UserDelAll(); },
       "\x02"
       "7500002C"
       "\x03",
       18},
  };
  for (auto& k : cases) {
    // No answer comes in this test, so without the reset the next command would wait behind the
    // previous one and Sent would be empty.
    t.core().ResetQueue();
    EXPECT_EQ(k.call(), rc::kAccepted) << k.frame;
    EXPECT_EQ(t.Sent(), Strings{k.frame});
    const auto& q = t.core().queue;
    // QueueHead counts from 1 and slots from 0: head 1 is slots[0].
    EXPECT_EQ(q.slots[static_cast<std::size_t>(q.QueueHead - 1)].group, k.group) << k.frame;
    EXPECT_TRUE(q.slots[static_cast<std::size_t>(q.QueueHead - 1)].retry) << k.frame;
  }
  EXPECT_EQ(ms, 0x01);  // GetTALog leaves its by-reference bytes alone
  EXPECT_EQ(ls, 0x2C);
}

TEST(RecordsCommand, GetTALogThroughTheSurfaceLeavesItsBytes) {
  Terminal t;
  t.Ready(3);
  // Called by name, the command gets its arguments from this vector, so a changed by-reference
  // byte would show up here.
  std::vector<Value> args{Byte{0xAB}, Byte{0xCD}};
  EXPECT_EQ(Invoke(t.ctl(), "GetTALog", args), Value{Byte{0}});
  EXPECT_EQ(args, (std::vector<Value>{Byte{0xAB}, Byte{0xCD}}));
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0xAD, {0x47, 0xAB, 0xCD})});
}

// ---- the user id

struct UserIdCase {
  // A view with an explicit length keeps the row with an embedded zero byte whole; a plain C
  // string would end there.
  std::string_view id;
  bool valid;
};

// A valid id has ten characters from 0-9 and upper-case A-F and is neither all zeros nor all F.
// The characters '/', ':', '@' and 'G' are the direct neighbours of the two ranges and catch an
// off-by-one comparison.
const UserIdCase kUserIds[] = {
    {"0123456789", true},
    {"ABCDEF0123", true},
    {"FFFFFFFFFE", true},
    {"0000000001", true},
    {"FFFFFFFFFF", false},
    {"0000000000", false},
    {"012345678", false},
    {"0123456789A", false},
    {"", false},
    {"abcdef0123", false},
    {"ABCDEf0123", false},
    {"ABCDEFG123", false},
    {"01234 6789", false},
    {"012345678\n", false},
    {std::string_view("0123\0"
                      "56789",
                      10),
     false},
    {"0123456\xC3\xA9", false},  // ten bytes, nine characters
    {"@123456789", false},
    {"/123456789", false},
    {":123456789", false},
};

// The three commands that carry an id, on a model that has users and on one that has not.
TEST(RecordsUserId, CheckedBeforeTheModel) {
  using Call = Byte (TRAXIUMctl::*)(const String&);
  for (Call call : {&TRAXIUMctl::UserChk, &TRAXIUMctl::UserAdd, &TRAXIUMctl::UserDel}) {
    for (const UserIdCase& k : kUserIds) {
      const std::string id(k.id);
      SCOPED_TRACE(testing::ValueText(Value{id}));
      Terminal t;
      // A bad id still gives kNoLink here and kNoModel below, so both guards come before the id
      // check.
      EXPECT_EQ((t.ctl().*call)(id), rc::kNoLink);
      t.OpenTcp();
      EXPECT_EQ((t.ctl().*call)(id), rc::kNoModel);
      t.SelectModel(10, 100);
      EXPECT_EQ((t.ctl().*call)(id), k.valid ? rc::kAccepted : rc::kOutOfRange);
      t.SelectModel(2);
      // Model 2 has no users, yet a bad id gives kOutOfRange and not kNotServed: the id is checked
      // before the model's support.
      EXPECT_EQ((t.ctl().*call)(id), k.valid ? rc::kNotServed : rc::kOutOfRange);
      t.SelectModel(6, 0);
      EXPECT_EQ((t.ctl().*call)(id), k.valid ? rc::kNotServed : rc::kOutOfRange);
      t.SelectModel(6, 1);
      EXPECT_EQ((t.ctl().*call)(id), k.valid ? rc::kAccepted : rc::kOutOfRange);
      if (k.valid) {
        // One frame from Model 10 and one from Model 6 variant 1; the refused calls between them
        // add none.
        ASSERT_EQ(t.Sent().size(), 2u);
      } else {
        EXPECT_TRUE(t.Sent().empty());
        EXPECT_EQ(t.core().queue.QueueLength, 0);
      }
    }
  }
}

}  // namespace
}  // namespace trax
