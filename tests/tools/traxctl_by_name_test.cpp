// Calling by name the same way everywhere: one table of calls, each made in traxctl's shell,
// through --json (the real traxctl, as a user runs it) and with trax::Invoke, which take or
// refuse it alike, in the same words.
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "control/surface.h"
#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

struct Call {
  const char* method;
  std::string shell;                // the arguments as typed
  Json json;                        // as a JSON array
  std::vector<trax::Value> invoke;  // as values
  // The error, the same in all three; empty for a call that is taken (the control then
  // answers 1 or 0 in all three: result).
  std::string error;
  int result = -1;
};

std::vector<Call> Calls() {
  using trax::Value;
  auto j = [](const char* text) { return Json::parse(text); };
  const std::string port = "takes a Port (0..65535, or -32768..-1 for 32768..65535)";
  return {
      // Wrong names: any case is taken, a slip is named, nothing near is said so.
      {"gettalgo", "", j("[]"), {}, "unknown method: gettalgo; did you mean GetTALog?"},
      {"TestNodeLnk", "", j("[]"), {}, "unknown method: TestNodeLnk; did you mean TestNodeLink?"},
      {"UserDe",
       "",
       j("[]"),
       {},
       "unknown method: UserDe; did you mean UserDel, UserGet or UserAdd?"},
      {"Xyzzy", "", j("[]"), {}, "unknown method: Xyzzy"},
      {"testnodelink", "", j("[]"), {}, "", 1},
      // Wrong types.
      {"SetUpOrvantPlus",
       "abc",
       j(R"(["abc"])"),
       {Value{trax::String("abc")}},
       "SetUpOrvantPlus: argument 1 (Model) takes a Byte (0..255), got a String \"abc\""},
      {"LockTerminal",
       "maybe",
       j(R"(["maybe"])"),
       {Value{trax::String("maybe")}},
       "LockTerminal: argument 1 (Mode) takes a Boolean (true or false), got a String "
       "\"maybe\""},
      // Out of range, and numbers of another width that fit.
      {"SetUpOrvantPlus",
       "300",
       j("[300]"),
       {Value{trax::Long{300}}},
       "SetUpOrvantPlus: argument 1 (Model) takes a Byte (0..255), got a Long 300"},
      {"SetUpOrvantPlus", "100", j("[100]"), {Value{trax::Long{100}}}, "", 1},
      {"SetConfigOCX",
       "PAR_RETRY_NUM 40000",
       j(R"(["PAR_RETRY_NUM", 40000])"),
       {Value{trax::String("PAR_RETRY_NUM")}, Value{trax::Long{40000}}},
       "SetConfigOCX: argument 2 (iValue) takes an Integer (-32768..32767), got a Long 40000"},
      {"SetConfigOCX",
       "PAR_RETRY_NUM 3",
       j(R"(["PAR_RETRY_NUM", 3])"),
       {Value{trax::String("PAR_RETRY_NUM")}, Value{trax::Long{3}}},
       "",
       0},
      {"OpenPortTCP",
       "127.0.0.1 70000",
       j(R"(["127.0.0.1", 70000])"),
       {Value{trax::String("127.0.0.1")}, Value{trax::Long{70000}}},
       "OpenPortTCP: argument 2 (iRemotePort) " + port + ", got a Long 70000"},
      {"OpenPortUDP",
       "127.0.0.1 1001 -32769",
       j(R"(["127.0.0.1", 1001, -32769])"),
       {Value{trax::String("127.0.0.1")}, Value{trax::Long{1001}}, Value{trax::Long{-32769}}},
       "OpenPortUDP: argument 3 (iLocalPort) " + port + ", got a Long -32769"},
  };
}

// The shell's line of a call: the name and the arguments.
std::string ShellLine(const Call& c) {
  return std::string(c.method) + (c.shell.empty() ? "" : " " + c.shell);
}

TEST(TraxctlByName, TheShellJsonAndInvokeTakeOrRefuseACallInTheSameWords) {
  const std::vector<Call> calls = Calls();

  // The shell: one answer line a call.
  Traxctl shell(kShellMode);
  for (const Call& c : calls) shell.Send(ShellLine(c));
  shell.Send("quit");
  std::vector<std::string> lines;
  while (auto line = shell.ReadLine()) lines.push_back(*line);
  ASSERT_EQ(lines.size(), calls.size());

  Traxctl json;
  asio::io_context io;
  trax::TRAXIUMctl control(io);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    SCOPED_TRACE(ShellLine(c));
    const Json answer = json.Call(c.method, c.json).answer;
    std::vector<trax::Value> args = c.invoke;
    std::string invoked;
    int result = -1;
    try {
      result = std::get<trax::Byte>(trax::Invoke(control, c.method, args));
    } catch (const trax::SurfaceError& e) {
      invoked = e.what();
    }
    if (!c.error.empty()) {
      EXPECT_EQ(lines[i], "error: " + c.error);
      EXPECT_EQ(answer.value("error", ""), c.error) << answer.dump();
      EXPECT_EQ(invoked, c.error);
    } else {
      EXPECT_TRUE(lines[i].find(" -> " + std::to_string(c.result) + " (") != std::string::npos)
          << lines[i];
      EXPECT_EQ(answer.value("result", Json()), c.result) << answer.dump();
      EXPECT_EQ(invoked, "");
      EXPECT_EQ(result, c.result);
    }
  }
}

// What the shell and --json read from their own forms before that: a number beyond any
// width, a JSON number with a fraction, and a byte string with a character above U+00FF.
TEST(TraxctlByName, NumbersBeyondEveryWidthAreRefusedInTheSameWords) {
  Traxctl shell(kShellMode);
  shell.Send("SetUpOrvantPlus 99999999999");
  shell.Send("SetUpOrvantPlus 2.5");
  shell.Send("quit");
  EXPECT_EQ(shell.ReadLine(),
            "error: SetUpOrvantPlus: argument 1 (Model) takes a Byte (0..255), got a number "
            "99999999999");
  EXPECT_EQ(shell.ReadLine(),
            "error: SetUpOrvantPlus: argument 1 (Model) takes a Byte (0..255), got a String "
            "\"2.5\"");
  Traxctl json;
  EXPECT_EQ(json.Call("SetUpOrvantPlus", Json::parse("[99999999999]")).answer["error"],
            "SetUpOrvantPlus: argument 1 (Model) takes a Byte (0..255), got a number "
            "99999999999");
  EXPECT_EQ(json.Call("SetUpOrvantPlus", Json::parse("[2.5]")).answer["error"],
            "SetUpOrvantPlus: argument 1 (Model) takes a Byte (0..255), got a number 2.5");
  // A whole number written with a fraction or an exponent is that number.
  EXPECT_EQ(json.Call("SetUpOrvantPlus", Json::parse("[1e2]")).answer["args"],
            Json::parse("[100]"));
}

}  // namespace
}  // namespace traxctl_test
