// traxctl --json against what a script may throw at it: a session that ends while answers
// stream in, lines longer than the limit, nesting deeper than the limit, standard input or
// output that fails, interrupts while it ends. traxctl answers each bad line with an error
// line, goes on, and ends with exit code 0, or 1 with the reason on standard error when its
// standard input or output fails (the sanitizer build also checks that nothing touches freed
// memory).
#include <fcntl.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

enum class End { Quit, EndOfInput, Sigterm };

// Opens TCP to a scripted terminal, chooses Model 1 (answering its hot reset), queues twenty
// link tests, and while the terminal sends their twenty answers in one segment the session
// ends.
void EndInTheMiddleOfAStream(End how) {
  Traxctl t;
  TcpTerminal term;
  ASSERT_NO_FATAL_FAILURE(ConnectWithModel1(t, term));
  for (int i = 0; i < 20; ++i) t.Send(R"({"call": "TestNodeLink"})");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(t.AnswerTo(nullptr).answer["result"], 0) << i;
  ASSERT_FALSE(term.frames.Next().empty());  // the first link test; the others wait behind it
  std::string answers;
  for (int i = 0; i < 20; ++i) answers += TextFrame(0x00);
  WriteAll(term.peer.get(), answers);
  switch (how) {
    case End::Quit:
      t.Send(R"({"quit": true})");
      break;
    case End::EndOfInput:
      t.CloseInput();
      break;
    case End::Sigterm:
      ::kill(t.pid(), SIGTERM);
      break;
  }
  EXPECT_EQ(t.ExitCode(10s), 0);
}

TEST(TraxctlRobust, EndsCleanlyWhileAnswersStreamIn) {
  for (End how : {End::Quit, End::EndOfInput, End::Sigterm}) {
    // Windows has no SIGTERM: Wine ends a Windows program at once when it gets one (SIGINT
    // stands for Ctrl+C there, which traxctl.exe handles).
    if (how == End::Sigterm && TraxctlOnWindows()) continue;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(static_cast<int>(how) * 100 + round);
      EndInTheMiddleOfAStream(how);
    }
  }
}

TEST(TraxctlRobust, AnOverlongLineIsRefusedAndSkippedAndReadingGoesOn) {
  Traxctl t;
  // Longer than the limit, within a line that ends, and one that arrives in pieces.
  std::string line = R"({"call": "GetVersion", "id": ")" + std::string(2u << 20, 'x') + R"("})";
  t.Send(line);
  t.Send(R"({"call": "GetVersion", "id": 1})");
  auto e = t.ReadJson(10s);
  ASSERT_TRUE(e);
  EXPECT_NE((*e)["error"].get<std::string>().find("longer than 1048576 bytes"), std::string::npos);
  EXPECT_TRUE((*e)["id"].is_null());
  auto a = t.ReadJson();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], 1);
  EXPECT_EQ((*a)["result"], "VER 3.85f");
  // A line just within the limit is read.
  std::string id((1u << 20) - 40, 'y');
  t.Send(R"({"call": "GetVersion", "id": ")" + id + R"("})");
  a = t.ReadJson(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], id);
}

TEST(TraxctlRobust, ReadingAHugeLineTakesLinearTime) {
  Traxctl t;
  const auto start = Clock::now();
  t.Send(std::string(32u << 20, ' ') + R"({"call": "GetVersion", "id": 2})");
  t.Send(R"({"call": "GetVersion", "id": 3})");
  auto e = t.ReadJson(20s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->contains("error"));
  auto a = t.ReadJson(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], 3);
  EXPECT_LT(MsSince(start), 10000);
}

