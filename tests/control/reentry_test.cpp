// A host that calls the control from inside its event handlers and from inside the control's
// waits: ClosePort, a new open, a SetUp method and commands, in the handler of every event of
// the table, in the TCP connect wait and in the wait of the two-part FIM35 transfer. The
// control stays consistent: the queue within 0..20, the receive buffers within their limit, and
// afterwards a link test is still sent and answered.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "control/core.h"
#include "link/answer.h"
#include "link/queue.h"
#include "link/receiver.h"
#include "tests/fingerprint/packets.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;

void ExpectConsistent(Core& c) {
  EXPECT_GE(c.queue.QueueLength, 0);
  EXPECT_LE(c.queue.QueueLength, link::kQueueSlots);
  EXPECT_GE(c.queue.QueueHead, 1);
  EXPECT_LE(c.queue.QueueHead, link::kQueueSlots);
  EXPECT_LE(c.rx.RxBuffer.size() + c.rx.ExtBuffer.size(), link::kMaxBuffered + 1);
}

// One command of every AnswerGroup; the guard of the model decides which are accepted.
const std::vector<std::pair<const char*, std::vector<Value>>>& Commands() {
  static const std::vector<std::pair<const char*, std::vector<Value>>> calls = {
      {"TestNodeLink", {}},
      {"HotReset", {}},
      {"GetFirmwareVersion", {}},
      {"GetFirmwareVersion3", {}},
      {"GetCFG", {}},
      {"SetCFG", {Byte{1}, Byte{2}, Byte{3}, Byte{4}, Byte{5}, Byte{6}}},
      {"GetCFG2", {}},
      {"SetCFG2", {Byte{1}, Byte{2}, Byte{3}, Byte{4}, Byte{5}, Byte{6}}},
      {"FactoryCFG", {}},
      {"ClearDisplay", {}},
      {"WriteDisplay", {String("HELLO")}},
      {"WriteDisplay2", {String("HELLO"), Byte{1}, Byte{1}}},
      {"ActivateBacklight", {Byte{5}}},
      {"SwitchBacklight", {Boolean{true}}},
      {"ActivateDigitalOutput", {Byte{1}, Byte{10}}},
      {"SwitchDigitalOutput", {Byte{1}, Boolean{true}}},
      {"CloseRelay", {Byte{1}, Byte{10}}},
      {"ActivateRelay", {Byte{1}, Byte{10}}},
      {"SwitchRelay", {Byte{1}, Boolean{true}}},
      {"OutputFP", {String(">>"), String("\x01\x02\x03")}},
      {"OutputUART", {Byte{1}, String(">>"), String("AB")}},
      {"TxDigitalInput", {}},
      {"EnableOptBar", {}},
      {"DisableOptBar", {}},
      {"GetStatusReader", {Byte{1}}},
      {"SetConfig", {Byte{1}, Byte{2}}},
      {"GetConfig", {Byte{1}}},
      {"SetConfigNet", {Byte{1}, String("192.168.0.1")}},
      {"GetConfigNet", {Byte{1}}},
      {"FactoryConfig", {}},
      {"ApplyConfig", {}},
      {"LockTerminal", {Boolean{true}}},
      {"SetOfflineMode", {Boolean{true}}},
      {"GetTALogCount", {}},
      {"GetTALog", {Byte{0}, Byte{1}}},
      {"DelAllTALog", {}},
      {"AccessValidation", {Byte{1}}},
      {"GetCrashInfo", {}},
      {"ClearCrashInfo", {}},
      {"UserNum", {}},
      {"UserGet", {Byte{1}}},
      {"UserChk", {String("0123456789")}},
      {"UserAdd", {String("0123456789")}},
      {"UserDel", {String("0123456789")}},
      {"UserDelAll", {}},
      {"SendGCR", {String("0000")}},
      {"SendTrama", {Byte{0x7E}, Integer{2}, ByteArray{0x11, 0x22}}},
  };
  return calls;
}

Byte Call(TRAXIUMctl& ctl, const char* method, std::vector<Value> args = {}) {
  Value r = Invoke(ctl, method, args);
  return std::holds_alternative<Byte>(r) ? std::get<Byte>(r) : Byte{0};
}

