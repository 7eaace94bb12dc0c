// The thread's message loop as an Asio execution context (platform/win32_executor.h), under
// Wine and with no io_context anywhere: the executor's properties, functions posted in line
// with the controls' own posts, dispatch, functions from other threads, work tracking and the
// loop's end; then coroutines on it that await the control's calls against a terminal played
// on 127.0.0.1, a deadline with the || of Asio's awaitable operators, and every other token
// form once.
#include <gtest/gtest.h>

#include "tests/windows/win32_support.h"
//
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "link/frame.h"
// On Windows the one header brings the async calls and the loop's executor too.
#include <PrTRAXIUMctl/TRAXIUMctl.h>

namespace trax::win32_test {
namespace {

using namespace asio::experimental::awaitable_operators;
using platform::MessageLoop;
using Ending = Completion::Ending;

const Winsock kWinsock;
const std::string kTestNodeLinkFrame = link::BuildFrame(0x00, 0, {}, 0, false);

std::string EventName(const Completion& c) {
  return c.event ? std::string(c.event->name) : "-";
}

// The terminal, on a thread of its own: it takes the control's connection and answers every
// frame with the same frame (a hot reset and a link test are answered so), or keeps silent.
class Terminal {
 public:
  explicit Terminal(bool answers) : answers_(answers), thread_([this] { Serve(); }) {}
  ~Terminal() {
    stop_ = true;
    thread_.join();
  }
  Integer iport() const { return listener_.iport(); }
  std::uint16_t port() const { return listener_.port(); }
  std::string Heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }

