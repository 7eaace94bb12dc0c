// traxsim, the simulated terminal, as a black box: driven by traxctl on TCP, UDP and a
// pseudo-terminal, a session per model, faults injected, and raw frames on a socket where the
// bytes matter. Every wait is bounded.
#ifdef TRAXSIM_PATH

#include <array>
#include <set>

#include "tests/tools/traxctl_harness.h"

namespace {

using namespace traxctl_test;

// One traxsim process: standard input for its control commands, standard output for what
// the terminal shows (the first line names the link), standard error for its frame log.
class Traxsim {
 public:
  explicit Traxsim(std::vector<std::string> options) {
    Child c = Spawn(TRAXSIM_PATH, options);
    pid_ = c.pid;
    in_ = std::move(c.in);
    out_ = std::move(c.out);
    err_ = std::move(c.err);
    if (pid_ < 0) return;
    ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
    link_ = ReadLine(3s).value_or("");
    EXPECT_FALSE(link_.empty()) << "traxsim named no link";
  }

  ~Traxsim() {
    if (pid_ < 0) return;
    Command("quit");
    auto deadline = Clock::now() + 2s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      DrainLog();
      std::this_thread::sleep_for(10ms);
    }
  }

  Traxsim(const Traxsim&) = delete;
  Traxsim& operator=(const Traxsim&) = delete;

