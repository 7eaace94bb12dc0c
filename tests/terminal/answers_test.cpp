// Answers and reports of the configuration, parameter, output and input families, each
// against what stands at the head of the queue: the event it raises (or none), whether it
// retires the head, and whether it goes on down the chain (to the raw-frame report).
#include <gtest/gtest.h>

#include <functional>

#include "control/core.h"
#include "terminal/parsers.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;
using Bytes = std::vector<Byte>;
using Call = std::function<Byte(TRAXIUMctl&)>;

// The raw-frame report of a frame that no parser of the chain took before the last one.
std::string Raw(Byte opc, const Bytes& args = {}) {
  std::string t =
      "AnsSendTrama " + std::to_string(opc) + " " + std::to_string(args.size()) + " [830:";
  std::size_t last = args.size();
  while (last > 0 && args[last - 1] == 0) --last;
  for (std::size_t i = 0; i < last; ++i) t += (i ? "," : "") + std::to_string(args[i]);
  return t + "] 0";
}

struct AnswerCase {
  const char* name;
  Byte model;
  Byte variant;
  Call pending;  // the command at the head, or nullptr for an empty queue
  std::string frame;
  Strings events;
  bool retired;  // the pending command was retired
};

const Call kNone = nullptr;
const Call kLinkTest = [](TRAXIUMctl& c) { return c.TestNodeLink(); };  // AnswerGroup 1
const Call kGetCFG = [](TRAXIUMctl& c) { return c.GetCFG(); };
const Call kSetCFG = [](TRAXIUMctl& c) { return c.SetCFG(0, 0, 0, 0, 0, 0); };
const Call kGetCFG2 = [](TRAXIUMctl& c) { return c.GetCFG2(); };
const Call kSetCFG2 = [](TRAXIUMctl& c) { return c.SetCFG2(0, 0, 0, 0, 0, 0); };
const Call kFactoryCFG = [](TRAXIUMctl& c) { return c.FactoryCFG(); };
const Call kFactoryConfig = [](TRAXIUMctl& c) { return c.FactoryConfig(); };
const Call kApplyConfig = [](TRAXIUMctl& c) { return c.ApplyConfig(); };
const Call kGetConfig = [](TRAXIUMctl& c) { return c.GetConfig(3); };
const Call kSetConfig = [](TRAXIUMctl& c) { return c.SetConfig(3, 7); };
const Call kGetConfigNet = [](TRAXIUMctl& c) { return c.GetConfigNet(1); };
const Call kSetConfigNet = [](TRAXIUMctl& c) { return c.SetConfigNet(8, "1"); };
const Call kActivateRelay = [](TRAXIUMctl& c) { return c.ActivateRelay(0, 1); };
const Call kSwitchRelay = [](TRAXIUMctl& c) { return c.SwitchRelay(0, true); };
const Call kActivateOutput = [](TRAXIUMctl& c) { return c.ActivateDigitalOutput(0, 1); };
const Call kSwitchOutput = [](TRAXIUMctl& c) { return c.SwitchDigitalOutput(0, true); };
const Call kActivateBacklight = [](TRAXIUMctl& c) { return c.ActivateBacklight(1); };
const Call kSwitchBacklight = [](TRAXIUMctl& c) { return c.SwitchBacklight(true); };
const Call kClearDisplay = [](TRAXIUMctl& c) { return c.ClearDisplay(); };
const Call kWriteDisplay = [](TRAXIUMctl& c) { return c.WriteDisplay("x"); };
const Call kWriteDisplay2 = [](TRAXIUMctl& c) { return c.WriteDisplay2("x", 1, 1); };
const Call kTxDigitalInput = [](TRAXIUMctl& c) { return c.TxDigitalInput(); };
const Call kGetStatusReader = [](TRAXIUMctl& c) { return c.GetStatusReader(1); };
const Call kEnableOptBar = [](TRAXIUMctl& c) { return c.EnableOptBar(); };
const Call kDisableOptBar = [](TRAXIUMctl& c) { return c.DisableOptBar(); };

