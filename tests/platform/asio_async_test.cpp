// The async forms on a real loop over 127.0.0.1: opens that never hold each other up, and a
// deadline on a command with the || of Asio's awaitable operators.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "control/async.h"
#include "tests/platform/loopback.h"

namespace trax::asio_test {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(AsyncOnALoop, AnOpenThatNeverAnswersFailsAfterItsOwnTimeOutWhileAnotherOneWaits) {
  asio::io_context io;
  SilentListener silentA, silentB;
  TappedControl a(io), b(io);
  a.SetTcpTimeout(10);
  b.SetTcpTimeout(40);
  const auto t0 = Clock::now();
  std::optional<double> aEnded, bEnded;
  async::OpenPortTCP(*a.ctl, "127.0.0.1", silentA.listener.port(), 0, [&](std::error_code ec) {
    EXPECT_EQ(ec, errc::not_connected);
    aEnded = Seconds(Clock::now() - t0);
  });
  asio::steady_timer later(io, 200ms);
  later.async_wait([&](std::error_code) {
    async::OpenPortTCP(*b.ctl, "127.0.0.1", silentB.listener.port(), 0, [&](std::error_code ec) {
      EXPECT_EQ(ec, errc::not_connected);
      bEnded = Seconds(Clock::now() - t0);
    });
  });
  ASSERT_TRUE(RunUntil(
      io, [&] { return aEnded.has_value(); }, 3s));
  EXPECT_GT(*aEnded, 0.85);
  EXPECT_LT(*aEnded, 1.6) << "A's time-out is its own";
  EXPECT_FALSE(bEnded);
  ASSERT_TRUE(RunUntil(
      io, [&] { return bEnded.has_value(); }, 6s));
  EXPECT_GT(*bEnded, 3.9);
}

TEST(AsyncOnALoop, ADeadlineOnACommandWithTheOrOfAwaitableOperators) {
  asio::io_context io;
  TcpListener listener;
  TappedControl c(io);
  std::optional<std::size_t> winner;
  double took = 0;
  Fd peer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await async::OpenPortTCP(*c.ctl, "127.0.0.1", listener.port(), 0,
                                    asio::use_awaitable);  // throws when it fails
        c.core().Model = 10;                               // a terminal that answers nothing
        c.core().ModelVariant = 100;
        asio::steady_timer deadline(io, 300ms);
        const auto t0 = Clock::now();
        auto r = co_await (async::TestNodeLink(*c.ctl, asio::use_awaitable) ||
                           deadline.async_wait(asio::use_awaitable));
        took = Seconds(Clock::now() - t0);
        winner = r.index();
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(
      io,
      [&] {
        if (!peer) peer = listener.Accept(0ms);
        return winner.has_value();
      },
      3s));
  EXPECT_EQ(*winner, 1u) << "the timer";
  EXPECT_LT(took, 0.6);
  // The command stays on the wire: it is sent again and ends in NodeTimeOut as ever.
  ASSERT_TRUE(RunUntil(
      io, [&] { return c.sink.timeouts > 0; }, 4s));
}

}  // namespace
}  // namespace trax::asio_test
