// The frame of every configuration, parameter, output and input command byte for byte, with
// the AnswerGroup and retry flag it is queued with.
#include <gtest/gtest.h>

#include <functional>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Bytes = std::vector<Byte>;

// The model and variant of a row must be ones that accept the call, because the test asserts
// kAccepted before it looks at the frame. GetCFG2, for example, runs on Model 6 with variant 1,
// since variant 0 of that model refuses it.
struct FrameCase {
  const char* name;
  Byte model;
  Byte variant;
  std::function<Byte(TRAXIUMctl&)> call;
  Byte opc;
  Bytes args;
  // The group is not part of the frame, so it is read back from the queue slot. It separates
  // commands that look alike on the wire: FactoryCFG and FactoryConfig() both send a bare 0x08 but
  // are queued with 14 and 16.
  Byte group;
  bool retry;
};

Bytes Spaces(std::size_t n) {
  // The parentheses matter: they select the constructor that takes a count and a fill value, while
  // braces would be read as a list of elements.
  return Bytes(n, 0x20);
}
// Takes the first part by value, so it can grow and be returned without touching the caller's
// bytes. With "ABC", 3 codes and Spaces(37) make the 40 text bytes of WriteDisplay; WriteDisplay2
// puts TLight and TBeep in front, giving 2 + 2 + 38 = 42.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows that differ in one argument pin how it is encoded. A switch sends 0xFF for true and 0x00
// for false, and FactoryConfig sends its selector only when it is not 0. TxDigitalInput has the
// same frame on Models 1 and 4 but is queued with group 9 on the one and 15 on the other.
// CloseRelay and ActivateRelay must give identical frames and groups.
const FrameCase kFrames[] = {
    // Configuration blocks.
    {"GetCFG", 1, 0, [](TRAXIUMctl& c) { return c.GetCFG(); }, 0x03, {}, 4, true},
    {"SetCFG",
     1,
     0,
     [](TRAXIUMctl& c) { return c.SetCFG(1, 2, 3, 4, 5, 6); },
     0x04,
     {1, 2, 3, 4, 5, 6},
     4,
     true},
    {"SetCFG_FullBytes",
     7,
     0,
     [](TRAXIUMctl& c) { return c.SetCFG(0xFF, 0, 0x80, 0x7F, 0x10, 1); },
     0x04,
     {0xFF, 0, 0x80, 0x7F, 0x10, 1},
     4,
     true},
    {"GetCFG2", 6, 1, [](TRAXIUMctl& c) { return c.GetCFG2(); }, 0x05, {}, 14, true},
    {"SetCFG2",
     2,
     0,
     [](TRAXIUMctl& c) { return c.SetCFG2(6, 5, 4, 3, 2, 1); },
     0x06,
     {6, 5, 4, 3, 2, 1},
     14,
     true},
    {"FactoryCFG", 3, 0, [](TRAXIUMctl& c) { return c.FactoryCFG(); }, 0x08, {}, 14, true},
    // Parameters.
    {"FactoryConfig_0", 5, 0, [](TRAXIUMctl& c) { return c.FactoryConfig(); }, 0x08, {}, 16, true},
    {"FactoryConfig_2",
     5,
     0,
     [](TRAXIUMctl& c) { return c.FactoryConfig(2); },
     0x08,
     {2},
     16,
     true},
    {"ApplyConfig", 9, 0, [](TRAXIUMctl& c) { return c.ApplyConfig(); }, 0x09, {}, 16, false},
    {"GetConfig", 6, 0, [](TRAXIUMctl& c) { return c.GetConfig(0xC8); }, 0x0A, {0xC8}, 16, true},
    {"SetConfig",
     8,
     0,
     [](TRAXIUMctl& c) { return c.SetConfig(3, 0xFF); },
     0x0B,
     {3, 0xFF},
     16,
     true},
    {"GetConfigNet",
     10,
     100,
     [](TRAXIUMctl& c) { return c.GetConfigNet(13); },
     0x0C,
     {13},
     16,
     true},
    {"SetConfigNet",
     7,
     0,
     [](TRAXIUMctl& c) { return c.SetConfigNet(1, "192.168.1.10"); },
     0x0D,
     {1, 0xC0, 0xA8, 1, 0x0A},
     16,
     true},
    // Outputs.
    {"ActivateRelay",
     1,
     0,
     [](TRAXIUMctl& c) { return c.ActivateRelay(3, 50); },
     0x40,
     {3, 50},
     7,
     true},
    {"CloseRelay", 1, 0, [](TRAXIUMctl& c) { return c.CloseRelay(3, 50); }, 0x40, {3, 50}, 7, true},
    {"SwitchRelay_On",
     5,
     0,
     [](TRAXIUMctl& c) { return c.SwitchRelay(0, true); },
     0x41,
     {0, 0xFF},
     7,
     true},
    {"SwitchRelay_Off",
     5,
     0,
     [](TRAXIUMctl& c) { return c.SwitchRelay(0, false); },
     0x41,
     {0, 0x00},
     7,
     true},
    {"ActivateDigitalOutput",
     2,
     0,
     [](TRAXIUMctl& c) { return c.ActivateDigitalOutput(2, 9); },
     0x30,
     {2, 9},
     6,
     true},
    {"SwitchDigitalOutput",
     10,
     100,
     [](TRAXIUMctl& c) { return c.SwitchDigitalOutput(200, true); },
     0x31,
     {200, 0xFF},
     6,
     true},
    {"SwitchDigitalOutput_Off",
     3,
     0,
     [](TRAXIUMctl& c) { return c.SwitchDigitalOutput(1, false); },
     0x31,
     {1, 0},
     6,
     true},
    {"ActivateBacklight",
     5,
     0,
     [](TRAXIUMctl& c) { return c.ActivateBacklight(30); },
     0x12,
     {30},
     6,
     true},
    {"SwitchBacklight_On",
     7,
     0,
     [](TRAXIUMctl& c) { return c.SwitchBacklight(true); },
     0x13,
     {0xFF},
     6,
     true},
    {"SwitchBacklight_Off",
     7,
     0,
     [](TRAXIUMctl& c) { return c.SwitchBacklight(false); },
     0x13,
     {0x00},
     6,
     true},
    {"ClearDisplay", 1, 0, [](TRAXIUMctl& c) { return c.ClearDisplay(); }, 0x10, {}, 5, true},
    {"WriteDisplay_Empty", 1, 0, [](TRAXIUMctl& c) { return c.WriteDisplay(""); }, 0x11, Spaces(40),
     5, true},
    {"WriteDisplay_ABC", 9, 0, [](TRAXIUMctl& c) { return c.WriteDisplay("ABC"); }, 0x11,
     Join({0x41, 0x42, 0x43}, Spaces(37)), 5, true},
    {"WriteDisplay2", 10, 100, [](TRAXIUMctl& c) { return c.WriteDisplay2("Hi", 5, 2); }, 0x14,
     Join({5, 2, 0x48, 0x69}, Spaces(38)), 5, true},
    // Inputs.
    {"TxDigitalInput", 1, 0, [](TRAXIUMctl& c) { return c.TxDigitalInput(); }, 0x60, {}, 9, true},
    {"TxDigitalInput_Model4",
     4,
     2,
     [](TRAXIUMctl& c) { return c.TxDigitalInput(); },
     0x60,
     {},
     15,
     true},
    {"GetStatusReader",
     6,
     0,
     [](TRAXIUMctl& c) { return c.GetStatusReader(1); },
     0x61,
     {1},
     9,
     true},
    {"EnableOptBar", 8, 0, [](TRAXIUMctl& c) { return c.EnableOptBar(); }, 0x4A, {}, 17, true},
    {"DisableOptBar", 2, 0, [](TRAXIUMctl& c) { return c.DisableOptBar(); }, 0x4C, {}, 17, true},
};

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, OnTheWireWithItsGroup) {
  const FrameCase& k = GetParam();
  // A new Terminal for each row starts with an empty queue, so the slot at the head can only
  // belong to the command under test.
  Terminal t;
  t.Ready(k.model, k.variant);
  ASSERT_EQ(k.call(t.ctl()), rc::kAccepted);
  // Comparing the whole list also proves that the call sent exactly one frame.
  EXPECT_EQ(t.Sent(), std::vector<std::string>{Terminal::Frame(k.opc, k.args)});
  const link::CommandQueue& q = t.core().queue;
  // The command stays queued after it is sent, as no answer has come. This is an ASSERT because
  // the head slot is read next and must be occupied.
  ASSERT_EQ(q.QueueLength, 1);
  // QueueHead counts from 1 and the slot array from 0, hence the subtraction.
  const link::QueueSlot& head = q.slots[static_cast<std::size_t>(q.QueueHead - 1)];
  EXPECT_EQ(head.group, k.group);
  EXPECT_EQ(head.retry, k.retry);
}

