// The command guard of every configuration, parameter, output and input method on all ten
// models and the variants that decide, and the full queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;

struct GuardCase {
  const char* method;
  std::function<Byte(TRAXIUMctl&)> call;  // valid arguments on every model
  std::vector<int> models;                // accepted whatever the variant
  std::vector<std::pair<int, int>> only;  // accepted with this variant only
  // A model in the first list is accepted without looking at the variant; otherwise the exact pair
  // must be listed. For EnableOptBar, Model 8 passes with variant 0 through the pair {8, 0} and
  // fails with variant 1.
  bool Accepts(int model, int variant) const {
    if (std::find(models.begin(), models.end(), model) != models.end()) return true;
    return std::find(only.begin(), only.end(), std::pair{model, variant}) != only.end();
  }
};

// These lists must stay above kCases: objects in one source file are initialised in order of
// definition, and the rows copy them.
const std::vector<int> kAll{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const std::vector<int> kParams{5, 6, 7, 8, 9, 10};
const std::vector<int> kDisplay{1, 5, 7, 9, 10};
const std::vector<int> kBacklight{5, 7, 9, 10};

// Each row needs at least one entry in its models list, because the full-queue test takes the last
// one. Model 6 splits by variant: SetCFG2 and GetCFG2 need variant 1, the OptBar calls and
// GetStatusReader need variant 0. EnableOptBar and DisableOptBar differ on Model 8, where
// disabling is accepted with every variant tried but enabling only with 0.
const GuardCase kCases[] = {
    {"SetCFG", [](TRAXIUMctl& c) { return c.SetCFG(1, 2, 3, 4, 5, 6); }, kAll, {}},
    {"GetCFG", [](TRAXIUMctl& c) { return c.GetCFG(); }, kAll, {}},
    {"SetCFG2", [](TRAXIUMctl& c) { return c.SetCFG2(1, 2, 3, 4, 5, 6); }, {2, 3, 4, 10}, {{6, 1}}},
    {"GetCFG2", [](TRAXIUMctl& c) { return c.GetCFG2(); }, {2, 3, 4, 10}, {{6, 1}}},
    {"FactoryCFG", [](TRAXIUMctl& c) { return c.FactoryCFG(); }, {2, 3, 5, 6, 7, 8, 9, 10}, {}},
    {"SetConfig", [](TRAXIUMctl& c) { return c.SetConfig(1, 2); }, kParams, {}},
    {"GetConfig", [](TRAXIUMctl& c) { return c.GetConfig(1); }, kParams, {}},
    {"SetConfigNet", [](TRAXIUMctl& c) { return c.SetConfigNet(8, "7"); }, kParams, {}},
    {"GetConfigNet", [](TRAXIUMctl& c) { return c.GetConfigNet(1); }, kParams, {}},
    {"FactoryConfig", [](TRAXIUMctl& c) { return c.FactoryConfig(); }, kParams, {}},
    {"ApplyConfig", [](TRAXIUMctl& c) { return c.ApplyConfig(); }, kParams, {}},
    {"ActivateDigitalOutput",
     [](TRAXIUMctl& c) { return c.ActivateDigitalOutput(0, 5); },
     kAll,
     {}},
    {"SwitchDigitalOutput", [](TRAXIUMctl& c) { return c.SwitchDigitalOutput(0, true); }, kAll, {}},
    {"CloseRelay", [](TRAXIUMctl& c) { return c.CloseRelay(0, 5); }, kAll, {}},
    {"ActivateRelay", [](TRAXIUMctl& c) { return c.ActivateRelay(0, 5); }, kAll, {}},
    {"SwitchRelay", [](TRAXIUMctl& c) { return c.SwitchRelay(0, false); }, kAll, {}},
    {"ClearDisplay", [](TRAXIUMctl& c) { return c.ClearDisplay(); }, kDisplay, {}},
    {"WriteDisplay", [](TRAXIUMctl& c) { return c.WriteDisplay("Hi"); }, kDisplay, {}},
    {"WriteDisplay2", [](TRAXIUMctl& c) { return c.WriteDisplay2("Hi", 1, 2); }, kDisplay, {}},
    {"ActivateBacklight", [](TRAXIUMctl& c) { return c.ActivateBacklight(9); }, kBacklight, {}},
    {"SwitchBacklight", [](TRAXIUMctl& c) { return c.SwitchBacklight(true); }, kBacklight, {}},
    {"TxDigitalInput", [](TRAXIUMctl& c) { return c.TxDigitalInput(); }, kAll, {}},
    {"EnableOptBar",
     [](TRAXIUMctl& c) { return c.EnableOptBar(); },
     {2, 3, 5, 7, 9, 10},
     {{6, 0}, {8, 0}}},
    {"DisableOptBar",
     [](TRAXIUMctl& c) { return c.DisableOptBar(); },
     {2, 3, 5, 7, 8, 9, 10},
     {{6, 0}}},
    {"GetStatusReader",
     [](TRAXIUMctl& c) { return c.GetStatusReader(1); },
     {5, 7, 8, 9, 10},
     {{6, 0}}},
};

class Guards : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guards, LinkThenModelThenModelList) {
  const GuardCase& k = GetParam();
  Terminal t;
  // The order of the first two calls shows which check wins. With neither link nor model the
  // answer is kNoLink, and only an open link brings out kNoModel.
  EXPECT_EQ(k.call(t.ctl()), rc::kNoLink);
  t.OpenTcp();
  EXPECT_EQ(k.call(t.ctl()), rc::kNoModel);
  EXPECT_TRUE(t.Sent().empty());
  for (int model = 1; model <= 10; ++model) {
    // 0 and 1 are the variants named in the pairs; 2 and 100 show that a plain models entry really
    // ignores the variant and that a pair admits no other.
    for (int variant : {0, 1, 2, 100}) {
      // No answer ever arrives here, yet the counts below are 0 or 1 in every round. The test
      // therefore relies on SelectModel leaving an empty queue and no unread frames from the round
      // before.
      t.SelectModel(static_cast<Byte>(model), static_cast<Byte>(variant));
      const bool accepted = k.Accepts(model, variant);
      EXPECT_EQ(k.call(t.ctl()), accepted ? rc::kAccepted : rc::kNotServed)
          << "Model " << model << " variant " << variant;
      // A refused command must leave no trace, neither in the queue nor on the wire.
      EXPECT_EQ(t.core().queue.QueueLength, accepted ? 1 : 0);
      EXPECT_EQ(t.Sent().size(), accepted ? 1u : 0u);
    }
  }
  EXPECT_TRUE(t.rec.Take().empty());
}