// How the terminal makes the control raise an event: a model, optionally a command at the head
// of the queue, then an answer (or a socket notification, or ticks).
struct Trigger {
  Byte model = 1, variant = 0;
  int command = -1;  // index into Commands(), -1 for none
  link::Answer answer;
};

// Finds, for every answer event, one model, command and decoded answer that raise it, by
// trying the operation codes and argument counts that the families use.
const std::map<std::string, Trigger, std::less<>>& Triggers() {
  static const auto found = [] {
    std::map<std::string, Trigger, std::less<>> map;
    Terminal t;
    t.OpenTcp();
    std::string first;
    t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
      if (first.empty()) first = e.name;
    };
    const int kCounts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 20, 24, 32, 64};
    // The answer's arguments repeat those of the command, from the first or from the second
    // (a letter command's letter follows the result).
    std::vector<Byte> echo;
    std::size_t shift = 0;
    auto attempt = [&](Byte model, Byte variant, int command, Byte opc, Integer na) {
      t.SelectModel(model, variant);
      if (command >= 0) {
        const auto& [name, args] = Commands()[static_cast<std::size_t>(command)];
        if (Call(t.ctl(), name, args) != 0) return;
      }
      link::Answer a;
      a.OpC = opc;
      a.NA = na;
      for (int i = 0; i < na; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (command < 0 || k >= echo.size() + shift)
          a.Arg[k] = static_cast<Byte>(i + 1);
        else
          a.Arg[k] = k < shift ? Byte{0} : echo[k - shift];
      }
      first.clear();
      t.core().DispatchDecoded(a);
      if (!first.empty() && first != "AnsSendTrama" && !map.count(first))
        map[first] = Trigger{model, variant, command, a};
    };
    // Models whose chains and guards together hold every parser and command.
    const std::pair<Byte, Byte> kModels[] = {{1, 0}, {4, 0}, {6, 0}, {6, 1}, {10, 0}};
    for (auto [model, variant] : kModels) {
      for (int opc = 0; opc < 256; ++opc)
        for (int na : kCounts)
          attempt(model, variant, -1, static_cast<Byte>(opc), static_cast<Integer>(na));
      for (int cmd = 0; cmd < static_cast<int>(Commands().size()); ++cmd) {
        t.SelectModel(model, variant);
        t.Sent();
        if (Call(t.ctl(), Commands()[static_cast<std::size_t>(cmd)].first,
                 Commands()[static_cast<std::size_t>(cmd)].second) != 0)
          continue;
        std::vector<std::string> sent = t.Sent();
        if (sent.empty() || sent.back().size() < 3) continue;
        const Byte sentOpc = static_cast<Byte>(std::stoi(sent.back().substr(1, 2), nullptr, 16));
        echo.clear();
        const std::string& f = sent.back();
        const int na = static_cast<std::int16_t>(std::stoi(f.substr(3, 4), nullptr, 16));
        for (int i = 0; i < std::min(na, 4); ++i)
          echo.push_back(static_cast<Byte>(
              std::stoi(f.substr(7 + 2 * static_cast<std::size_t>(i), 2), nullptr, 16)));
        for (Byte opc : {sentOpc, Byte(sentOpc + 1), Byte{0xA1}, Byte{0xFE}, Byte{0x50}, Byte{0x51},
                         Byte{0x82}, Byte{0x83}, Byte{0xBD}})
          for (int na : kCounts)
            for (shift = 0; shift < 2; ++shift)
              attempt(model, variant, cmd, opc, static_cast<Integer>(na));
      }
    }
    // A log record: fixed bytes that no search finds.
    Trigger record;
    record.model = 10;
    record.answer.OpC = 0x8E;
    record.answer.NA = 36;
    for (auto [index, value] : {std::pair{1, 0x00}, {2, 0x01}, {3, 0x00}, {4, 0x1C}, {9, 0x02}})
      record.answer.Arg[static_cast<std::size_t>(index - 1)] = static_cast<Byte>(value);
    map.emplace("AnsGetTALog2", record);
    // AnsSendTrama: any answer that no family takes.
    Trigger raw;
    raw.answer.OpC = 0x7E;
    map["AnsSendTrama"] = raw;
    return map;
  }();
  return found;
}

