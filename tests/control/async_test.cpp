// The async forms: opens that complete without a nested wait, each with its own time-out, and
// per-operation cancellation, on the fake platform (the loop by hand).
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "control/async.h"
#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;

// The typed completion of one async call, as text, once the loop has run what was posted:
// "waiting", "ok" (with the answering event, if any) or the error's name.
struct Ended {
  bool ended = false;
  std::error_code error;
  std::string answeredBy;
  std::string Text() const {
    if (!ended) return "waiting";
    if (!error) return answeredBy.empty() ? "ok" : "ok " + answeredBy;
    if (error == asio::error::operation_aborted) return "aborted";
    switch (static_cast<errc>(error.value())) {
      case errc::no_link:
        return "no_link";
      case errc::not_connected:
        return "not_connected";
      case errc::run_time_error:
        return "run_time_error";
      case errc::dropped:
        return "dropped";
      case errc::timed_out:
        return "timed_out";
      default:
        return error.message();
    }
  }
  auto Handler() {
    return [this](std::error_code ec, auto&&... answer) {
      ended = true;
      error = ec;
      ((answeredBy = answer.answeredBy ? std::string(answer.answeredBy->name) : ""), ...);
    };
  }
};

Byte SetTimeout(Terminal& t, Integer ticks) {
  return t.ctl().SetConfigOCX("PAR_TCP_TOUT", ticks);
}

TEST(AsyncOpen, ManyOpensProceedAtOnceEachWithItsOwnTimeOut) {
  // A opens with 10 ticks, B two ticks later with 40: A fails after its own 10, B connects.
  Terminal a, b;
  SetTimeout(a, 10);
  SetTimeout(b, 40);
  Ended ea, eb;
  async::OpenPortTCP(a.ctl(), "127.0.0.1", 1001, 0, ea.Handler());
  EXPECT_EQ(a.wire().waitOneCalls + a.wire().runOnceCalls, 0) << "no loop turn inside the call";
  EXPECT_EQ(a.wire().sock, testing::FakeWire::Sock::Connecting);
  a.Tick(2);
  async::OpenPortTCP(b.ctl(), "127.0.0.1", 1002, 0, eb.Handler());
  for (int tick = 3; tick <= 10; ++tick) a.Tick(), b.Tick();
  a.wire().RunPosted();
  EXPECT_EQ(ea.Text(), "not_connected");
  EXPECT_EQ(a.ctl().LastResultDetail(), "127.0.0.1:1001: no answer within 10 ticks (PAR_TCP_TOUT)");
  EXPECT_EQ(a.wire().sock, testing::FakeWire::Sock::Closed);
  EXPECT_EQ(a.core().PortType, 0);
  b.wire().RunPosted();
  EXPECT_EQ(eb.Text(), "waiting");
  b.wire().listener->OnSocketConnect();
  b.wire().RunPosted();
  EXPECT_EQ(eb.Text(), "ok");
  EXPECT_EQ(b.core().PortType, 2);
  EXPECT_EQ(b.ctl().TestNodeLink(), 2);  // the link is open: no model yet
}

