// Answers as results: every call made through InvokeAndComplete ends exactly once, with the
// event of the frame that retired its command, its time-out, or a drop; events reach the sink
// as before and the completion comes right after the retiring frame's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/async.h"
#include "control/core.h"
#include "tests/fingerprint/packets.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;
using Ending = Completion::Ending;

// The completions of one control, as text, in the same list as its events.
struct Calls {
  explicit Calls(Terminal& terminal) : t(terminal) {}
  // Held by reference, and the completion handler captures this object too, so a Calls must
  // outlive every call still pending. Tests that leave commands queued therefore reset the control
  // before their locals go.
  Terminal& t;
  // The method name is captured as a bare pointer and read when the call ends, which may be long
  // after this returns, so pass a string literal. The completion may also run before this returns.
  Byte Call(const char* method, std::vector<Value> args = {}) {
    Value r = InvokeAndComplete(t.ctl(), method, args, [this, method](Completion&& c) {
      std::string text = std::string("done ") + method + " ";
      switch (c.ending) {
        case Ending::Answered:
          // Answered does not imply an event: a frame can retire its command and raise nothing, as
          // in the EnableOptBar case.
          if (c.events.empty()) text += "retired without event";
          // Every frame's event; the first is also event and args.
          for (std::size_t i = 0; i < c.events.size(); ++i) {
            text += (i ? " + " : "") + std::string(c.events[i].event->name);
            for (const Value& v : c.events[i].args) text += " " + testing::ValueText(v);
          }
          EXPECT_EQ(c.event, c.events.empty() ? nullptr : c.events[0].event);
          if (c.otherKind) text += " (other kind)";
          if (c.incomplete) text += " (incomplete)";
          break;
        case Ending::TimedOut:
          text += "timed out";
          EXPECT_EQ(c.method ? c.method->name : "", method);  // the completion names its call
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
        case Ending::Cancelled:
          text += "cancelled";
          break;
      }
      t.rec.events.push_back(text);
      // Runs after the text is logged, so whatever the handler does, such as a nested call, shows
      // up after this completion in the list.
      if (onDone) onDone(c);
    });
    // A method that returns something other than a Byte yields 0 here, so 0 proves acceptance only
    // for methods returning a Byte.
    return std::holds_alternative<Byte>(r) ? std::get<Byte>(r) : Byte{0};
  }
  std::function<void(const Completion&)> onDone;
};

// A log entry's head that says the entry exists (number, function key 5, log id 0 0 0 id),
// and its record (log id 0 0 0 id, operation op, a time and an identifier).
std::string Head(Byte number, Byte id) {
  // Head(1, 0x12) is raised as AnsGetTALog1 0 0 1 5 0 0 0 18: the letter G and the closing 0 are
  // left out, the number comes third and the id last, in decimal.
  return Terminal::Frame(0xA1, {0x00, 'G', 0x00, number, 5, 0, 0, 0, id, 0});
}
// Record(0x11, 0x21) is raised as log id 0 0 0 17 and operation 33. Bytes 12 to 18 give the text
// 0A0B0C0D0E0F10, and bytes 28 and 29 end the identifier with 1234 after sixteen zeros.
std::string Record(Byte id, Byte op) {
  std::vector<Byte> a(36, 0);
  a[0] = 0x00, a[1] = 0x01, a[2] = 0x00, a[3] = 0x1C;
  a[7] = id;
  a[8] = 0x02;
  a[9] = op;
  for (int i = 0; i < 7; ++i) a[static_cast<std::size_t>(12 + i)] = static_cast<Byte>(0x0A + i);
  a[28] = 0x12, a[29] = 0x34;
  return Terminal::Frame(0x8E, a);
}

struct Case {
  const char* name;
  // Drives a fresh, readied terminal. It may leave commands queued, since the comparison is made
  // before the control is destroyed.
  std::function<void(Terminal&, Calls&)> run;
  Strings heard;  // events and completions, in order
};