  const std::string& link() const { return link_; }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(link_.substr(link_.rfind(':') + 1)));
  }

  void Command(const std::string& line) {
    std::string all = line + "\n";
    if (in_) (void)!::write(in_.get(), all.data(), all.size());
  }

  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 2s) {
    return lines_.Next(out_.get(), timeout, [this] { DrainLog(); });
  }

  // The next output line that starts with prefix.
  std::optional<std::string> Shown(const std::string& prefix,
                                   std::chrono::milliseconds timeout = 2s) {
    auto deadline = Clock::now() + timeout;
    while (auto line = ReadLine(std::chrono::milliseconds(RemainingMs(deadline))))
      if (line->rfind(prefix, 0) == 0) return line;
    return std::nullopt;
  }

  // The frame log so far (read without blocking, so that a full pipe never stops traxsim).
  const std::string& Log() {
    DrainLog();
    return log_;
  }

 private:
  void DrainLog() {
    char chunk[4096];
    ssize_t n;
    while (err_ && (n = ::read(err_.get(), chunk, sizeof chunk)) > 0)
      log_.append(chunk, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  Fd in_, out_, err_;
  LineReader lines_;
  std::string log_, link_;
};

std::uint16_t FreePort(int type) {
  std::uint16_t port = 0;
  Fd fd = BindLoopback(type, port);
  return port;
}

// Calls a method that must be accepted and returns the event that answers it; the event may
// come before the line that answers the call.
std::optional<Json> CallThenEvent(Traxctl& t, const std::string& method, Json args,
                                  const std::string& event, std::chrono::milliseconds timeout = 2s,
                                  std::vector<Json>* others = nullptr) {
  auto r = t.Call(method, std::move(args));
  EXPECT_EQ(r.answer.value("result", -1), 0) << r.answer.dump();
  for (const Json& j : r.before) {
    if (j.value("event", "") == event) return j;
    if (others) others->push_back(j);
  }
  return t.WaitEvent(event, timeout, others);
}

// A traxctl session opened on the link of a traxsim and set up for its model; short retry
// settings so that a missing answer ends soon in NodeTimeOut.
struct Road {
  enum Kind { kTcp, kUdp, kPty };

  // ctlOptions: further options of traxctl (--trace).
  Road(Kind kind, int model, int variant, std::vector<std::string> faults = {},
       std::vector<std::string> ctlOptions = {})
      : sim(SimOptions(kind, model, variant, faults)), ctl(CtlOptions(kind, ctlOptions)) {
    // Model 8 is chosen by SetUpDravon without a link; its hot reset waits in the queue.
    if (model == 8) {
      EXPECT_EQ(ctl.Call("SetUpDravon", Json::array({0})).answer["result"], 1);
    }
    Json open;
    if (kind == kTcp) {
      open = ctl.Call("OpenPortTCP", Json::array({"127.0.0.1", sim.port()})).answer;
    } else if (kind == kUdp) {
      open = ctl.Call("OpenPortUDP", Json::array({"127.0.0.1", sim.port(), ctlUdpPort})).answer;
    } else {
      open = ctl.Call("OpenPortCom", Json::array({1, "19200,n,8,1"})).answer;
    }
    EXPECT_EQ(open["result"], 0) << open.dump() << sim.Log();
    EXPECT_EQ(ctl.Call("SetConfigOCX", Json::array({"PAR_RETRY_TOUT", 3})).answer["result"], 0);
    EXPECT_EQ(ctl.Call("SetConfigOCX", Json::array({"PAR_RETRY_NUM", 2})).answer["result"], 0);
    if (model == 8) {
      EXPECT_TRUE(CallThenEvent(ctl, "HotReset", Json::array(), "AnsHotReset", 3s)) << sim.Log();
      return;
    }
    auto [method, arg] = SetUp(model, variant);
    auto r = ctl.Call(method, arg.is_null() ? Json::array() : Json::array({arg}));
    EXPECT_EQ(r.answer["result"], 0) << r.answer.dump();
    if (!Seen(r.before, "AnsHotReset")) {
      // With faults injected every attempt of the hot reset may lose its answer.
      std::vector<Json> lines;
      bool reset = ctl.WaitEvent("AnsHotReset", 3s, &lines).has_value();
      EXPECT_TRUE(reset || (!faults.empty() && Seen(lines, "NodeTimeOut"))) << sim.Log();
    }
  }

  static bool Seen(const std::vector<Json>& lines, const std::string& event) {
    for (const Json& j : lines)
      if (j.value("event", "") == event) return true;
    return false;
  }

  static std::pair<std::string, Json> SetUp(int model, int variant) {
    switch (model) {
      case 1:
        return {"SetUpORVANT", nullptr};
      case 2:
        return {"SetUpPELN", nullptr};
      case 3:
        return {"SetUpPELNV2", nullptr};
      case 4:
        return {"SetUpLintaro", variant};
      case 5:
        return {"SetUpORVANT2", variant};
      case 6:
        return {"SetUpPELN2", variant};
      case 7:
        return {"SetUpDravon", 0};
      case 9:
        return {"SetUpOrvantPlus", 0};
      default:
        return {"SetUpOrvantPlus", 100};
    }
  }

  std::vector<std::string> SimOptions(Kind kind, int model, int variant,
                                      const std::vector<std::string>& faults) {
    std::vector<std::string> o{"--model", std::to_string(model), "--variant",
                               std::to_string(variant)};
    if (kind == kTcp) {
      o.insert(o.end(), {"--tcp", "0"});
    } else if (kind == kUdp) {
      std::uint16_t simPort = FreePort(SOCK_DGRAM);
      ctlUdpPort = FreePort(SOCK_DGRAM);
      while (ctlUdpPort == simPort) ctlUdpPort = FreePort(SOCK_DGRAM);
      o.insert(o.end(), {"--udp", std::to_string(simPort) + ":" + std::to_string(ctlUdpPort)});
    } else {
      o.push_back("--pty");
    }
    o.insert(o.end(), faults.begin(), faults.end());
    return o;
  }

  std::vector<std::string> CtlOptions(Kind kind, std::vector<std::string> more) {
    std::vector<std::string> o{"--json"};
    if (kind == kPty) o.insert(o.end(), {"--serial-device", "1=" + sim.link()});
    o.insert(o.end(), more.begin(), more.end());
    return o;
  }

  // Calls a method that the model accepts and waits for its event; returns the call's
  // result (3 when the model does not accept it: then nothing is awaited).
  int CallFor(const std::string& method, const Json& args, const std::string& event,
              std::chrono::milliseconds timeout = 2s) {
    auto r = ctl.Call(method, args);
    int result = r.answer.value("result", -1);
    if (result != 0 || event.empty()) return result;
    if (Seen(r.before, event)) return result;
    std::vector<Json> others;
    auto e = ctl.WaitEvent(event, timeout, &others);
    EXPECT_TRUE(e) << method << ": no " << event << " (model " << model_ << ")\n" << sim.Log();
    for (const Json& j : others)
      EXPECT_NE(j.value("event", ""), "NodeTimeOut") << method << " before " << event;
    return result;
  }

  std::uint16_t ctlUdpPort = 0;
  Traxsim sim;
  Traxctl ctl;
  int model_ = 0;
};

// ---------------------------------------------------------------------- every family, every link

class TraxsimLinks : public ::testing::TestWithParam<Road::Kind> {};

TEST_P(TraxsimLinks, EveryFamilyEndToEnd) {
  Road road(GetParam(), 10, 100);
  Traxctl& t = road.ctl;
  // Terminal control.
  road.CallFor("GetFirmwareVersion", Json::array(), "AnsGetFirmwareVersion");
  road.CallFor("SetConfigNet", Json::array({13, "Front door"}), "AnsSetConfigNet");
  std::vector<Json> before;
  auto net = CallThenEvent(t, "GetConfigNet", Json::array({13}), "AnsGetConfigNet");
  ASSERT_TRUE(net);
  EXPECT_EQ((*net)["args"][1], "Front door" + std::string(30, ' '));
  road.CallFor("WriteDisplay", Json::array({"Café €5"}), "AnsWriteDisplay");
  EXPECT_EQ(road.sim.Shown("display:"), "display: |Café €5" + std::string(33, ' ') + "|");
  // Records.
  road.CallFor("UserAdd", Json::array({"00000012AB"}), "AnsUserAdd");
  auto user = CallThenEvent(t, "UserGet", Json::array({0}), "AnsUserGet");
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)["args"], Json::parse(R"([0, 1, "00000012AB"])"));
  auto count = CallThenEvent(t, "GetTALogCount", Json::array(), "AnsGetTALogCount");
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)["args"], Json::parse("[0, 0, 3]"));
  road.CallFor("GetCrashInfo", Json::array(), "AnsGetCrashInfo");
  // Fingerprint module and UART.
  auto fp = CallThenEvent(t, "OutputFP", Json::array({"05", ""}), "AnsInputFP");
  ASSERT_TRUE(fp);
  EXPECT_EQ((*fp)["args"], Json::parse(R"(["05", "00;00000000"])"));
  auto uart = CallThenEvent(t, "OutputUART", Json::array({3, "FIM01", ""}), "AnsInputUART");
  ASSERT_TRUE(uart);
  EXPECT_EQ((*uart)["args"], Json::parse(R"([3, "FIM01", "00000000;0000000000000000"])"));
  // Reports on demand.
  const std::vector<std::pair<std::string, std::string>> reports{
      {"key 7", R"({"event": "OnKey", "args": ["7"]})"},
      {"track ;1234=5678?", R"({"event": "OnTrack", "args": [";1234=5678?"]})"},
      {"input 3", R"({"event": "OnDigitalInput", "args": [3]})"},
      {"idreq 12AB", R"({"event": "IdentificationRequest", "args": ["12AB"]})"},
      {"idreq2 1234", R"({"event": "IdentificationRequestV2", "args": ["00000000000000001234"]})"},
      {"autoid 0 12345678", R"({"event": "AnsAutonomousIdentify", "args": [0, "5678"]})"},
      {"autoid 3", R"({"event": "AnsAutonomousIdentify", "args": [227, ""]})"},
      {"autoid2 0 5 1234", R"({"event": "AnsAutonomousIdentifyV2",
                               "args": [0, 5, "00000000000000001234"]})"},
      {"autoid2 2", R"({"event": "AnsAutonomousIdentifyV2", "args": [226, 255, ""]})"},
      {"barrier ED", R"({"event": "AnsOpticBarrier", "args": [224]})"},
      {"crash", R"({"event": "OnCrashInfo",
                    "args": ["0102030405060708090A0B0C0D0E0F1011121314"]})"},
      {"relay 1 1", R"({"event": "OnStatusRelay", "args": [1, 1]})"},
      {"output 2 0", R"({"event": "OnStatusDigitalOutput", "args": [2, 0]})"},
  };
  for (const auto& [command, expected] : reports) {
    Json want = Json::parse(expected);
    road.sim.Command(command);
    auto e = t.WaitEvent(want["event"]);
    ASSERT_TRUE(e) << command << "\n" << road.sim.Log();
    EXPECT_EQ((*e)["args"], want["args"]) << command;
  }
}