 private:
  void Serve() {
    Sock peer;
    while (!stop_ && !peer) peer = listener_.Accept(50ms);
    char buf[4096];
    while (!stop_) {
      if (!Ready(peer.get(), 50ms)) continue;
      int n = recv(peer.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.append(buf, static_cast<std::size_t>(n));
      }
      if (answers_) SendAll(peer.get(), std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  TcpListener listener_;
  const bool answers_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string heard_;
  std::thread thread_;  // last: it starts once the rest is there
};

// ------------------------------------------------------------------------------ the executor

TEST(LoopExecutor, ItHasThePropertiesOfAnIoExecutor) {
  MessageLoop loop;
  const MessageLoop::executor_type ex = loop.get_executor();
  EXPECT_EQ(&asio::query(ex, asio::execution::context), &loop);
  EXPECT_EQ(asio::query(ex, asio::execution::blocking), asio::execution::blocking.possibly);
  const auto never = asio::require(ex, asio::execution::blocking.never);
  EXPECT_EQ(asio::query(never, asio::execution::blocking), asio::execution::blocking.never);
  EXPECT_NE(never, ex);
  EXPECT_EQ(asio::require(never, asio::execution::blocking.possibly), ex);
  const auto continuation = asio::prefer(ex, asio::execution::relationship.continuation);
  EXPECT_EQ(asio::query(continuation, asio::execution::relationship),
            asio::execution::relationship.continuation);
  EXPECT_EQ(asio::query(asio::require(continuation, asio::execution::relationship.fork),
                        asio::execution::relationship),
            asio::execution::relationship.fork);
  const auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  EXPECT_EQ(asio::query(tracked, asio::execution::outstanding_work),
            asio::execution::outstanding_work.tracked);
  EXPECT_EQ(asio::query(ex, asio::execution::outstanding_work),
            asio::execution::outstanding_work.untracked);
  EXPECT_EQ(tracked, ex) << "tracked or not, the same executor";

  // Through the polymorphic executor of Asio's I/O objects.
  asio::any_io_executor any = never;
  EXPECT_EQ(&asio::query(any, asio::execution::context),
            static_cast<asio::execution_context*>(&loop));
  EXPECT_EQ(any.target<MessageLoop::executor_type>()->query(asio::execution::blocking),
            asio::execution::blocking.never);

  MessageLoop other;
  EXPECT_NE(other.get_executor(), ex) << "another context";
  EXPECT_TRUE(ex.running_in_this_thread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = ex.running_in_this_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(LoopExecutor, PostAndDeferRunLaterFromTheLoopAndDispatchRunsAtOnceOnItsThread) {
  MessageLoop loop;
  std::vector<int> ran;
  asio::post(loop, [&] { ran.push_back(1); });
  asio::dispatch(loop, [&] { ran.push_back(0); });
  asio::defer(loop, [&] {
    ran.push_back(2);
    // Inside a function of the loop: at once again, and a post after what waits.
    asio::post(loop, [&] { ran.push_back(4); });
    asio::dispatch(loop, [&] { ran.push_back(3); });
  });
  EXPECT_EQ(ran, (std::vector<int>{0}));
  EXPECT_EQ(loop.outstanding_work(), 2u) << "the two that wait";
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 5; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  // A dispatch on the loop's thread runs inside the call: what it throws reaches the caller.
  EXPECT_THROW(asio::dispatch(loop, [] { throw std::runtime_error("at once"); }),
               std::runtime_error);
}

TEST(LoopExecutor, ItsFunctionsAndAControlsCompletionsRunInTheOrderTheyWerePosted) {
  // A plain callback's completion goes to the control's loop (the thread's window): the
  // loop's own functions keep their place beside it.
  MessageLoop loop;
  TappedControl c;
  std::vector<std::string> ran;
  DWORD callbackThread = 0;
  asio::post(loop, [&] { ran.push_back("first"); });
  AsyncInvoke(*c.ctl, "TestNodeLink", {}, [&](Completion got) {
    ran.push_back(got.ending == Ending::Refused ? "refused " + std::to_string(got.result) : "?");
    callbackThread = GetCurrentThreadId();
  });
  asio::post(loop, [&] { ran.push_back("last"); });
  EXPECT_TRUE(ran.empty()) << "a refusal too completes after the call";
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "refused 1", "last"}));
  EXPECT_EQ(callbackThread, GetCurrentThreadId());
}

TEST(LoopExecutor, FunctionsFromOtherThreadsRunOnTheLoopsThreadInTheOrderTheyCame) {
  // No control on the thread: the loop alone keeps the thread's window.
  MessageLoop loop;
  const DWORD loopThread = GetCurrentThreadId();
  std::vector<int> ran;
  std::vector<DWORD> threads;
  auto record = [&](int i) {
    ran.push_back(i);
    threads.push_back(GetCurrentThreadId());
  };
  std::thread worker([&, ex = loop.get_executor()] {
    for (int i = 0; i < 200; ++i) asio::post(ex, [&record, i] { record(i); });
    asio::dispatch(ex, [&record] { record(200); });  // not at once: on the loop's thread
  });
  worker.join();
  EXPECT_TRUE(ran.empty()) << "nothing ran on the worker";
  EXPECT_EQ(loop.outstanding_work(), 201u);
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 201; }));
  for (int i = 0; i < 201; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
  for (DWORD t : threads) ASSERT_EQ(t, loopThread);
  EXPECT_EQ(loop.outstanding_work(), 0u);
}

TEST(LoopExecutor, PostsFromTwoThreadsAndFromTheLoopWhileItRunsAllRunOnceInTheirOrder) {
  MessageLoop loop;
  const DWORD loopThread = GetCurrentThreadId();
  constexpr int kEach = 3000;
  std::vector<int> fromA, fromB, fromLoop;
  bool elsewhere = false;
  auto worker = [&](std::vector<int>& into) {
    return std::thread([&, ex = loop.get_executor()] {
      for (int i = 0; i < kEach; ++i)
        asio::post(ex, [&, i] {
          elsewhere = elsewhere || GetCurrentThreadId() != loopThread;
          into.push_back(i);
        });
    });
  };
  std::thread a = worker(fromA), b = worker(fromB);
  int posted = 0;
  const bool all = RunUntil(
      [&] {
        // The loop posts its own while the workers post theirs.
        if (posted < kEach) asio::post(loop, [&, i = posted++] { fromLoop.push_back(i); });
        return fromA.size() == kEach && fromB.size() == kEach && fromLoop.size() == kEach;
      },
      20s);
  a.join();
  b.join();
  ASSERT_TRUE(all) << fromA.size() << " " << fromB.size() << " " << fromLoop.size();
  EXPECT_FALSE(elsewhere);
  for (const auto* got : {&fromA, &fromB, &fromLoop})
    for (int i = 0; i < kEach; ++i) ASSERT_EQ((*got)[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(loop.outstanding_work(), 0u);
}

TEST(LoopExecutor, TrackedExecutorsAndWaitingFunctionsAreItsOutstandingWork) {
  MessageLoop loop;
  EXPECT_EQ(loop.outstanding_work(), 0u);
  {
    auto tracked = asio::prefer(loop.get_executor(), asio::execution::outstanding_work.tracked);
    EXPECT_EQ(loop.outstanding_work(), 1u);
    auto copy = tracked;
    EXPECT_EQ(loop.outstanding_work(), 2u);
    auto moved = std::move(copy);
    EXPECT_EQ(loop.outstanding_work(), 2u) << "a move takes the work along";
    copy = moved;
    EXPECT_EQ(loop.outstanding_work(), 3u);
    moved = loop.get_executor();
    EXPECT_EQ(loop.outstanding_work(), 2u) << "replaced by an untracked one";
    asio::any_io_executor any = tracked;
    EXPECT_EQ(loop.outstanding_work(), 3u);
    auto untracked = asio::require(tracked, asio::execution::outstanding_work.untracked);
    EXPECT_EQ(asio::query(untracked, asio::execution::outstanding_work),
              asio::execution::outstanding_work.untracked);
    EXPECT_EQ(loop.outstanding_work(), 3u);
    // A work guard, as the control's calls in flight hold one.
    auto guard = asio::make_work_guard(loop.get_executor());
    EXPECT_EQ(loop.outstanding_work(), 4u);
    guard.reset();
    EXPECT_EQ(loop.outstanding_work(), 3u);
  }
  EXPECT_EQ(loop.outstanding_work(), 0u);
  asio::post(loop, [] {});
  EXPECT_EQ(loop.outstanding_work(), 1u);
  ASSERT_TRUE(RunUntil([&] { return loop.outstanding_work() == 0; }));
}

TEST(LoopExecutor, WhatAPostedFunctionThrowsStaysOutOfTheHostsLoop) {
  MessageLoop loop;
  int threw = 0;
  bool after = false;
  asio::post(loop, [&] {
    ++threw;
    throw std::runtime_error("lost");
  });
  std::thread([&threw, ex = loop.get_executor()] {
    asio::post(ex, [&threw] {
      ++threw;
      throw std::runtime_error("lost too");
    });
  }).join();
  asio::post(loop, [&] { after = true; });
  ASSERT_TRUE(RunUntil([&] { return after && threw == 2; }));
  EXPECT_EQ(loop.outstanding_work(), 0u);
}

TEST(LoopExecutor, TheLoopsEndDestroysWhatWaitsUnrunAndWhatIsGivenAfterIt) {
  auto sentinel = std::make_shared<int>(0);
  bool ran = false;
  std::optional<MessageLoop::executor_type> kept;
  {
    MessageLoop loop;
    kept.emplace(asio::prefer(loop.get_executor(), asio::execution::outstanding_work.tracked));
    asio::post(loop, [&ran, sentinel] { ran = true; });
    std::thread([&ran, sentinel, ex = loop.get_executor()] {
      asio::post(ex, [&ran, sentinel] { ran = true; });
    }).join();
    EXPECT_EQ(sentinel.use_count(), 3);
  }
  EXPECT_EQ(sentinel.use_count(), 1) << "destroyed with the loop";
  asio::post(*kept, [&ran, sentinel] { ran = true; });
  asio::dispatch(*kept, [&ran, sentinel] { ran = true; });
  EXPECT_EQ(sentinel.use_count(), 1) << "destroyed at once";
  RunFor(150ms);
  EXPECT_FALSE(ran);
  kept.reset();  // a tracked executor that outlives its loop lets go of it safely
}

// ------------------------------------------------------------------ coroutines on the loop

TEST(LoopCoroutine, AwaitsTheControlsCallsAgainstATerminalOn127001) {
  MessageLoop loop;
  Terminal terminal(true);
  TappedControl c;
  const DWORD loopThread = GetCurrentThreadId();
  std::vector<std::string> got;
  std::vector<DWORD> threads;
  bool done = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // No link yet: refused at once, and still after the call.
        Completion c1 =
            co_await AsyncInvoke(*c.ctl, std::string("TestNodeLink"), {}, asio::use_awaitable);
        threads.push_back(GetCurrentThreadId());
        got.push_back(c1.ending == Ending::Refused ? "refused " + std::to_string(c1.result) : "?");
        // The arguments outside the co_await: GCC 12 cannot keep an initializer list in a
        // coroutine frame.
        std::vector<Value> address{String("127.0.0.1"), Long{terminal.iport()}, Long{0}};
        Completion open = co_await AsyncInvoke(*c.ctl, std::string("OpenPortTCP"),
                                               std::move(address), asio::use_awaitable);
        threads.push_back(GetCurrentThreadId());
        got.push_back(open.ending == Ending::Done ? "open " + std::to_string(open.result) : "?");
        Completion setUp =
            co_await AsyncInvoke(*c.ctl, std::string("SetUpORVANT"), {}, asio::use_awaitable);
        threads.push_back(GetCurrentThreadId());
        got.push_back(setUp.ending == Ending::Answered ? EventName(setUp) : "?");
        Completion test =
            co_await AsyncInvoke(*c.ctl, std::string("TestNodeLink"), {}, asio::use_awaitable);
        threads.push_back(GetCurrentThreadId());
        got.push_back(test.ending == Ending::Answered ? EventName(test) : "?");
        done = true;
      },
      asio::detached);
  EXPECT_GT(loop.outstanding_work(), 0u) << "the coroutine waits";
  ASSERT_TRUE(RunUntil([&] { return done; }, 5s)) << testing::PrintToString(got);
  EXPECT_EQ(got,
            (std::vector<std::string>{"refused 1", "open 0", "AnsHotReset", "AnsTestNodeLink"}));
  EXPECT_EQ(threads, std::vector<DWORD>(4, loopThread));
  EXPECT_EQ(c.sink.hotResets, 1);
  EXPECT_EQ(terminal.Heard(), link::BuildFrame(0x01, 0, {}, 0, false) + kTestNodeLinkFrame);
  ASSERT_TRUE(RunUntil([&] { return loop.outstanding_work() == 0; }));
}

TEST(LoopCoroutine, ADeadlineOnACommandWithTheOrOfAwaitableOperators) {
  MessageLoop loop;
  Terminal terminal(false);
  TappedControl c;
  std::optional<std::size_t> winner;
  double took = 0;
  DWORD resumedOn = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // The arguments outside the co_await: GCC 12 cannot keep an initializer list in a
        // coroutine frame.
        std::vector<Value> address{String("127.0.0.1"), Long{terminal.iport()}, Long{0}};
        Completion open = co_await AsyncInvoke(*c.ctl, std::string("OpenPortTCP"),
                                               std::move(address), asio::use_awaitable);
        EXPECT_EQ(open.ending, Ending::Done);
        c.core().Model = 10;  // a terminal that answers nothing
        c.core().ModelVariant = 100;
        // The timer waits on a service of the loop's own (a thread of Asio's): its completion
        // comes back to the loop from there.
        asio::steady_timer deadline(co_await asio::this_coro::executor, 300ms);
        const auto t0 = Clock::now();
        auto r =
            co_await (AsyncInvoke(*c.ctl, std::string("TestNodeLink"), {}, asio::use_awaitable) ||
                      deadline.async_wait(asio::use_awaitable));
        took = Seconds(Clock::now() - t0);
        resumedOn = GetCurrentThreadId();
        winner = r.index();
      },
      asio::detached);
  ASSERT_TRUE(RunUntil([&] { return winner.has_value(); }, 3s));
  EXPECT_EQ(*winner, 1u) << "the timer";
  EXPECT_GT(took, 0.25);
  EXPECT_LT(took, 0.8);
  EXPECT_EQ(resumedOn, GetCurrentThreadId());
  // The command stays on the wire: it is sent again and ends in NodeTimeOut as ever.
  ASSERT_TRUE(RunUntil([&] { return c.sink.timeouts > 0; }, 6s));
  EXPECT_GE(terminal.Heard().size(), 2 * kTestNodeLinkFrame.size());
  ASSERT_TRUE(RunUntil([&] { return loop.outstanding_work() == 0; }));
}