TEST(AsyncOpen, EveryEndingAsTheBlockingFormHasItWithTheSameEvents) {
  struct Case {
    const char* name;
    std::function<void(Terminal&, Ended&)> run;
    std::string ending;
    Strings events;
    Byte port;  // the link afterwards
  };
  const Case cases[] = {
      {"refused",
       [](Terminal& t, Ended& e) {
         async::OpenPortRem(t.ctl(), "127.0.0.1", 1001, 0, e.Handler());
         t.wire().listener->OnSocketError(10061, "refused");
       },
       "not_connected",
       {"TCPError 10061 'refused'"},
       0},
      {"closed while it waits",
       [](Terminal& t, Ended& e) {
         async::OpenPortTCP(t.ctl(), "127.0.0.1", 1001, 0, e.Handler());
         t.ctl().ClosePort();
       },
       "dropped",
       {},
       0},
      {"no wait at all with a time-out of 0",
       [](Terminal& t, Ended& e) {
         SetTimeout(t, 0);
         async::OpenPort(t.ctl(), 0, "127.0.0.1", 1001, 0, e.Handler());
       },
       "not_connected",
       {},
       0},
      {"a UDP host name looked up",
       [](Terminal& t, Ended& e) {
         t.wire().bindLooksUp = true;
         async::OpenPortUDP(t.ctl(), "terminal.example", 5500, 5501, e.Handler());
         EXPECT_EQ(t.core().PortType, 0);
         t.wire().listener->OnSocketConnect();
       },
       "ok",
       {},
       3},
      {"a UDP host name not found",
       [](Terminal& t, Ended& e) {
         t.wire().bindLooksUp = true;
         async::OpenPortUDP(t.ctl(), "nowhere.example", 5500, 5501, e.Handler());
         t.wire().listener->OnSocketError(11001, "host not found");
       },
       "run_time_error",
       {},
       0},
      {"a serial port opens at once",
       [](Terminal& t, Ended& e) { async::OpenPortCom(t.ctl(), 1, "", e.Handler()); },
       "ok",
       {},
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Terminal t;
    Ended e;
    k.run(t, e);
    EXPECT_EQ(e.Text(), "waiting") << "posted, never inside the call";
    t.wire().RunPosted();
    EXPECT_EQ(e.Text(), k.ending);
    EXPECT_EQ(t.rec.Take(), k.events);
    EXPECT_EQ(t.core().PortType, k.port);
  }
}

TEST(AsyncOpen, WhileItWaitsTheLinkIsNotOpenAndAnotherOpenIsRefused) {
  Terminal t;
  Ended e, second;
  async::OpenPortTCP(t.ctl(), "127.0.0.1", 1001, 0, e.Handler());
  EXPECT_EQ(t.ctl().TestNodeLink(), rc::kNoLink);
  EXPECT_EQ(t.ctl().OpenPortUDP("127.0.0.1"), rc::kNoLink);
  EXPECT_EQ(t.ctl().LastResultDetail(), "a connect wait is running");
  // Destroyed meanwhile: dropped, from the loop.
  t.c.ctl.reset();
  t.wire().RunPosted();
  EXPECT_EQ(e.Text(), "dropped");
}

TEST(AsyncCancel, ACommandNotYetSentLeavesTheQueueAndOneOnTheWireStays) {
  Terminal t;
  t.Ready(10, 100);
  t.Sent();
  asio::cancellation_signal head, behind, third;
  Ended eh, eb, et;
  async::TestNodeLink(t.ctl(), asio::bind_cancellation_slot(head.slot(), eh.Handler()));
  async::GetCFG(t.ctl(), asio::bind_cancellation_slot(behind.slot(), eb.Handler()));
  async::UserNum(t.ctl(), asio::bind_cancellation_slot(third.slot(), et.Handler()));
  ASSERT_EQ(t.core().queue.QueueLength, 3);
  // Total: GetCFG was never sent, so it goes; terminal: the head stays on the wire.
  behind.emit(asio::cancellation_type::total);
  head.emit(asio::cancellation_type::terminal);
  t.wire().RunPosted();
  EXPECT_EQ(eb.Text(), "aborted");
  EXPECT_EQ(eh.Text(), "aborted");
  EXPECT_EQ(t.core().queue.QueueLength, 2);
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x00)});  // the head went out, nothing more
  // The head's answer is still an event, and the next command is UserNum.
  t.Receive(Terminal::Frame(0x00));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsTestNodeLink"});
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x70)});
  t.Receive(Terminal::Frame(0x70, {0, 5}));
  t.wire().RunPosted();
  EXPECT_EQ(et.Text(), "ok AnsUserNum");
  // A partial cancellation of a command behind the head leaves it queued; an ended call is
  // not cancelled again.
  asio::cancellation_signal a, b;
  Ended ea, eb2;
  async::TestNodeLink(t.ctl(), asio::bind_cancellation_slot(a.slot(), ea.Handler()));
  async::GetCFG(t.ctl(), asio::bind_cancellation_slot(b.slot(), eb2.Handler()));
  b.emit(asio::cancellation_type::partial);
  EXPECT_EQ(t.core().queue.QueueLength, 2);
  t.Receive(Terminal::Frame(0x00));
  t.Receive(Terminal::Frame(0x03, {1, 2, 3, 4, 5, 6}));
  t.wire().RunPosted();
  EXPECT_EQ(ea.Text(), "ok AnsTestNodeLink");
  EXPECT_EQ(eb2.Text(), "aborted");
  a.emit(asio::cancellation_type::total);
  t.wire().RunPosted();
  EXPECT_EQ(ea.Text(), "ok AnsTestNodeLink");
}

TEST(AsyncCancel, ACancelledOpenLeavesNoLink) {
  Terminal t;
  asio::cancellation_signal s;
  Ended e;
  async::OpenPortTCP(t.ctl(), "127.0.0.1", 1001, 0,
                     asio::bind_cancellation_slot(s.slot(), e.Handler()));
  s.emit(asio::cancellation_type::terminal);
  t.wire().RunPosted();
  EXPECT_EQ(e.Text(), "aborted");
  EXPECT_EQ(t.wire().sock, testing::FakeWire::Sock::Closed);
  // A late connection report changes nothing; the control opens again.
  t.wire().listener->OnSocketConnect();
  EXPECT_EQ(t.core().PortType, 0);
  Ended again;
  async::OpenPortTCP(t.ctl(), "127.0.0.1", 1001, 0, again.Handler());
  t.wire().listener->OnSocketConnect();
  t.wire().RunPosted();
  EXPECT_EQ(again.Text(), "ok");
}

TEST(AsyncForms, AFutureAndADeferredOperation) {
  Terminal t;
  t.Ready(10, 100);
  // A future: set through its handler's own executor (Asio's, on a thread of its own), once
  // the answer has come.
  std::future<answers::GetCFG> f = async::GetCFG(t.ctl(), asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  t.Receive(Terminal::Frame(0x03, {1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get().Cfg5, 6);
  // A deferred operation starts only when it is given its handler.
  auto op = async::TestNodeLink(t.ctl(), asio::experimental::deferred);
  EXPECT_EQ(t.core().queue.QueueLength, 0);
  Ended e;
  std::move(op)(e.Handler());
  EXPECT_EQ(t.core().queue.QueueLength, 1);
  t.Receive(Terminal::Frame(0x00));
  t.wire().RunPosted();
  EXPECT_EQ(e.Text(), "ok AnsTestNodeLink");
}

}  // namespace
}  // namespace trax