const Case kCases[] = {
    {"an answer",
     [](Terminal& t, Calls& c) {
       // The answer below carries two arguments, so ParseFirmwareVersion raises the two-field
       // event; the count in the answer decides this, not the request.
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
       // No answer to this command ever comes. The unasked report takes it off the queue instead,
       // so the call ends as Answered, with otherKind set because the event is not its own.
       c.Call("GetTALogCount");
       t.Receive(Terminal::Frame(0xA0, {0x12, 0x34, 0x56, 0x78}));  // an identification request
     },
     {"IdentificationRequest ''", "done GetTALogCount IdentificationRequest '' (other kind)"}},
    {"two reads of consecutive log entries, each with its own head and record",
     [](Terminal& t, Calls& c) {
       c.Call("GetTALog", {Byte{0}, Byte{0}});
       c.Call("GetTALog", {Byte{0}, Byte{1}});
       // Head and record arrive in one delivery here and in two for the second read; both ways
       // each record must be joined to the head of its own read.
       t.Receive(Head(0, 0x11) + Record(0x11, 0x21));
       t.Receive(Head(1, 0x12));
       t.Receive(Record(0x12, 0x22));
     },
     {"AnsGetTALog1 0 0 0 5 0 0 0 17",
      "AnsGetTALog2 0 0 0 17 33 0 0 '0A0B0C0D0E0F10' '" + std::string(16, '0') + "1234'",
      "done GetTALog AnsGetTALog1 0 0 0 5 0 0 0 17 + AnsGetTALog2 0 0 0 17 33 0 0 "
      "'0A0B0C0D0E0F10' '" +
          std::string(16, '0') + "1234'",
      "AnsGetTALog1 0 0 1 5 0 0 0 18",
      "AnsGetTALog2 0 0 0 18 34 0 0 '0A0B0C0D0E0F10' '" + std::string(16, '0') + "1234'",
      "done GetTALog AnsGetTALog1 0 0 1 5 0 0 0 18 + AnsGetTALog2 0 0 0 18 34 0 0 "
      "'0A0B0C0D0E0F10' '" +
          std::string(16, '0') + "1234'"}},
    {"the same with ticks between the frames",
     [](Terminal& t, Calls& c) {
       c.Call("GetTALog", {Byte{0}, Byte{0}});
       c.Call("GetTALog", {Byte{0}, Byte{1}});
       for (const std::string& f :
            {Head(0, 0x11), Record(0x11, 0x21), Head(1, 0x12), Record(0x12, 0x22)}) {
         // Three ticks before each frame put the first record at tick 6 and the second at tick 12,
         // so neither read waits the 7 ticks after which a command is repeated or a read with only
         // its head is given up.
         t.Tick(3);
         t.Receive(f);
       }
       // The previous case already checks the events, so only completions are kept. They begin
       // with "done" and so survive the prefix test.
       t.rec.events.erase(
           std::remove_if(t.rec.events.begin(), t.rec.events.end(),
                          [](const std::string& e) { return e.rfind("Ans", 0) == 0; }),
           t.rec.events.end());
     },
     {"done GetTALog AnsGetTALog1 0 0 0 5 0 0 0 17 + AnsGetTALog2 0 0 0 17 33 0 0 "
      "'0A0B0C0D0E0F10' '" +
          std::string(16, '0') + "1234'",
      "done GetTALog AnsGetTALog1 0 0 1 5 0 0 0 18 + AnsGetTALog2 0 0 0 18 34 0 0 "
      "'0A0B0C0D0E0F10' '" +
          std::string(16, '0') + "1234'"}},
    {"a head whose record does not come: the read ends with the head alone, without NodeTimeOut",
     [](Terminal& t, Calls& c) {
       c.Call("GetTALog", {Byte{0}, Byte{0}});
       c.Call("TestNodeLink");
       // Sent() hands over the frames and clears them, so taking the read's own request here lets
       // the checks below see only later traffic.
       t.Sent();
       t.Receive(Head(0, 0x11));
       EXPECT_TRUE(t.Sent().empty());  // the read still waits: nothing else goes out
       t.Tick(6);
       EXPECT_TRUE(t.Sent().empty());  // and it is not sent again
       // The seventh tick ends the wait. A command with no answer at all would be repeated now,
       // but a read that has its head completes with that and lets TestNodeLink go out.
       t.Tick(1);
       EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x00)});
     },
     {"AnsGetTALog1 0 0 0 5 0 0 0 17", "done GetTALog AnsGetTALog1 0 0 0 5 0 0 0 17 (incomplete)"}},
    {"an empty entry is answered by its head alone",
     [](Terminal& t, Calls& c) {
       c.Call("GetTALog", {Byte{0}, Byte{9}});
       // This short head has no entry fields, so all eight event values are 0 and the read ends
       // without waiting for a record.
       t.Receive(Terminal::Frame(0xA1, {0x00, 0xA1}));
     },
     {"AnsGetTALog1 0 0 0 0 0 0 0 0", "done GetTALog AnsGetTALog1 0 0 0 0 0 0 0 0"}},
    {"nothing but its own record retires a read whose head came",
     [](Terminal& t, Calls& c) {
       c.Call("GetTALog", {Byte{0}, Byte{0}});
       t.Receive(Head(0, 0x11));
       // The same kind of report retires GetTALogCount in an earlier case. Once a read has its
       // head, the report still raises its event but leaves the read waiting.
       t.Receive(Terminal::Frame(0xA0, {0x07, 0x00, 0x12, 0x0A}));  // a report
       // Id 99h (153) differs from the 11h (17) in the head, so this record is raised as an event
       // and not joined to the read.
       t.Receive(Record(0x99, 0x21));                               // another entry's record
       t.Receive(Record(0x11, 0x21));
     },
     {"AnsGetTALog1 0 0 0 5 0 0 0 17", "IdentificationRequest '120A'",
      "AnsGetTALog2 0 0 0 153 33 0 0 '0A0B0C0D0E0F10' '" + std::string(16, '0') + "1234'",
      "AnsGetTALog2 0 0 0 17 33 0 0 '0A0B0C0D0E0F10' '" + std::string(16, '0') + "1234'",
      "done GetTALog AnsGetTALog1 0 0 0 5 0 0 0 17 + AnsGetTALog2 0 0 0 17 33 0 0 "
      "'0A0B0C0D0E0F10' '" +
          std::string(16, '0') + "1234'"}},
    {"a log record retires no other command of the terminal's group",
     [](Terminal& t, Calls& c) {
       c.Call("LockTerminal", {Boolean{true}});
       t.Receive(Record(0x11, 0x21));
       // The lock's answer has the same code, A1h, as a log head and differs in the second byte: L
       // here, G in Head(). The next case shows that a head can therefore retire a lock.
       t.Receive(Terminal::Frame(0xA1, {0x00, 'L'}));
     },
     {"AnsGetTALog2 0 0 0 17 33 0 0 '0A0B0C0D0E0F10' '" + std::string(16, '0') + "1234'",
      "AnsLock 255", "done LockTerminal AnsLock 255"}},
    {"a log head retires a waiting lock, and says it is of another kind",
     [](Terminal& t, Calls& c) {
       c.Call("LockTerminal", {Boolean{true}});
       t.Receive(Head(0, 0x11));
     },
     {"AnsGetTALog1 0 0 0 5 0 0 0 17",
      "done LockTerminal AnsGetTALog1 0 0 0 5 0 0 0 17 (other kind)"}},
    {"a retry, then the answer",
     [](Terminal& t, Calls& c) {
       c.Call("TestNodeLink");
       t.Tick(7);
       // The list was emptied before the case began, so two frames mean the first sending and
       // exactly one repeat.
       EXPECT_EQ(t.Sent().size(), 2u);
       t.Receive(Terminal::Frame(0x00));
     },
     {"AnsTestNodeLink", "done TestNodeLink AnsTestNodeLink"}},
    {"NodeTimeOut",
     [](Terminal& t, Calls& c) {
       c.Call("TestNodeLink");
       c.Call("GetFirmwareVersion");
       // One wait lasts 7 ticks, so 21 ticks are three of them and use up TestNodeLink's tries.
       // GetFirmwareVersion is still queued at the comparison, which is why no completion is
       // listed for it.
       t.Tick(21);
     },
     {"NodeTimeOut", "done TestNodeLink timed out"}},
    {"dropped by HotReset",
     [](Terminal& t, Calls& c) {
       c.Call("TestNodeLink");
       c.Call("GetCFG");
       // QueueHotReset empties the queue before it queues its own command, so both older calls end
       // as dropped, in queue order, ahead of the reset's answer.
       c.Call("HotReset");
       t.Receive(Terminal::Frame(0x01));
     },
     {"done TestNodeLink dropped", "done GetCFG dropped", "AnsHotReset",
      "done HotReset AnsHotReset"}},
    {"dropped by a SetUp method",
     [](Terminal&, Calls& c) {
       c.Call("TestNodeLink");
       // 100 is an accepted argument, so SetUp goes on to QueueHotReset and drops the waiting
       // command. The reset is not answered within the case, so this call has no completion
       // listed.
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
       // With no link TestNodeLink is refused with 1, while GetVersion needs none and completes as
       // done.
       t.ctl().ClosePort();
       c.Call("TestNodeLink");
       c.Call("GetVersion");
       c.Call("SetConfigOCX", {String("PAR_X"), Integer{1}});
     },
     {"done TestNodeLink refused 1", "done GetVersion done 0", "done SetConfigOCX refused 1"}},
    {"a completion handler queues the next command",
     [](Terminal& t, Calls& c) {
       // The handler below copies this counter and counts in its own copy. Only the first
       // completion queues GetCFG; without the test, each GetCFG that ended would queue another.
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
       // This marker, logged after the call, proves that the event and the completion both came
       // before the method returned.
       t.rec.events.push_back("returned");
     },
     {"AnsTestNodeLink", "done TestNodeLink AnsTestNodeLink", "returned"}},
};