std::string LinkName(const ::testing::TestParamInfo<Road::Kind>& info) {
  const char* names[] = {"Tcp", "Udp", "Pty"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Link, TraxsimLinks, ::testing::Values(Road::kTcp, Road::kUdp, Road::kPty),
                         LinkName);

// The module answers each instruction with a packet of the shape the control translates back
// into the instruction's name (a wrong length or sum would come out raw as ">>").
TEST(TraxsimModule, AnswersTranslateToTheirInstruction) {
  Road road(Road::kTcp, 10, 100);
  const std::vector<std::pair<std::string, std::string>> rows{
      {"05", ""},
      {"10", "01"},
      {"16", ""},
      {"24", "22122026120000"},
      {"40", "01"},
      {"41", ""},
      {"42", ""},
      {"44", ""},
      {"45", ""},
      {"55", "0001"},
      {"70", ""},
      {"72", "0001"},
      {"73", "0002"},
      {"74", ""},
      {"75", ""},
      {"77", ""},
      {"80", ""},
      {"81", "0001"},
      {"82", ""},
      {"FIM01", ""},
      {"FIM12", ""},
      {"FIM16", ""},
      {"FIM23", "00000001"},
      {"FIM30", ""},
      {"FIM66", ""},
      {"FIM68", ""},
  };
  for (const auto& [ins, data] : rows) {
    auto e = CallThenEvent(road.ctl, "OutputFP", Json::array({ins, data}), "AnsInputFP");
    ASSERT_TRUE(e) << ins << "\n" << road.sim.Log();
    EXPECT_EQ((*e)["args"][0], ins) << (*e).dump();
    const std::string d = (*e)["args"][1];  // status 0: the prefix of a short or FIM answer
    EXPECT_TRUE(d.rfind("00;", 0) == 0 || d.rfind("00000000;", 0) == 0) << ins << ": " << d;
  }
}

// A --script runs its lines first, waits included; the same lines then come on standard input.
TEST(TraxsimScript, ScriptLinesThenStandardInput) {
  char path[] = "/tmp/traxsim-script-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string script = "# a comment\nwait 400\nkey 9\n";
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(fd);
  Traxsim sim({"--model", "2", "--tcp", "0", "--script", path});
  Traxctl ctl;
  EXPECT_EQ(ctl.Call("OpenPortTCP", Json::array({"127.0.0.1", sim.port()})).answer["result"], 0);
  EXPECT_EQ(ctl.Call("SetUpPELN").answer["result"], 0);
  auto key = ctl.WaitEvent("OnKey");  // sent by the script once its wait is over
  ASSERT_TRUE(key) << sim.Log();
  EXPECT_EQ((*key)["args"], Json::parse(R"(["9"])"));
  sim.Command("idreq 0042");
  auto id = ctl.WaitEvent("IdentificationRequest");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)["args"], Json::parse(R"(["0042"])"));
  ::unlink(path);
}