TEST(LoopCoroutine, AnAnswerBeforeTheDeadlineWinsAndTheTimerEndsAtOnce) {
  MessageLoop loop;
  Terminal terminal(true);
  TappedControl c;
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", terminal.iport(), 0), rc::kAccepted);
  ASSERT_EQ(c->SetUpORVANT(), rc::kAccepted);
  ASSERT_TRUE(RunUntil([&] { return c.sink.hotResets == 1; }));
  std::optional<std::string> got;
  double took = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer deadline(loop, 20s);
        const auto t0 = Clock::now();
        auto r =
            co_await (AsyncInvoke(*c.ctl, std::string("TestNodeLink"), {}, asio::use_awaitable) ||
                      deadline.async_wait(asio::use_awaitable));
        // || waits for the cancelled timer's own completion, which comes from Asio's thread.
        took = Seconds(Clock::now() - t0);
        got = r.index() == 0 ? EventName(std::get<0>(r)) : "the timer";
      },
      asio::detached);
  ASSERT_TRUE(RunUntil([&] { return got.has_value(); }, 5s));
  EXPECT_EQ(*got, "AnsTestNodeLink");
  EXPECT_LT(took, 2.0);
  ASSERT_TRUE(RunUntil([&] { return loop.outstanding_work() == 0; }));
}

