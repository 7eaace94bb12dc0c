// Relay and digital-output numbers against each model's limits, and the display text.
#include <gtest/gtest.h>

#include <functional>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Bytes = std::vector<Byte>;

struct LimitCase {
  Byte model;
  Byte variant;
  int relays;   // valid relay numbers are 0 .. relays-1
  int outputs;  // valid output numbers are 0 .. outputs-1
};

const LimitCase kLimits[] = {
    {1, 0, 4, 4},  {2, 0, 1, 4},   {3, 0, 1, 4},        {4, 0, 1, 4}, {4, 1, 4, 4},
    {4, 2, 16, 4}, {4, 100, 1, 4}, {5, 1, 4, 4},        {6, 1, 1, 4}, {7, 0, 4, 4},
    {8, 0, 1, 4},  {9, 0, 4, 4},   {10, 100, 255, 255},
};

struct NumberedMethod {
  const char* name;
  std::function<Byte(TRAXIUMctl&, Byte)> call;
  bool relay;
  Byte opc;
  Byte second;  // the second argument byte on the wire
};

const NumberedMethod kNumbered[] = {
    {"ActivateRelay", [](TRAXIUMctl& c, Byte n) { return c.ActivateRelay(n, 7); }, true, 0x40, 7},
    {"CloseRelay", [](TRAXIUMctl& c, Byte n) { return c.CloseRelay(n, 8); }, true, 0x40, 8},
    {"SwitchRelay", [](TRAXIUMctl& c, Byte n) { return c.SwitchRelay(n, true); }, true, 0x41, 0xFF},
    {"ActivateDigitalOutput", [](TRAXIUMctl& c, Byte n) { return c.ActivateDigitalOutput(n, 9); },
     false, 0x30, 9},
    {"SwitchDigitalOutput", [](TRAXIUMctl& c, Byte n) { return c.SwitchDigitalOutput(n, false); },
     false, 0x31, 0},
};

class OutputLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OutputLimits, HighestNumberQueuedNextRefused) {
  const LimitCase& k = GetParam();
  for (const NumberedMethod& m : kNumbered) {
    Terminal t;
    t.Ready(k.model, k.variant);
    const int limit = m.relay ? k.relays : k.outputs;
    const Byte highest = static_cast<Byte>(limit - 1);
    EXPECT_EQ(m.call(t.ctl(), 0), rc::kAccepted) << m.name;
    EXPECT_EQ(m.call(t.ctl(), highest), rc::kAccepted) << m.name;
    // Refused numbers, up to 255, queue nothing.
    for (int n : {limit, limit + 1, 255}) {
      if (n > 255) continue;
      EXPECT_EQ(m.call(t.ctl(), static_cast<Byte>(n)), rc::kOutOfRange) << m.name << " " << n;
    }
    EXPECT_EQ(t.core().queue.QueueLength, 2) << m.name;
    EXPECT_EQ(t.Sent(), std::vector<std::string>{Terminal::Frame(m.opc, {0, m.second})})
        << m.name;  // only the head is on the wire
    t.Receive(Terminal::Frame(m.opc));
    EXPECT_EQ(t.Sent(), std::vector<std::string>{Terminal::Frame(m.opc, {highest, m.second})})
        << m.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Terminal, OutputLimits, ::testing::ValuesIn(kLimits),
                         [](const auto& info) {
                           return "Model" + std::to_string(info.param.model) + "_" +
                                  std::to_string(info.param.variant);
                         });

Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes Padded(Bytes b) {
  b.resize(40, 0x20);
  return b;
}

struct DisplayCase {
  const char* name;
  std::string text;
  Byte result;
  Bytes bytes;  // the 40 text bytes on the wire
};

const DisplayCase kDisplay[] = {
    {"Empty", "", 0, Padded({})},
    {"Short", "ABC", 0, Padded(Text("ABC"))},
    {"Exact", std::string(40, 'x'), 0, Text(std::string(40, 'x'))},
    {"Long", std::string(40, 'a') + std::string(10, 'b'), 0, Text(std::string(40, 'a'))},
    {"CodePage",
     "Caf\xC3\xA9 \xE2\x82\xAC"
     "5",
     0, Padded({0x43, 0x61, 0x66, 0xE9, 0x20, 0x80, 0x35})},
    {"TrailingSpacesKept", "a  ", 0, Padded({0x61})},
    // Forty characters of two bytes each are forty characters.
    {"TwoByteCharacters",
     [] {
       std::string s;
       for (int i = 0; i < 45; ++i) s += "\xC3\xA9";
       return s;
     }(),
     0, Bytes(40, 0xE9)},
    // What lies beyond the 40th character is cut before it is converted.
    {"ForeignBeyond40", std::string(40, 'z') + "\xE6\x97\xA5", 0, Text(std::string(40, 'z'))},
    {"BrokenBeyond40", std::string(40, 'z') + "\xC3", 0, Text(std::string(40, 'z'))},
    {"ForeignWithin40", std::string(39, 'z') + "\xE6\x97\xA5", 255, {}},
    {"BrokenWithin40", "ab\xC3", 255, {}},
};

class DisplayText : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayText, WriteDisplayAndWriteDisplay2) {
  const DisplayCase& k = GetParam();
  Terminal t;
  t.Ready(1);
  EXPECT_EQ(t.ctl().WriteDisplay(k.text), k.result);
  EXPECT_EQ(t.ctl().WriteDisplay2(k.text, 5, 2), k.result);
  if (k.result != rc::kAccepted) {
    EXPECT_TRUE(t.Sent().empty());
    EXPECT_EQ(t.core().queue.QueueLength, 0);
    return;
  }
  EXPECT_EQ(t.Sent(), std::vector<std::string>{Terminal::Frame(0x11, k.bytes)});
  t.Receive(Terminal::Frame(0x11));
  Bytes two{5, 2};
  two.insert(two.end(), k.bytes.begin(), k.bytes.end());
  EXPECT_EQ(t.Sent(), std::vector<std::string>{Terminal::Frame(0x14, two)});
}

INSTANTIATE_TEST_SUITE_P(Terminal, DisplayText, ::testing::ValuesIn(kDisplay),
                         [](const auto& info) { return std::string(info.param.name); });

// The control's code page, not a fixed one, turns the display text into bytes.
TEST(DisplayText, ThroughTheControlsCodePage) {
  testing::FakeControl c(ControlOptions{"CP1250", {}});
  c.wire->onWaitOne = [&] { c.wire->listener->OnSocketConnect(); };
  ASSERT_EQ(c->OpenPortRem("127.0.0.1"), 0);
  c.core().Model = 5;
  c.wire->socketSends.clear();
  ASSERT_EQ(c->WriteDisplay("\xC4\x8D"), 0);  // c with caron: E8h in CP1250
  EXPECT_EQ(c.wire->Sent(), std::vector<std::string>{Terminal::Frame(0x11, Padded({0xE8}))});
  EXPECT_EQ(c->SetConfigNet(13, "\xE2\x82\xAC"), 0);  // the euro sign: 80h there too
  c.core().ResetQueue();
  EXPECT_EQ(c->WriteDisplay("\xC3\xA6"), rc::kRunTimeError);  // ae ligature: not in CP1250
}

}  // namespace
}  // namespace trax