TEST(Completion, EveryEndingOnce) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Terminal t;
    t.Ready(10, 100);
    // Discards the frames sent while getting ready; the retry case counts frames and would
    // otherwise be wrong.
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
  // 30 ticks exceed the 21 that exhaust a command's tries, so a command surviving the control
  // would show up as a time-out. The wire is ticked directly because the control no longer exists.
  t.wire().Tick(30);
  EXPECT_TRUE(t.rec.Take().empty());
}

TEST(Completion, AHandlerThatCallsTheControlInsideItsDestructionIsRefused) {
  Terminal t;
  t.Ready(10, 100);
  Calls calls(t);
  TRAXIUMctl* ctl = t.c.ctl.get();  // the unique_ptr is empty while the control goes
  calls.onDone = [&](const Completion& c) {
    if (c.ending != Ending::Dropped) return;
    t.rec.events.push_back("TestNodeLink -> " + std::to_string(ctl->TestNodeLink()));
    std::vector<Value> none;
    InvokeAndComplete(*ctl, "GetCFG", none, [&](Completion&& inner) {
      // A refused call completes at once, so this runs within the destruction, while the captured
      // locals still exist.
      t.rec.events.push_back("GetCFG " + std::to_string(inner.result));
    });
  };
  calls.Call("TestNodeLink");
  t.c.ctl.reset();
  EXPECT_EQ(t.rec.Take(), (Strings{"done TestNodeLink dropped", "TestNodeLink -> 1", "GetCFG 1"}));
}