TEST_P(Guards, FullQueueQueuesNothing) {
  const GuardCase& k = GetParam();
  Terminal t;
  // The last listed model accepts the call whatever the variant, so the guard passes and
  // kQueueFull cannot be hidden by kNotServed. It is Model 10 in all present rows.
  t.Ready(static_cast<Byte>(k.models.back()));
  // Nothing answers these link tests, so they stay queued until all slots are taken.
  for (int i = 0; i < link::kQueueSlots; ++i) ASSERT_EQ(t.ctl().TestNodeLink(), rc::kAccepted);
  // Discards the frames sent while filling, so the check for an empty list below concerns only the
  // refused call.
  t.Sent();
  EXPECT_EQ(k.call(t.ctl()), rc::kQueueFull);
  EXPECT_EQ(t.core().queue.QueueLength, link::kQueueSlots);
  EXPECT_TRUE(t.Sent().empty());
}

// Both tests run for each row, with the method name as suffix; a method listed twice would give a
// duplicate test name.
INSTANTIATE_TEST_SUITE_P(Terminal, Guards, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.method); });

// The method table carries these rows, so the component surface and traxctl call them by name.
TEST(TerminalSurface, EveryMethodIsInTheTableWithItsParameters) {
  struct Row {
    const char* name;
    std::vector<std::string> params;
  } rows[] = {
      {"SetCFG", {"Cfg0", "Cfg1", "Cfg2", "Cfg3", "Cfg4", "Cfg5"}},
      {"SetConfigNet", {"Param", "ValPar"}},
      {"FactoryConfig", {"SelCfg"}},
      {"WriteDisplay2", {"Text", "TLight", "TBeep"}},
      {"SwitchBacklight", {"Mode"}},
      {"GetStatusReader", {"NumReader"}},
  };
  // Names and order of the parameters are both compared. The two ASSERTs come first because the
  // pointer is then dereferenced and the parameter array is indexed up to the expected size.
  for (const Row& r : rows) {
    const MethodInfo* m = FindMethod(r.name);
    ASSERT_NE(m, nullptr) << r.name;
    ASSERT_EQ(m->paramCount, r.params.size()) << r.name;
    for (std::size_t i = 0; i < r.params.size(); ++i) EXPECT_EQ(m->params[i].name, r.params[i]);
  }
  // Ties the two tables together: a guard row whose method cannot be found by name fails here.
  for (const GuardCase& k : kCases) EXPECT_NE(FindMethod(k.method), nullptr) << k.method;

  // An optional SelCfg of 0 is left out of the frame.
  Terminal t;
  t.Ready(5);
  // With an empty argument list Invoke has to supply SelCfg itself. The frame must equal that of a
  // direct FactoryConfig() call: opcode 0x08 and no argument bytes.
  std::vector<Value> args;
  EXPECT_EQ(std::get<Byte>(Invoke(t.ctl(), "FactoryConfig", args)), rc::kAccepted);
  EXPECT_EQ(t.Sent(), std::vector<std::string>{Terminal::Frame(0x08)});
}

}  // namespace
}  // namespace trax