// ----------------------------------------------------------------------- the other tokens

TEST(LoopTokens, UseFutureIsReadyOnceTheLoopHasRunTheAnswer) {
  Terminal terminal(true);
  TappedControl c;
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", terminal.iport(), 0), rc::kAccepted);
  ASSERT_EQ(c->SetUpORVANT(), rc::kAccepted);
  std::future<Completion> f = AsyncInvoke(*c.ctl, "TestNodeLink", {}, asio::use_future);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(RunUntil([&] { return f.wait_for(0s) == std::future_status::ready; }));
  Completion got = f.get();
  EXPECT_EQ(got.ending, Ending::Answered);
  EXPECT_EQ(EventName(got), "AnsTestNodeLink");
  EXPECT_EQ(c.sink.hotResets, 1);
}

TEST(LoopTokens, ADeferredCallIsMadeOnlyWhenLaunchedHereFromACoroutineOnTheLoop) {
  MessageLoop loop;
  Terminal terminal(true);
  TappedControl c;
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", terminal.iport(), 0), rc::kAccepted);
  ASSERT_EQ(c->SetUpORVANT(), rc::kAccepted);
  ASSERT_TRUE(RunUntil([&] { return c.sink.hotResets == 1; }));
  auto op = AsyncInvoke(*c.ctl, "TestNodeLink", {}, asio::experimental::deferred);
  RunFor(200ms);
  const std::string hotReset = link::BuildFrame(0x01, 0, {}, 0, false);
  EXPECT_EQ(terminal.Heard(), hotReset) << "nothing sent before the launch";
  std::optional<Completion> got;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { got = co_await std::move(op)(asio::use_awaitable); },
      asio::detached);
  ASSERT_TRUE(RunUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->ending, Ending::Answered);
  EXPECT_EQ(EventName(*got), "AnsTestNodeLink");
  EXPECT_EQ(terminal.Heard(), hotReset + kTestNodeLinkFrame);
}

}  // namespace
}  // namespace trax::win32_test