// ---------------------------------------------------------------------- a session per model

struct Row {
  const char* method;
  const char* args;   // JSON array
  const char* event;  // the event that answers it; "" for a silent acknowledgement
};

// Every command method with arguments that every model that accepts it takes.
const Row kRows[] = {
    {"TestNodeLink", "[]", "AnsTestNodeLink"},
    {"HotReset", "[]", "AnsHotReset"},
    {"GetFirmwareVersion", "[]", "AnsGetFirmwareVersion"},
    {"GetFirmwareVersion3", "[]", "AnsGetFirmwareVersion3"},
    {"SetCFG", "[1, 2, 3, 4, 5, 6]", "AnsSetCFG"},
    {"GetCFG", "[]", "AnsGetCFG"},
    {"SetCFG2", "[1, 2, 3, 4, 5, 6]", "AnsSetCFG2"},
    {"GetCFG2", "[]", "AnsGetCFG2"},
    {"FactoryCFG", "[]", "AnsFactoryCFG"},
    {"SetConfig", "[5, 7]", "AnsSetConfig"},
    {"GetConfig", "[5]", "AnsGetConfig"},
    {"SetConfigNet", R"([1, "10.0.0.5"])", "AnsSetConfigNet"},
    {"GetConfigNet", "[7]", "AnsGetConfigNet"},
    {"FactoryConfig", "[]", "AnsFactoryConfig"},
    {"ApplyConfig", "[]", "AnsFactoryConfig"},
    {"ActivateRelay", "[0, 5]", "AnsActivateRelay"},
    {"CloseRelay", "[0, 5]", "AnsActivateRelay"},
    {"SwitchRelay", "[0, true]", "AnsSwitchRelay"},
    {"ActivateDigitalOutput", "[1, 5]", "AnsActivateDigitalOutput"},
    {"SwitchDigitalOutput", "[1, false]", "AnsSwitchDigitalOutput"},
    {"ClearDisplay", "[]", "AnsClearDisplay"},
    {"WriteDisplay", R"(["Hello"])", "AnsWriteDisplay"},
    {"WriteDisplay2", R"(["Hi", 5, 2])", "AnsWriteDisplay2"},
    {"ActivateBacklight", "[5]", "AnsActivateBacklight"},
    {"SwitchBacklight", "[true]", "AnsSwitchBacklight"},
    {"TxDigitalInput", "[]", "OnDigitalInput"},
    {"GetStatusReader", "[1]", "AnsGetStatusReader"},
    {"EnableOptBar", "[]", "AnsEnableOptBar"},
    {"DisableOptBar", "[]", "AnsDisableOptBar"},
    {"OutputFP", R"(["FIM01", ""])", "AnsOutputFP"},
    {"OutputUART", R"([1, "05", ""])", "AnsOutputUART"},
    {"LockTerminal", "[true]", "AnsLock"},
    {"SetOfflineMode", "[false]", "AnsOfflineMode"},
    {"AccessValidation", "[1]", ""},
    {"GetTALogCount", "[]", "AnsGetTALogCount"},
    {"GetTALog", "[0, 1]", "AnsGetTALog1"},
    {"DelAllTALog", "[]", "AnsDelAllTALog"},
    {"GetCrashInfo", "[]", "AnsGetCrashInfo"},
    {"ClearCrashInfo", "[]", "AnsClearCrashInfo"},
    {"UserAdd", R"(["0000001234"])", "AnsUserAdd"},
    {"UserNum", "[]", "AnsUserNum"},
    {"UserChk", R"(["0000001234"])", "AnsUserChk"},
    {"UserGet", "[0]", "AnsUserGet"},
    {"UserDel", R"(["0000001234"])", "AnsUserDel"},
    {"UserDelAll", "[]", "AnsUserDelAll"},
    {"SendGCR", R"(["AB", "C"])", "AnsSendGCR"},
    {"SendTrama", "[119, 1, [1], 0]", "NodeTimeOut"},  // no terminal knows 77h
};