std::string F(Byte opc, Bytes args = {}, Bytes ext = {}) {
  return Terminal::Frame(opc, args, ext);
}

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, AgainstTheHeadOfTheQueue) {
  const AnswerCase& k = GetParam();
  Terminal t;
  t.Ready(k.model, k.variant);
  if (k.pending) {
    ASSERT_EQ(k.pending(t.ctl()), rc::kAccepted);
  }
  t.Sent();
  t.Receive(k.frame);
  EXPECT_EQ(t.rec.Take(), k.events);
  EXPECT_EQ(t.core().queue.retired, k.retired ? 1u : 0u);
  EXPECT_EQ(t.core().queue.QueueLength, k.pending && !k.retired ? 1 : 0);
}

const AnswerCase kCfg[] = {
    {"GetCFG", 1, 0, kGetCFG, F(0x03, {1, 2, 3, 4, 5, 6}), {"AnsGetCFG 1 2 3 4 5 6"}, true},
    // Read by position: missing bytes are 0, bytes of an extended block count.
    {"GetCFG_Short", 1, 0, kGetCFG, F(0x03, {1, 2, 3}), {"AnsGetCFG 1 2 3 0 0 0"}, true},
    {"GetCFG_Extended",
     4,
     0,
     kGetCFG,
     F(0x03, {1, 2}, {3, 4, 5, 6}),
     {"AnsGetCFG 1 2 3 4 5 6"},
     true},
    {"SetCFG", 10, 100, kSetCFG, F(0x04), {"AnsSetCFG"}, true},
    // Without a CFG command at the head the frame is taken and raises nothing.
    {"GetCFG_OtherHead", 5, 0, kLinkTest, F(0x03, {1, 2, 3, 4, 5, 6}), {}, false},
    {"SetCFG_Unsolicited", 1, 0, kNone, F(0x04), {}, false},
    {"GetCFG2", 2, 0, kGetCFG2, F(0x05, {9, 8, 7, 6, 5, 4}), {"AnsGetCFG2 9 8 7 6 5 4"}, true},
    {"SetCFG2", 6, 1, kSetCFG2, F(0x06), {"AnsSetCFG2"}, true},
    {"FactoryCFG", 3, 0, kFactoryCFG, F(0x08), {"AnsFactoryCFG"}, true},
    // Without a CFG2 command at the head the frame goes on.
    {"GetCFG2_OtherHead", 2, 0, kLinkTest, F(0x05, {1}), {Raw(0x05, {1})}, false},
    {"SetCFG2_CfgHead", 10, 100, kGetCFG, F(0x06), {Raw(0x06)}, false},
    {"CFG2_NotOnModel1", 1, 0, kNone, F(0x05), {Raw(0x05)}, false},
};
INSTANTIATE_TEST_SUITE_P(Cfg, Answers, ::testing::ValuesIn(kCfg),
                         [](const auto& info) { return std::string(info.param.name); });

// 08h is the CFG2 factory restore and the parameters' factory restore: the head decides.
const AnswerCase kShared08[] = {
    {"FactoryCFG_Model5", 5, 0, kFactoryCFG, F(0x08), {"AnsFactoryCFG"}, true},
    {"FactoryConfig_Model5", 5, 0, kFactoryConfig, F(0x08), {"AnsFactoryConfig"}, true},
    {"FactoryConfig_Model8", 8, 0, kFactoryConfig, F(0x08, {2}), {"AnsFactoryConfig"}, true},
    {"OtherHead_Model5", 5, 0, kLinkTest, F(0x08), {Raw(0x08)}, false},
    {"Empty_Model9", 9, 0, kNone, F(0x08), {Raw(0x08)}, false},
    {"FactoryCFG_Model2", 2, 0, kFactoryCFG, F(0x08), {"AnsFactoryCFG"}, true},
    {"Empty_Model2", 2, 0, kNone, F(0x08), {Raw(0x08)}, false},
};
INSTANTIATE_TEST_SUITE_P(Shared08, Answers, ::testing::ValuesIn(kShared08),
                         [](const auto& info) { return std::string(info.param.name); });