TEST(Completion, DestroyedInsideItsOwnCallCompletesOnceAsDropped) {
  Terminal t;
  t.Ready(10, 100);
  Calls calls(t);
  // The control disappears while its own TestNodeLink is still on the stack, so the drop must be
  // reported once and not again as the call unwinds.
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
        // Typed: the answer's fields.
        answers::GetFirmwareVersion v =
            co_await async::GetFirmwareVersion(t.ctl(), asio::use_awaitable);
        got.push_back(v.answeredBy ? std::string(v.answeredBy->name) : "none");
        got.push_back(std::to_string(v.Code1));
        // By name, and a refused call, at once.
        std::vector<Value> model{Value{Byte{7}}};
        // 7 is neither 0 nor 100, the arguments SetUpOrvantPlus accepts, so SetUp refuses before
        // it touches the queue or the model.
        Completion c =
            co_await AsyncInvoke(t.ctl(), "SetUpOrvantPlus", std::move(model), asio::use_awaitable);
        got.push_back(c.ending == Ending::Refused ? "refused " + std::to_string(c.result) : "?");
      },
      asio::detached);
  io.poll();
  ASSERT_EQ(t.Sent().size(), 1u);  // the request went out; the coroutine waits
  EXPECT_TRUE(got.empty());
  t.Receive(Terminal::Frame(0x02, {4, 5}));
  // An io_context whose poll() ran out of work stays stopped and would run nothing more until
  // restarted.
  io.restart();
  io.poll();
  // There is no variant 7: 11, at once.
  EXPECT_EQ(got, (Strings{"AnsGetFirmwareVersion", "4", "refused 11"}));
  t.c.ctl.reset();
}

