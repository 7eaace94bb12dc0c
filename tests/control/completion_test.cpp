// Answers as results: every call made through InvokeAndComplete ends exactly once, with the
// event of the frame that retired its command, its time-out, or a drop; events reach the sink
// as before and the completion comes right after the retiring frame's events.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "control/async.h"
#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;
using Ending = Completion::Ending;

// The completions of one control, as text, in the same list as its events.
struct Calls {
  explicit Calls(Terminal& terminal) : t(terminal) {}
  Terminal& t;
  Byte Call(const char* method, std::vector<Value> args = {}) {
    Value r = InvokeAndComplete(t.ctl(), method, args, [this, method](Completion&& c) {
      std::string text = std::string("done ") + method + " ";
      switch (c.ending) {
        case Ending::Answered:
          text += c.event ? std::string(c.event->name) : "retired without event";
          for (const Value& v : c.args) text += " " + testing::ValueText(v);
          break;
        case Ending::TimedOut:
          text += "timed out";
          break;
        case Ending::Dropped:
          text += "dropped";
          break;
        case Ending::Refused:
          text += "refused " + std::to_string(c.result);
          break;
        case Ending::Done:
          text += "done " + std::to_string(c.result);
          break;
      }
      t.rec.events.push_back(text);
      if (onDone) onDone(c);
    });
    return std::holds_alternative<Byte>(r) ? std::get<Byte>(r) : Byte{0};
  }
  std::function<void(const Completion&)> onDone;
};

struct Case {
  const char* name;
  std::function<void(Terminal&, Calls&)> run;
  Strings heard;  // events and completions, in order
};

const Case kCases[] = {
    {"an answer",
     [](Terminal& t, Calls& c) {
       c.Call("GetFirmwareVersion");
       t.Receive(Terminal::Frame(0x02, {7, 9}));
     },
     {"AnsGetFirmwareVersion 7 9", "done GetFirmwareVersion AnsGetFirmwareVersion 7 9"}},
    {"a shared code retires the command its AnswerGroup names",
     [](Terminal& t, Calls& c) {
       // 08h: ParseCFG2 lets it go without a FactoryCFG waiting; ParseConfig takes it.
       c.Call("FactoryConfig", {Byte{1}});
       t.Receive(Terminal::Frame(0x08));
     },
     {"AnsFactoryConfig", "done FactoryConfig AnsFactoryConfig"}},
    {"a report retires a waiting letter command",
     [](Terminal& t, Calls& c) {
       c.Call("GetTALogCount");
       t.Receive(Terminal::Frame(0xA0, {0x12, 0x34, 0x56, 0x78}));  // an identification request
     },
     {"IdentificationRequest ''", "done GetTALogCount IdentificationRequest ''"}},
    {"a retry, then the answer",
     [](Terminal& t, Calls& c) {
       c.Call("TestNodeLink");
       t.Tick(7);
       EXPECT_EQ(t.Sent().size(), 2u);
       t.Receive(Terminal::Frame(0x00));
     },
     {"AnsTestNodeLink", "done TestNodeLink AnsTestNodeLink"}},
    {"NodeTimeOut",
     [](Terminal& t, Calls& c) {
       c.Call("TestNodeLink");
       c.Call("GetFirmwareVersion");
       t.Tick(21);
     },
     {"NodeTimeOut", "done TestNodeLink timed out"}},
    {"dropped by HotReset",
     [](Terminal& t, Calls& c) {
       c.Call("TestNodeLink");
       c.Call("GetCFG");
       c.Call("HotReset");
       t.Receive(Terminal::Frame(0x01));
     },
     {"done TestNodeLink dropped", "done GetCFG dropped", "AnsHotReset",
      "done HotReset AnsHotReset"}},
    {"dropped by a SetUp method",
     [](Terminal&, Calls& c) {
       c.Call("TestNodeLink");
       c.Call("SetUpOrvantPlus", {Byte{100}});
     },
     {"done TestNodeLink dropped"}},
    {"a command without its own answer event retires without one",
     [](Terminal& t, Calls& c) {
       // 4Bh of ParseOptBar with a count other than 1 retires EnableOptBar and raises nothing.
       c.Call("EnableOptBar");
       t.Receive(Terminal::Frame(0x4A, {1, 2}));
     },
     {"done EnableOptBar retired without event"}},
    {"refused and non-command calls complete at once",
     [](Terminal& t, Calls& c) {
       t.ctl().ClosePort();
       c.Call("TestNodeLink");
       c.Call("GetVersion");
       c.Call("SetConfigOCX", {String("PAR_X"), Integer{1}});
     },
     {"done TestNodeLink refused 1", "done GetVersion done 0", "done SetConfigOCX refused 1"}},
    {"a completion handler queues the next command",
     [](Terminal& t, Calls& c) {
       int n = 0;
       c.onDone = [&t, &c, n](const Completion&) mutable {
         if (n++ == 0) c.Call("GetCFG");
       };
       c.Call("TestNodeLink");
       t.Receive(Terminal::Frame(0x00));
       c.onDone = nullptr;
       EXPECT_EQ(t.core().queue.QueueLength, 1);  // GetCFG went out and waits
       t.Receive(Terminal::Frame(0x03, {1, 2, 3, 4, 5, 6}));
     },
     {"AnsTestNodeLink", "done TestNodeLink AnsTestNodeLink", "AnsGetCFG 1 2 3 4 5 6",
      "done GetCFG AnsGetCFG 1 2 3 4 5 6"}},
    {"an answer arriving inside the method call",
     [](Terminal& t, Calls& c) {
       t.wire().onRunOnce = [&t] {
         t.wire().onRunOnce = nullptr;
         t.Receive(Terminal::Frame(0x00));
       };
       c.Call("TestNodeLink");
       t.rec.events.push_back("returned");
     },
     {"AnsTestNodeLink", "done TestNodeLink AnsTestNodeLink", "returned"}},
};