// What a handler does, inside the event.
struct Reentry {
  const char* name;
  std::function<void(Terminal&, Byte model)> act;
};

void QueueAll(Terminal& t) {
  for (const auto& [name, args] : Commands()) Call(t.ctl(), name, args);
}

const Reentry kReentries[] = {
    {"Commands", [](Terminal& t, Byte) { QueueAll(t); }},
    {"ClosePort",
     [](Terminal& t, Byte) {
       t.ctl().ClosePort();
       Call(t.ctl(), "TestNodeLink");
     }},
    {"SetUp", [](Terminal& t, Byte model) { t.ctl().SetUpLintaro(model); }},
    {"CloseOpenSetUpAndCommands",
     [](Terminal& t, Byte model) {
       t.ctl().ClosePort();
       EXPECT_EQ(t.ctl().SetUpORVANT(), rc::kNoLink);
       t.OpenUdp();
       t.ctl().SetUpLintaro(model);
       QueueAll(t);
       t.ctl().ClosePort();
       t.OpenTcp();
     }},
};

// Raises the event by the trigger; the handler of that event re-enters the control once.
void RaiseWithReentry(Terminal& t, const std::string& event, const Trigger& trig, const Reentry& re,
                      bool& raised) {
  t.SelectModel(trig.model, trig.variant);
  if (trig.command >= 0) {
    const auto& [name, args] = Commands()[static_cast<std::size_t>(trig.command)];
    ASSERT_EQ(Call(t.ctl(), name, args), 0) << name;
  }
  t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
    if (raised || e.name != event) return;
    raised = true;
    re.act(t, trig.model);
    ExpectConsistent(t.core());
  };
  if (event == "TCPClose") {
    t.wire().listener->OnSocketClose();
  } else if (event == "TCPError") {
    t.wire().listener->OnSocketError(10053, "connection aborted");
  } else if (event == "NodeTimeOut") {
    Call(t.ctl(), "TestNodeLink");
    t.Tick(link::kQueueSlots * 30);
  } else {
    link::Answer a = trig.answer;
    t.core().DispatchDecoded(a);
  }
  t.rec.onEvent = nullptr;
}

// Afterwards: a silence, a fresh link and model, and a link test that is answered.
void ExpectStillWorks(Terminal& t) {
  ExpectConsistent(t.core());
  t.Tick(link::kInterCharTicks);
  if (t.core().PortType == 0) t.OpenTcp();
  t.SelectModel(1);
  t.Sent();
  t.rec.Take();
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  EXPECT_EQ(t.Sent().size(), 1u);
  t.Receive(Terminal::Frame(0x00));
  EXPECT_EQ(t.rec.Take(), std::vector<std::string>{"AnsTestNodeLink"});
  EXPECT_EQ(t.core().queue.QueueLength, 0);
}

TEST(Reentry, FromInsideTheHandlerOfEveryEvent) {
  const auto& triggers = Triggers();
  std::set<std::string> special = {"TCPClose", "TCPError", "NodeTimeOut"};
  for (const EventInfo& e : EventTable()) {
    const std::string name(e.name);
    if (name == "FrameDelay") continue;  // never raised
    const bool isSpecial = special.count(name) > 0;
    auto it = triggers.find(name);
    if (!isSpecial && it == triggers.end()) {
      ADD_FAILURE() << "no terminal answer found that raises " << name;
      continue;
    }
    for (const Reentry& re : kReentries) {
      SCOPED_TRACE(name + " / " + re.name);
      Terminal t;
      t.OpenTcp();
      bool raised = false;
      RaiseWithReentry(t, name, isSpecial ? Trigger{} : it->second, re, raised);
      EXPECT_TRUE(raised);
      ExpectStillWorks(t);
    }
  }
}