TEST(Completion, ACallInsideAnotherOnesWaitCompletesOnItsOwnAndTheOuterOneWithItsEnding) {
  // The connect wait runs the loop; a handler in it makes a call of its own. The open then
  // fails: its completion says so, after the nested one's.
  Terminal t;
  Calls calls(t);
  int turns = 0;
  t.wire().onWaitOne = [&] {
    // The first turn makes the nested calls; a later one reports the socket error that ends the
    // connect wait.
    if (++turns == 1) {
      calls.Call("GetVersion");
      calls.Call("SetConfigOCX", {String("PAR_RETRY_NUM"), Integer{2}});
    } else {
      t.wire().listener->OnSocketError(10061, "refused");
    }
  };
  EXPECT_EQ(calls.Call("OpenPortTCP", {String("127.0.0.1"), Long{1001}}), rc::kNotConnected);
  EXPECT_EQ(t.rec.Take(), (Strings{"done GetVersion done 0", "done SetConfigOCX done 0",
                                   "TCPError 10061 'refused'", "done OpenPortTCP refused 4"}));
}

TEST(Completion, ATwoPartTransferCompletesWithItsLastPart) {
  Terminal t;
  t.Ready(5);
  Calls calls(t);
  const std::string packet = testing::fp::Fim{0x35}.Packet();
  const std::vector<Byte> answer(packet.begin(), packet.end());
  // The first part is acknowledged and answered inside the wait.
  int turns = 0;
  // Turns after the first only tick, so a wait that is not satisfied can reach its time-out rather
  // than loop forever.
  t.wire().onWaitOne = [&] {
    if (++turns == 1)
      t.Receive(Terminal::Frame(0x50) + Terminal::Frame(0x82, answer));
    else
      t.Tick();
  };
  ASSERT_EQ(calls.Call("OutputFP", {String("FIM35"), String(testing::fp::HexDigits(1700, 3))}), 0);
  Strings heard = t.rec.Take();
  // The call has returned 0, yet no completion is in the list: the second part is still
  // unacknowledged.
  ASSERT_EQ(heard.size(), 2u);  // the first part's acknowledgement and the module's answer
  EXPECT_EQ(heard[0], "AnsOutputFP");
  t.Receive(Terminal::Frame(0x50));
  EXPECT_EQ(t.rec.Take(), (Strings{"AnsOutputFP", "done OutputFP AnsOutputFP"}));
}

TEST(Completion, DropsAtDestructionComeInQueueOrder) {
  // The ring has wrapped (the queue runs from slot 20 to slot 2), a frame being dispatched has
  // retired the head, and its handler has emptied the queue and queued anew.
  Terminal t;
  t.Ready(10, 100);
  for (int i = 0; i < 18; ++i) {
    ASSERT_EQ(t.ctl().TestNodeLink(), 0);
    t.Receive(Terminal::Frame(0x00));
  }
  // Checks the setup: 18 answered commands move the head from slot 1 to 19, so the next three take
  // slots 19, 20 and 1 and the ring wraps.
  ASSERT_EQ(t.core().queue.QueueHead, 19);
  t.rec.Take();
  Calls calls(t);
  calls.Call("TestNodeLink");  // slot 19, retired by the frame
  calls.Call("GetCFG");        // 20, then emptied by the hot reset
  calls.Call("UserNum");       // 1, the same
  t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
    if (e.name != "AnsTestNodeLink") return;
    calls.Call("HotReset");       // slot 1
    calls.Call("GetCFG");         // 2
    calls.Call("GetTALogCount");  // 3
    t.c.ctl.reset();
  };
  // The completion follows the frame's events, but the event handler destroys the control first,
  // so TestNodeLink ends as dropped although its answer was raised. It is still listed first,
  // ahead of the calls HotReset dropped.
  t.Receive(Terminal::Frame(0x00));
  EXPECT_EQ(t.rec.Take(),
            (Strings{"AnsTestNodeLink", "done TestNodeLink dropped", "done GetCFG dropped",
                     "done UserNum dropped", "done HotReset dropped", "done GetCFG dropped",
                     "done GetTALogCount dropped"}));
}