TEST(Completion, EveryEndingOnce) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Terminal t;
    t.Ready(10, 100);
    t.Sent();
    Calls calls(t);
    k.run(t, calls);
    EXPECT_EQ(t.rec.Take(), k.heard);
    // What is still queued drops with the control, while the recorder is there to hear it.
    t.c.ctl.reset();
  }
}

TEST(Completion, DestroyedWithCommandsPendingEachDropsOnceAndNothingAfter) {
  Terminal t;
  t.Ready(10, 100);
  Calls calls(t);
  calls.Call("TestNodeLink");
  calls.Call("GetCFG");
  calls.Call("UserNum");
  t.c.ctl.reset();
  EXPECT_EQ(t.rec.Take(),
            (Strings{"done TestNodeLink dropped", "done GetCFG dropped", "done UserNum dropped"}));
  t.wire().Tick(30);
  EXPECT_TRUE(t.rec.Take().empty());
}

TEST(Completion, DestroyedInsideItsOwnCallCompletesOnceAsDropped) {
  Terminal t;
  t.Ready(10, 100);
  Calls calls(t);
  t.wire().onRunOnce = [&] { t.c.ctl.reset(); };
  calls.Call("TestNodeLink");
  EXPECT_EQ(t.rec.Take(), Strings{"done TestNodeLink dropped"});
}

TEST(Completion, AwaitedThroughTheCompletionTokenOfAsio) {
  asio::io_context io;
  Terminal t;
  t.Ready(10, 100);
  t.Sent();
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Completion c = co_await async::GetFirmwareVersion(t.ctl(), asio::use_awaitable);
        got.push_back(c.event ? std::string(c.event->name) : "none");
        got.push_back(testing::ValueText(c.args.at(0)));
        // By name, and a refused call, at once.
        std::vector<Value> model{Value{Byte{7}}};
        c = co_await AsyncInvoke(t.ctl(), "SetUpOrvantPlus", std::move(model), asio::use_awaitable);
        got.push_back(c.ending == Ending::Refused ? "refused " + std::to_string(c.result) : "?");
      },
      asio::detached);
  io.poll();
  ASSERT_EQ(t.Sent().size(), 1u);  // the request went out; the coroutine waits
  EXPECT_TRUE(got.empty());
  t.Receive(Terminal::Frame(0x02, {4, 5}));
  io.restart();
  io.poll();
  // There is no variant 7: 11, at once.
  EXPECT_EQ(got, (Strings{"AnsGetFirmwareVersion", "4", "refused 11"}));
  t.c.ctl.reset();
}

}  // namespace
}  // namespace trax