// Inside the TCP connect wait of OpenPortRem: the host's loop runs these.
struct WaitCase {
  const char* name;
  std::function<void(Terminal&)> act;
  Byte result;  // of the OpenPortRem whose wait it is
};

const WaitCase kConnectWaitCases[] = {
    {"CommandsAndSetUpWithoutALink",
     [](Terminal& t) {
       QueueAll(t);
       EXPECT_EQ(t.ctl().SetUpLintaro(5), rc::kNoLink);
       t.wire().listener->OnSocketConnect();
     },
     rc::kAccepted},
    {"ClosePort", [](Terminal& t) { t.ctl().ClosePort(); }, rc::kNotConnected},
    {"ANestedOpen",
     [](Terminal& t) {
       EXPECT_EQ(t.ctl().OpenPortRem("127.0.0.1"), rc::kNoLink);
       t.wire().listener->OnSocketConnect();
     },
     rc::kAccepted},
    {"ClosePortOpenUdpAndSetUp",
     [](Terminal& t) {
       t.ctl().ClosePort();
       t.ctl().OpenPortUDP("127.0.0.1");
       t.ctl().SetUpLintaro(5);
       QueueAll(t);
     },
     rc::kNotConnected},
    {"ConnectedThenClosed",
     [](Terminal& t) {
       t.wire().listener->OnSocketConnect();
       t.wire().listener->OnSocketClose();
       t.ctl().ClosePort();
     },
     rc::kNotConnected},
};

TEST(Reentry, FromInsideTheConnectWait) {
  for (const WaitCase& w : kConnectWaitCases) {
    SCOPED_TRACE(w.name);
    Terminal t;
    t.SelectModel(5);
    int waits = 0;
    t.wire().onWaitOne = [&] {
      if (waits++ == 0)
        w.act(t);
      else
        t.Tick();
    };
    EXPECT_EQ(t.ctl().OpenPortRem("127.0.0.1"), w.result);
    t.wire().onWaitOne = nullptr;
    EXPECT_LT(waits, 100);
    ExpectConsistent(t.core());
    t.ctl().ClosePort();
    ExpectStillWorks(t);
  }
}

// Inside the wait between the two parts of a long FIM35 transfer.
const WaitCase kTransferWaitCases[] = {
    {"ClosePort", [](Terminal& t) { t.ctl().ClosePort(); }, rc::kRunTimeError},
    {"SetUp", [](Terminal& t) { t.ctl().SetUpLintaro(5); }, rc::kRunTimeError},
    {"CloseOpenAndSetUp",
     [](Terminal& t) {
       t.ctl().ClosePort();
       t.OpenTcp();
       t.ctl().SetUpLintaro(5);
     },
     rc::kRunTimeError},
    {"CommandsThenTheModulesAnswer",
     [](Terminal& t) {
       QueueAll(t);
       t.Receive(Terminal::Frame(0x50));
       std::string packet = testing::fp::Fim{0x35}.Packet();
       t.Receive(Terminal::Frame(0x82, std::vector<Byte>(packet.begin(), packet.end())));
     },
     rc::kQueueFull},  // the answer came, but the commands fill the queue for the second part
    {"AnotherTwoPartTransfer",
     [](Terminal& t) {
       EXPECT_EQ(t.ctl().OutputFP("FIM35", testing::fp::HexDigits(1700, 5)), rc::kRunTimeError);
     },
     rc::kRunTimeError},
};

TEST(Reentry, FromInsideTheTwoPartTransferWait) {
  for (const WaitCase& w : kTransferWaitCases) {
    SCOPED_TRACE(w.name);
    Terminal t;
    t.Ready(5);
    int waits = 0;
    t.wire().onWaitOne = [&] {
      if (waits++ == 0)
        w.act(t);
      else
        t.Tick();
    };
    EXPECT_EQ(t.ctl().OutputFP("FIM35", testing::fp::HexDigits(1700, 3)), w.result);
    t.wire().onWaitOne = nullptr;
    EXPECT_LT(waits, 1000);
    ExpectConsistent(t.core());
    ExpectStillWorks(t);
  }
}

}  // namespace
}  // namespace trax