const AnswerCase kConfig[] = {
    {"GetConfig", 5, 0, kGetConfig, F(0x0A, {3, 7}), {"AnsGetConfig 3 7"}, true},
    {"SetConfig", 6, 1, kSetConfig, F(0x0B, {3}), {"AnsSetConfig 3"}, true},
    {"SetConfigNet", 7, 0, kSetConfigNet, F(0x0D, {8}), {"AnsSetConfigNet 8"}, true},
    {"GetConfigNet",
     10,
     100,
     kGetConfigNet,
     F(0x0C, {1, 0xC0, 0xA8, 1, 0x0A}),
     {"AnsGetConfigNet 1 '192.168.1.10'"},
     true},
    {"GetConfigNet_SixBytes",
     5,
     0,
     kGetConfigNet,
     F(0x0C, {0x0A, 0, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}),
     {"AnsGetConfigNet 10 '00.0A.1B.2C.3D.4E'"},
     true},
    // A value that fits no form is retired, raises nothing and goes on.
    {"GetConfigNet_WrongCount",
     5,
     0,
     kGetConfigNet,
     F(0x0C, {1, 0xC0, 0xA8, 1}),
     {Raw(0x0C, {1, 0xC0, 0xA8, 1})},
     true},
    {"GetConfigNet_NoForm", 8, 0, kGetConfigNet, F(0x0C, {17, 1}), {Raw(0x0C, {17, 1})}, true},
    {"ApplyConfig", 9, 0, kApplyConfig, F(0x09), {"AnsFactoryConfig"}, true},
    {"FrameError", 5, 0, kGetConfig, F(0xFE), {"FrameError"}, true},
    {"FrameError_ApplyHead", 10, 100, kApplyConfig, F(0xFE, {1}), {"FrameError"}, true},
    // Without a parameter command at the head, or off Models 5 to 10, the frame goes on.
    {"GetConfig_OtherHead", 6, 0, kLinkTest, F(0x0A, {3, 7}), {Raw(0x0A, {3, 7})}, false},
    {"SetConfig_CfgHead", 5, 0, kGetCFG, F(0x0B, {3}), {Raw(0x0B, {3})}, false},
    {"FrameError_Empty", 5, 0, kNone, F(0xFE), {Raw(0xFE)}, false},
    {"FrameError_OtherHead", 7, 0, kLinkTest, F(0xFE), {Raw(0xFE)}, false},
    {"GetConfig_Model1", 1, 0, kNone, F(0x0A, {3, 7}), {Raw(0x0A, {3, 7})}, false},
    {"FrameError_Model4", 4, 0, kGetCFG, F(0xFE), {Raw(0xFE)}, false},
};
INSTANTIATE_TEST_SUITE_P(Config, Answers, ::testing::ValuesIn(kConfig),
                         [](const auto& info) { return std::string(info.param.name); });