// The row's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Terminal, Frames, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// One frame by hand, to pin the builder's layout for a command of this family.
TEST(TerminalFrames, SetCFGAsText) {
  Terminal t;
  t.Ready(1);
  // The expected text is written out, not built by Terminal::Frame, so an error shared by that
  // helper and the real builder would still show. The checksum is the low byte of the sum over the
  // 18 digit codes: 18 * 0x30 = 0x360, the digits add 0x1F, and 0x37F leaves 7F. The 0x02 and 0x03
  // around the frame are not summed.
  ASSERT_EQ(t.ctl().SetCFG(1, 2, 3, 4, 5, 6), rc::kAccepted);
  // 04 0006 010203040506, checksum of the digits' codes.
  EXPECT_EQ(t.Sent(), std::vector<std::string>{"\x02"
                                               "040006010203040506"
                                               "7F\x03"});
}

// ApplyConfig goes out once and times out after one attempt; the others retry.
TEST(TerminalFrames, ApplyConfigIsNotRepeated) {
  Terminal t;
  t.Ready(5);
  ASSERT_EQ(t.ctl().ApplyConfig(), rc::kAccepted);
  // Seven ticks outlast one attempt on this model. With retry false that ends the command, so
  // NodeTimeOut follows a single frame.
  t.Tick(7);
  EXPECT_EQ(t.Sent().size(), 1u);
  EXPECT_EQ(t.rec.Take(), std::vector<std::string>{"NodeTimeOut"});
  // The same wait now yields a second frame. Sent() returns only what was sent since it was last
  // called, so the ApplyConfig frame is not in this count.
  ASSERT_EQ(t.ctl().GetConfig(1), rc::kAccepted);
  t.Tick(7);
  EXPECT_EQ(t.Sent().size(), 2u);  // the first attempt and a repetition
}

}  // namespace
}  // namespace trax