TEST(Completion, ACoroutineNeverResumesInsideTheDestruction) {
  asio::io_context io;
  Terminal t;
  t.Ready(10, 100);
  bool destroying = false;
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // GetCFG must never be reached: the first call ends with the control gone, and the loop
        // has to stop before using it again.
        for (const char* method : {"TestNodeLink", "GetCFG"}) {
          Completion c = co_await AsyncInvoke(t.ctl(), method, {}, asio::use_awaitable);
          got.push_back(std::string(method) + (c.ending == Ending::Dropped ? " dropped" : " ?") +
                        (destroying ? " inside the destruction" : ""));
          if (!t.c.ctl) break;  // the control is gone
        }
      },
      asio::detached);
  io.poll();
  // The flag is set only during the reset, so a coroutine resumed directly by the drop, not
  // through the loop, would add the extra words to its text.
  asio::post(io, [&] {
    destroying = true;
    t.c.ctl.reset();
    destroying = false;
  });
  io.restart();
  io.poll();
  EXPECT_EQ(got, Strings{"TestNodeLink dropped"});
}

TEST(Completion, APlainCallbackRunsOnTheControlsLoopAfterTheCall) {
  // On the fake platform: posted to its loop.
  {
    Terminal t;
    // With the link closed the refusal is known at once, which makes this the strictest check that
    // the callback still waits for the loop.
    t.ctl().ClosePort();
    std::vector<std::string> got;
    async::TestNodeLink(t.ctl(), [&](std::error_code ec, const answers::TestNodeLink&) {
      got.push_back(ec == errc::no_link ? "refused" : "?");
    });
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(t.wire().RunPosted(), 1);
    EXPECT_EQ(got, Strings{"refused"});
  }
#ifndef _WIN32
  // On Asio: on the io_context's thread, from the loop.
  asio::io_context io;
  TRAXIUMctl ctl(io);
  const std::thread::id loop = std::this_thread::get_id();
  std::thread::id ran;
  bool done = false;
  async::TestNodeLink(ctl, [&](std::error_code ec, const answers::TestNodeLink&) {
    ran = std::this_thread::get_id();
    done = ec == errc::no_link;
  });
  EXPECT_FALSE(done);
  io.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(ran, loop);
#endif
}

TEST(Completion, ACoroutineReadsConsecutiveLogEntriesEachWithItsOwnRecord) {
  asio::io_context io;
  Terminal t;
  t.Ready(10, 100);
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (Byte n = 0; n < 3; ++n) {
          // The head and the record in one typed answer.
          answers::LogEntry e = co_await async::GetTALog(t.ctl(), Byte{0}, n, asio::use_awaitable);
          got.push_back(std::to_string(e.number) + " " + std::to_string(e.logId[3]) + " " +
                        std::to_string(e.operation));
        }
      },
      asio::detached);
  // The terminal answers each read as it goes out: its head, then its record.
  Byte next = 0;
  // Counts sendings, not reads, so it relies on each read going out once. The hook is set after
  // Ready, whose traffic is thus not counted.
  t.wire().onSend = [&](std::string_view) {
    const Byte n = next++;
    // Posted, so the answer arrives after the send has returned and not inside it.
    asio::post(io, [&t, n] {
      t.Receive(Head(n, static_cast<Byte>(0x40 + n)) + Record(static_cast<Byte>(0x40 + n), 1));
    });
  };
  io.poll();
  // Each round runs the coroutine's loop and then what was posted to the fake wire. The limit of
  // 10 turns a lost answer into a failed comparison instead of a hang.
  for (int i = 0; i < 10 && got.size() < 3; ++i) {
    io.restart();
    io.poll();
    t.wire().RunPosted();
  }
  EXPECT_EQ(got, (Strings{"0 64 1", "1 65 1", "2 66 1"}));
  // The hook refers to a local counter that is destroyed before the terminal, so it must be gone
  // before anything else can be sent.
  t.wire().onSend = nullptr;
  t.c.ctl.reset();
}

}  // namespace
}  // namespace trax