const AnswerCase kOutputs[] = {
    {"ActivateRelay", 1, 0, kActivateRelay, F(0x40), {"AnsActivateRelay"}, true},
    {"ActivateRelay_Unsolicited", 2, 0, kNone, F(0x40), {"AnsActivateRelay"}, false},
    {"ActivateRelay_OtherHead", 3, 0, kLinkTest, F(0x40), {"AnsActivateRelay"}, false},
    {"RelayState", 4, 1, kNone, F(0x40, {2, 1}), {"OnStatusRelay 2 1"}, false},
    {"RelayState_RetiresRelayCommand",
     5,
     0,
     kActivateRelay,
     F(0x40, {2, 1}),
     {"OnStatusRelay 2 1"},
     true},
    {"RelayState_RetiresSwitchRelay",
     10,
     100,
     kSwitchRelay,
     F(0x40, {200, 0}),
     {"OnStatusRelay 200 0"},
     true},
    {"Relay_OtherCount", 5, 0, kActivateRelay, F(0x40, {2}), {}, true},
    {"Relay_OtherCountUnsolicited", 1, 0, kNone, F(0x40, {1, 2, 3}), {}, false},
    {"SwitchRelay", 6, 0, kSwitchRelay, F(0x41), {"AnsSwitchRelay"}, true},
    {"SwitchRelay_Unsolicited", 1, 0, kNone, F(0x41), {}, false},
    {"SwitchRelay_OtherHead", 7, 0, kActivateOutput, F(0x41), {}, false},
    {"ActivateOutput", 8, 0, kActivateOutput, F(0x30), {"AnsActivateDigitalOutput"}, true},
    {"ActivateOutput_Unsolicited", 1, 0, kNone, F(0x30), {"AnsActivateDigitalOutput"}, false},
    {"OutputState", 9, 0, kNone, F(0x30, {1, 0xFF}), {"OnStatusDigitalOutput 1 255"}, false},
    {"OutputState_RetiresOutputCommand",
     2,
     0,
     kSwitchOutput,
     F(0x30, {1, 0xFF}),
     {"OnStatusDigitalOutput 1 255"},
     true},
    {"Output_OtherCount", 1, 0, kNone, F(0x30, {1}), {}, false},
    {"SwitchOutput", 3, 0, kSwitchOutput, F(0x31), {"AnsSwitchDigitalOutput"}, true},
    {"SwitchOutput_Unsolicited", 4, 0, kNone, F(0x31), {"AnsSwitchDigitalOutput"}, false},
    {"SwitchOutput_OtherHead", 4, 0, kActivateRelay, F(0x31), {"AnsSwitchDigitalOutput"}, false},
    {"ActivateBacklight", 5, 0, kActivateBacklight, F(0x12), {"AnsActivateBacklight"}, true},
    {"SwitchBacklight", 7, 0, kSwitchBacklight, F(0x13), {"AnsSwitchBacklight"}, true},
    // The backlight and the outputs share a group: either answer retires either command.
    {"Backlight_RetiresOutput", 9, 0, kActivateOutput, F(0x12), {"AnsActivateBacklight"}, true},
    {"SwitchBacklight_Model2", 2, 0, kNone, F(0x13), {"AnsSwitchBacklight"}, false},
    {"ClearDisplay", 1, 0, kClearDisplay, F(0x10), {"AnsClearDisplay"}, true},
    {"WriteDisplay", 5, 0, kWriteDisplay, F(0x11), {"AnsWriteDisplay"}, true},
    {"WriteDisplay2", 10, 100, kWriteDisplay2, F(0x14), {"AnsWriteDisplay2"}, true},
    {"Display_Unsolicited", 7, 0, kNone, F(0x11), {}, false},
    {"Display_OtherHead", 9, 0, kLinkTest, F(0x10), {}, false},
    {"Display_NotOnModel2", 2, 0, kNone, F(0x10), {Raw(0x10)}, false},
};
INSTANTIATE_TEST_SUITE_P(Outputs, Answers, ::testing::ValuesIn(kOutputs),
                         [](const auto& info) { return std::string(info.param.name); });