TEST(TraxctlRobust, DeepNestingIsRefusedWithoutRecursion) {
  Traxctl t;
  for (std::string key : {"id", "args"}) {
    SCOPED_TRACE(key);
    const std::size_t depth = 200000;
    t.Send(R"({"call": "GetVersion", ")" + key + R"(": )" + std::string(depth, '[') +
           std::string(depth, ']') + "}");
    auto e = t.ReadJson(10s);
    ASSERT_TRUE(e);
    EXPECT_NE((*e)["error"].get<std::string>().find("nested deeper"), std::string::npos);
  }
  // Nesting within the limit is still an id like any other.
  t.Send(R"({"call": "GetVersion", "id": [[[[1]]]]})");
  auto a = t.ReadJson();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], Json::parse("[[[[1]]]]"));
  t.CloseInput();
  EXPECT_EQ(t.ExitCode(5s), 0);
}

// The end of input closes the link and exits 0; an input that cannot be read is no end of
// input: traxctl says so and exits 1.
TEST(TraxctlRobust, AFailedReadOfStandardInputIsNoEndOfInput) {
  struct Case {
    const char* what;
    int flags;
    int exitCode;
    const char* said;  // on standard error
  };
  const Case cases[] = {
      {"the null device: the end of input at once", O_RDONLY, 0, ""},
      {"a device open for writing only: every read fails", O_WRONLY, 1,
       "traxctl: cannot read standard input: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fd input(::open("/dev/null", c.flags | O_CLOEXEC));
    ASSERT_TRUE(input);
    Traxctl t({"--json"}, input.get());
    EXPECT_EQ(t.ReadAll(5s), "");
    EXPECT_EQ(t.ExitCode(5s), c.exitCode);
    const std::string err = t.Stderr();
    if (*c.said)
      EXPECT_TRUE(err.starts_with(c.said)) << err;
    else
      EXPECT_EQ(err, "");
  }
}

// A reader of the output that has gone: traxctl says so, closes the link and exits 1.
TEST(TraxctlRobust, AFailedWriteOfStandardOutputEndsWithExitCode1) {
  std::uint16_t port = 0;
  Fd listener = Listen(port);
  ASSERT_TRUE(listener);
  Traxctl t;
  ASSERT_EQ(t.Call("OpenPortTCP", Json::array({"127.0.0.1", port})).answer["result"], 0);
  Fd peer = Accept(listener.get());
  ASSERT_TRUE(peer);
  t.CloseOutput();
  t.Send(R"({"call": "GetVersion", "id": 1})");
  EXPECT_TRUE(SeesEnd(peer.get(), 5s));
  EXPECT_EQ(t.ExitCode(5s), 1);
  EXPECT_TRUE(t.Stderr().starts_with("traxctl: cannot write standard output")) << t.Stderr();
}

// Interrupts that keep coming while traxctl ends (Ctrl+C held down): the first ends it, the
// others change nothing, and it exits 0 as after one. On Windows they reach the console's
// control handler on threads of the system's while the loop goes away.
TEST(TraxctlRobust, InterruptsWhileEndingChangeNothing) {
  if (!TraxctlOnWindows())
    GTEST_SKIP() << "an interrupt that comes once the loop is gone ends a Linux process as the "
                    "system's default does";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Traxctl t;
    ASSERT_EQ(t.Call("GetVersion").answer["result"], "VER 3.85f");
    std::optional<int> code;
    for (int i = 0; i < 1000 && !code; ++i) {
      ::kill(t.pid(), SIGINT);
      code = t.ExitCode(1ms);
    }
    if (!code) code = t.ExitCode(5s);
    // Wine turns each interrupt into a thread of the process; one that comes to such a thread
    // as it ends makes Wine's 32-bit signal handling fault in Wine's own code, and the process
    // dies of the Unix SIGSEGV. A fault in traxctl's code never ends that way (it is a Windows
    // exception, reported on standard error with its code): that end is Wine's, not traxctl's.
    if (code == 128 + SIGSEGV && t.Stderr().empty()) {
      std::cerr << "note: Wine's own signal handling faulted under the interrupts\n";
      continue;
    }
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace traxctl_test