struct ModelCase {
  int model, variant;
};

class TraxsimModels : public ::testing::TestWithParam<std::tuple<ModelCase, Road::Kind>> {};

TEST_P(TraxsimModels, EveryAcceptedMethodIsAnswered) {
  const auto [model, variant] = std::get<0>(GetParam());
  Road road(std::get<1>(GetParam()), model, variant);
  road.model_ = model;
  int accepted = 0;
  for (const Row& row : kRows) {
    int result = road.CallFor(row.method, Json::parse(row.args), row.event);
    ASSERT_TRUE(result == 0 || result == 3) << row.method << " gave " << result;
    accepted += result == 0;
  }
  // A silent acknowledgement (AccessValidation) must have retired its command: the link test
  // behind it is answered without a NodeTimeOut first.
  road.CallFor("TestNodeLink", Json::array(), "AnsTestNodeLink");
  EXPECT_GE(accepted, 12);
}

std::string ModelName(const ::testing::TestParamInfo<std::tuple<ModelCase, Road::Kind>>& info) {
  const char* links[] = {"Tcp", "Udp", "Pty"};
  const ModelCase& m = std::get<0>(info.param);
  return "M" + std::to_string(m.model) + "V" + std::to_string(m.variant) +
         links[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    Model, TraxsimModels,
    ::testing::Combine(::testing::Values(ModelCase{1, 0}, ModelCase{2, 0}, ModelCase{3, 0},
                                         ModelCase{4, 2}, ModelCase{5, 0}, ModelCase{6, 0},
                                         ModelCase{6, 1}, ModelCase{7, 0}, ModelCase{8, 0},
                                         ModelCase{9, 0}, ModelCase{10, 100}),
                       ::testing::Values(Road::kTcp, Road::kUdp, Road::kPty)),
    ModelName);

// ---------------------------------------------------------------------- faults

// With 30% of the answers dropped every command still ends: answered after a retry, or with
// NodeTimeOut when every attempt lost its answer.
TEST(TraxsimFaults, DroppedAnswersEndInRetryOrTimeOut) {
  Road road(Road::kTcp, 10, 100, {"--drop", "0.3", "--seed", "7"});
  const std::vector<std::pair<std::string, std::string>> calls{
      {"TestNodeLink", "AnsTestNodeLink"},
      {"GetFirmwareVersion", "AnsGetFirmwareVersion"},
      {"GetCFG", "AnsGetCFG"},
      {"UserNum", "AnsUserNum"},
      {"GetCrashInfo", "AnsGetCrashInfo"},
      {"GetTALogCount", "AnsGetTALogCount"},
  };
  int answered = 0, timedOut = 0;
  for (int round = 0; round < 4; ++round) {
    for (const auto& [method, event] : calls) {
      auto r = road.ctl.Call(method);
      ASSERT_EQ(r.answer["result"], 0) << method;
      std::vector<Json> lines = r.before;
      auto deadline = Clock::now() + 3s;
      bool done = false;
      while (!done && Clock::now() < deadline) {
        for (const Json& j : lines) {
          std::string e = j.value("event", "");
          if (e == event) ++answered, done = true;
          if (e == "NodeTimeOut") ++timedOut, done = true;
          if (done) break;
        }
        lines.clear();
        if (!done) {
          auto j = road.ctl.ReadJson(std::chrono::milliseconds(RemainingMs(deadline)));
          if (!j) break;
          lines.push_back(*j);
        }
      }
      ASSERT_TRUE(done) << method << " never ended\n" << road.sim.Log();
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_NE(road.sim.Log().find("(dropped)"), std::string::npos);
  (void)timedOut;
}

TEST(TraxsimFaults, SpoiltChecksumsAreNeverTaken) {
  Road road(Road::kTcp, 10, 100);
  road.sim.Command("corrupt 1");
  road.CallFor("TestNodeLink", Json::array(), "NodeTimeOut");
  road.sim.Command("corrupt 0");
  road.CallFor("TestNodeLink", Json::array(), "AnsTestNodeLink");
}

// traxctl --trace --json against spoilt checksums: every spoilt answer shows as a dropped frame
// with its reason, and is followed by the retry of the same bytes with the next attempt number,
// or, after the last attempt, by NodeTimeOut.
TEST(TraxsimFaults, TraceShowsEveryRetryAndDroppedFrame) {
  if (TraxctlOverCom()) GTEST_SKIP() << "the component has no frames to show";
  Road road(Road::kTcp, 10, 100, {"--corrupt", "0.3", "--seed", "5"}, {"--trace"});
  std::vector<Json> summary;
  std::vector<Json> lines;  // the frame lines and events of the rounds, in order
  int answered = 0;
  for (int round = 0; round < 16; ++round) {
    auto r = road.ctl.Call("TestNodeLink");
    ASSERT_EQ(r.answer["result"], 0);
    lines.insert(lines.end(), r.before.begin(), r.before.end());
    auto ended = [&] {
      for (const Json& j : lines) {
        std::string e = j.value("event", "");
        if (e == "AnsTestNodeLink" || e == "NodeTimeOut") return true;
      }
      return false;
    };
    auto deadline = Clock::now() + 3s;
    while (!ended()) {
      auto j = road.ctl.ReadJson(std::chrono::milliseconds(RemainingMs(deadline)));
      ASSERT_TRUE(j) << "TestNodeLink never ended\n" << road.sim.Log();
      lines.push_back(*j);
    }
    // The round is checked on its own, so that its lines start with its first attempt.
    const Json* lastOut = nullptr;
    bool dropSeen = false;
    for (const Json& j : lines) {
      if (j.contains("event")) {
        const std::string e = j["event"];
        if (e == "AnsTestNodeLink") ++answered;
        if (e == "NodeTimeOut") {
          ASSERT_TRUE(lastOut);
          EXPECT_EQ((*lastOut)["attempt"], 2) << "NodeTimeOut before the last attempt";
          EXPECT_TRUE(dropSeen);
        }
        continue;
      }
      ASSERT_TRUE(j.contains("frame")) << j.dump();
      EXPECT_TRUE(j["t"].is_number_integer()) << j.dump();
      EXPECT_TRUE(j["tick"].is_number_integer()) << j.dump();
      const std::string bytes = j["bytes"];
      EXPECT_TRUE(bytes.starts_with("02 ") && bytes.ends_with(" 03")) << j.dump();
      const std::string kind = j["frame"];
      if (kind == "out") {
        EXPECT_EQ(j["opc"], 0);
        EXPECT_EQ(j["na"], 0);
        EXPECT_EQ(j["bytes"], "02 30 30 30 30 30 30 32 30 03");
        if (!lastOut) {
          EXPECT_EQ(j["attempt"], 1) << j.dump();
        } else {
          // A retry: the same bytes, the next attempt, after the dropped answer.
          EXPECT_TRUE(dropSeen) << "a retry without a dropped answer: " << j.dump();
          EXPECT_EQ(j["attempt"], (*lastOut)["attempt"].get<int>() + 1);
          EXPECT_EQ(j["bytes"], (*lastOut)["bytes"]);
        }
        lastOut = &j;
        dropSeen = false;
      } else if (kind == "dropped") {
        EXPECT_EQ(j["reason"], "bad checksum") << j.dump();
        EXPECT_FALSE(j.contains("opc"));
        dropSeen = true;
      } else {
        ASSERT_EQ(kind, "in") << j.dump();
        EXPECT_EQ(j["opc"], 0);
        EXPECT_EQ(j["args"], Json::array());
      }
    }
    summary.insert(summary.end(), lines.begin(), lines.end());
    lines.clear();
  }
  int drops = 0, retries = 0;
  for (const Json& j : summary) {
    if (j.value("frame", "") == "dropped") ++drops;
    if (j.value("frame", "") == "out" && j.value("attempt", 0) > 1) ++retries;
  }
  // With the seed, a share of the answers is spoilt, and most rounds are answered.
  EXPECT_GT(drops, 0);
  EXPECT_GT(retries, 0);
  EXPECT_GT(answered, 0);
}

TEST(TraxsimFaults, SplitFramesNoiseAndDelayStillArrive) {
  Road road(Road::kTcp, 10, 100, {"--split", "3:20", "--noise"});
  road.CallFor("GetFirmwareVersion", Json::array(), "AnsGetFirmwareVersion");
  road.sim.Command("key 4");
  EXPECT_TRUE(road.ctl.WaitEvent("OnKey"));
  road.sim.Command("delay 150");
  road.sim.Command("split 1:0");
  auto start = Clock::now();
  road.CallFor("TestNodeLink", Json::array(), "AnsTestNodeLink");
  EXPECT_GE(MsSince(start), 140);
}

// Raw frames on a socket: an answer of the right bytes, no answer for a command the model
// lacks, and a closed connection that traxsim accepts again.
TEST(TraxsimFaults, CloseAndAcceptAgainAndModelGaps) {
  Traxsim sim({"--model", "1", "--tcp", "0"});
  for (int connection = 0; connection < 2; ++connection) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(sim.port());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    FrameReader frames(fd.get());
    WriteAll(fd.get(), TextFrame(0x70));  // users: Model 1 has none
    WriteAll(fd.get(), TextFrame(0x02));
    EXPECT_EQ(frames.Next(), TextFrame(0x02, {0x01, 0x85})) << sim.Log();
    EXPECT_EQ(frames.Next(200ms), "");
    sim.Command("close");
    EXPECT_TRUE(SeesEnd(fd.get()));
  }
}

}  // namespace

#endif  // TRAXSIM_PATH