const AnswerCase kInputs[] = {
    {"DigitalInput", 1, 0, kTxDigitalInput, F(0x60, {5}), {"OnDigitalInput 5"}, true},
    {"DigitalInput_Unsolicited", 10, 100, kNone, F(0x60, {7}), {"OnDigitalInput 7"}, false},
    {"DigitalInput_RetiresReaderRequest",
     5,
     0,
     kGetStatusReader,
     F(0x60, {1}),
     {"OnDigitalInput 1"},
     true},
    {"DigitalInput_OtherHead", 2, 0, kLinkTest, F(0x60, {1}), {"OnDigitalInput 1"}, false},
    {"DigitalInput_NoArgument", 3, 0, kNone, F(0x60), {"OnDigitalInput 0"}, false},
    {"StatusReader_NoCard",
     5,
     0,
     kGetStatusReader,
     F(0x61, {2}),
     {"AnsGetStatusReader 2 ''"},
     true},
    {"StatusReader_Card",
     6,
     0,
     kGetStatusReader,
     F(0x61, {1, 0x31, 0x32, 0x33, 0x34}),
     {"AnsGetStatusReader 1 '1234'"},
     true},
    {"StatusReader_CodePage",
     7,
     0,
     kNone,
     F(0x61, {3, 0x80, 0xE9}),
     {"AnsGetStatusReader 3 '\xE2\x82\xAC\xC3\xA9'"},
     false},
    {"StatusReader_Empty", 8, 0, kNone, F(0x61), {"AnsGetStatusReader 0 ''"}, false},
    {"StatusReader_RetiresDigitalInput",
     9,
     0,
     kTxDigitalInput,
     F(0x61, {1}),
     {"AnsGetStatusReader 1 ''"},
     true},
    // Model 4 has a parser of its own with a group of its own, and no key or reader parser.
    {"Model4_DigitalInput", 4, 0, kTxDigitalInput, F(0x60, {3}), {"OnDigitalInput 3"}, true},
    {"Model4_DigitalInput_OtherHead", 4, 0, kGetCFG, F(0x60, {3}), {"OnDigitalInput 3"}, false},
    {"Model4_ErrOpCode", 4, 1, kNone, F(0xFF), {"ErrOpCode"}, false},
    {"Model4_ErrOpCode_RetiresRequest", 4, 2, kTxDigitalInput, F(0xFF, {1}), {"ErrOpCode"}, true},
    {"Model4_NoKey", 4, 0, kNone, F(0x80, {0x41}), {Raw(0x80, {0x41})}, false},
    {"Model4_NoReader", 4, 0, kNone, F(0x61, {1}), {Raw(0x61, {1})}, false},
    {"ErrOpCode_OnlyOnModel4", 5, 0, kNone, F(0xFF), {Raw(0xFF)}, false},
    {"Key", 1, 0, kNone, F(0x80, {0x41}), {"OnKey 'A'"}, false},
    {"Key_CodePage", 5, 0, kLinkTest, F(0x80, {0x80}), {"OnKey '\xE2\x82\xAC'"}, false},
    {"Key_OneCharacter", 10, 100, kNone, F(0x80, {0x31, 0x32}), {"OnKey '1'"}, false},
    {"Track", 2, 0, kNone, F(0x81, {0x31, 0x32, 0x80}), {"OnTrack '12\xE2\x82\xAC'"}, false},
    {"Track_Empty", 3, 0, kTxDigitalInput, F(0x81), {"OnTrack ''"}, false},
    {"Track_Model4", 4, 0, kNone, F(0x81, {0x39}), {"OnTrack '9'"}, false},
    {"EnableOptBar", 5, 0, kEnableOptBar, F(0x4A, {1}), {"AnsEnableOptBar 1"}, true},
    {"EnableOptBar_NotMapped", 7, 0, kEnableOptBar, F(0x4A, {0x0D}), {"AnsEnableOptBar 13"}, true},
    {"DisableOptBar", 6, 0, kDisableOptBar, F(0x4C, {0}), {"AnsDisableOptBar 0"}, true},
    {"OptBar_OtherCount", 5, 0, kNone, F(0x4A, {1, 2}), {}, false},
    {"OptBar_NoArgument", 8, 0, kDisableOptBar, F(0x4C), {}, true},
    // The barrier's own report (reaches this parser on Models 5 and 7), with its state map.
    {"Barrier_0D", 5, 0, kNone, F(0x4B, {0x0D}), {"AnsOpticBarrier 0"}, false},
    {"Barrier_ED", 5, 0, kNone, F(0x4B, {0xED}), {"AnsOpticBarrier 224"}, false},
    {"Barrier_Other", 7, 0, kNone, F(0x4B, {0x01}), {"AnsOpticBarrier 1"}, false},
    {"Barrier_RetiresOptBarCommand",
     7,
     0,
     kEnableOptBar,
     F(0x4B, {0xED}),
     {"AnsOpticBarrier 224"},
     true},
    {"Barrier_OtherHead", 5, 0, kLinkTest, F(0x4B, {0x0D}), {"AnsOpticBarrier 0"}, false},
    {"Barrier_OtherCount", 5, 0, kNone, F(0x4B, {0x0D, 0}), {}, false},
    {"Barrier_NotOnModel1", 1, 0, kNone, F(0x4B, {0x0D}), {Raw(0x4B, {0x0D})}, false},
    {"Barrier_NotOnModel4", 4, 0, kNone, F(0x4B, {0x0D}), {Raw(0x4B, {0x0D})}, false},
    {"OptBar_NotOnModel1", 1, 0, kNone, F(0x4A, {1}), {Raw(0x4A, {1})}, false},
};
INSTANTIATE_TEST_SUITE_P(Inputs, Answers, ::testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// 09h is the answer to ApplyConfig and also a report that a later parser (crash information)
// takes: the parameter parser takes it only with one of its commands at the head.
TEST(SharedOpCodes, ParameterParserLetsAnUnmatched09Go) {
  for (int m = 5; m <= 10; ++m) {
    const Byte model = static_cast<Byte>(m);
    for (const Call& head : {kNone, kLinkTest, kGetCFG2}) {
      Terminal t;
      t.Ready(model, static_cast<Byte>(m == 6 ? 1 : 0));
      if (head && head(t.ctl()) != rc::kAccepted) continue;  // GetCFG2 runs on 6 and 10 only
      link::Answer a;
      a.OpC = 0x09;
      const Integer length = t.core().queue.QueueLength;
      EXPECT_FALSE(terminal::ParseConfig(t.core(), a)) << int{model};
      EXPECT_EQ(t.core().queue.QueueLength, length);
      EXPECT_TRUE(t.rec.Take().empty());
    }
    // With a parameter command at the head it takes the frame.
    Terminal t;
    t.Ready(model);
    ASSERT_EQ(t.ctl().SetConfig(1, 1), rc::kAccepted);
    link::Answer a;
    a.OpC = 0x09;
    EXPECT_TRUE(terminal::ParseConfig(t.core(), a));
    EXPECT_EQ(t.rec.Take(), Strings{"AnsFactoryConfig"});
    EXPECT_EQ(t.core().queue.QueueLength, 0);
  }
}

// 4Bh: on the models where another parser stands first this parser never sees it; called on
// its own it still takes the frame and retires an optic-barrier command at the head.
TEST(SharedOpCodes, OpticBarrierParserTakesEvery4B) {
  Terminal t;
  t.Ready(10, 100);
  ASSERT_EQ(t.ctl().DisableOptBar(), rc::kAccepted);
  link::Answer a;
  a.OpC = 0x4B;
  a.NA = 1;
  a.Arg[0] = 0x0D;
  EXPECT_TRUE(terminal::ParseOptBar(t.core(), a));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsOpticBarrier 0"});
  EXPECT_EQ(t.core().queue.QueueLength, 0);
}

// Parsers read an answer of any count without reading beyond the argument array.
TEST(TerminalParsers, LargestCountsStayInTheArray) {
  Terminal t;
  t.Ready(5);
  link::Answer a;
  a.NA = link::kAnswerArgs;
  a.Arg.fill(0x41);
  for (int opc : {0x61, 0x81}) {
    a.OpC = static_cast<Byte>(opc);
    EXPECT_TRUE(terminal::ParseInputs(t.core(), a) || terminal::ParseTrack(t.core(), a));
  }
  Strings e = t.rec.Take();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], "AnsGetStatusReader 65 '" + std::string(829, 'A') + "'");
  EXPECT_EQ(e[1], "OnTrack '" + std::string(830, 'A') + "'");
  a.NA = -3;  // a negative count decodes no arguments
  EXPECT_TRUE(terminal::ParseTrack(t.core(), a));
  EXPECT_EQ(t.rec.Take(), Strings{"OnTrack ''"});
}

}  // namespace
}  // namespace trax
