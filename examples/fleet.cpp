// A coroutine host serving a fleet of terminals on one io_context through the typed async API:
// it opens them all at once (an offline terminal holds up none: each open fails after its own
// connect time-out), sets each one up, and reads its whole attendance log, every command with a
// deadline of its own (the || of Asio's awaitable operators). One line a terminal says how it
// went, with the milliseconds since start.
//
//   fleet [--deadline MS] HOST:PORT...
#include <PrTRAXIUMctl/TRAXIUMctl.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using trax::Byte;
namespace async = trax::async;

constexpr auto kToken = asio::experimental::as_tuple(asio::use_awaitable);
constexpr trax::Integer kConnectTicks = 20;  // 2 s for an open
constexpr int kAttempts = 3;                 // of a command that misses its deadline or fails

struct Terminal {
  std::string host;
  long port = 0;
  std::unique_ptr<trax::TRAXIUMctl> ctl;
  bool served = false;  // online, and its whole log read
};

Clock::time_point gStart;
std::chrono::milliseconds gDeadline{300};

long long Ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gStart).count();
}

// The command that start() begins, with a deadline: (error, answer), or nothing when the
// deadline came first (the command is then cancelled: taken out of the queue if it had not
// been sent, or left to its answer, which is raised as an event only).
template <class Start>
auto WithDeadline(Start start)
    -> asio::awaitable<std::optional<typename decltype(start())::value_type>> {
  asio::steady_timer timer(co_await asio::this_coro::executor, gDeadline);
  auto first = co_await (start() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// A command, asked again while it misses its deadline or fails: its answer, or nothing.
template <class Start>
auto Ask(Start start) -> asio::awaitable<
    std::optional<std::tuple_element_t<1, typename decltype(start())::value_type>>> {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto r = co_await WithDeadline(start);
    if (r && !std::get<0>(*r)) co_return std::get<1>(std::move(*r));
  }
  co_return std::nullopt;
}

asio::awaitable<void> Serve(Terminal& t) {
  const std::string name = t.host + ":" + std::to_string(t.port);
  trax::TRAXIUMctl& ctl = *t.ctl;
  ctl.SetConfigOCX("PAR_TCP_TOUT", kConnectTicks);
  // The open waits for the connection without holding the loop: all of them proceed at once.
  if (auto [error] = co_await async::OpenPortTCP(ctl, t.host, t.port, 0, kToken); error) {
    // What the code means for an open, and why this one failed.
    std::printf(
        "[%s] offline at %lld ms: %s (%s)\n", name.c_str(), Ms(),
        std::string(trax::ResultText(trax::MethodId::OpenPortTCP, static_cast<Byte>(error.value())))
            .c_str(),
        ctl.LastResultDetail().c_str());
    co_return;
  }
  auto setUp = co_await Ask([&] { return async::SetUpOrvantPlus(ctl, Byte{100}, kToken); });
  auto count =
      setUp ? co_await Ask([&] { return async::GetTALogCount(ctl, kToken); }) : std::nullopt;
  if (!count) {
    std::printf("[%s] not set up at %lld ms\n", name.c_str(), Ms());
    ctl.ClosePort();
    co_return;
  }
  std::printf("[%s] online at %lld ms\n", name.c_str(), Ms());
  const int entries = count->MSByte * 256 + count->LSByte;
  int read = 0;
  for (int n = 0; n < entries; ++n) {
    // The entry's head and its record in one answer.
    auto entry = co_await Ask([&] {
      return async::GetTALog(ctl, static_cast<Byte>(n >> 8), static_cast<Byte>(n & 0xFF), kToken);
    });
    if (!entry || !entry->exists) continue;
    ++read;
    std::printf("[%s] entry %d: operation %d at %s, id %s\n", name.c_str(), n, entry->operation,
                entry->timeInfo.c_str(), entry->fingerprintId.c_str());
  }
  t.served = read == entries;
  std::printf("[%s] %d of %d entries read at %lld ms\n", name.c_str(), read, entries, Ms());
  ctl.ClosePort();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> targets;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--deadline" && i + 1 < argc)
      gDeadline = std::chrono::milliseconds(std::stol(argv[++i]));
    else
      targets.push_back(a);
  }
  if (targets.empty()) {
    std::fprintf(stderr, "usage: %s [--deadline MS] HOST:PORT...\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  std::vector<Terminal> fleet(targets.size());
  gStart = Clock::now();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto colon = targets[i].rfind(':');
    if (colon == std::string::npos) return 2;
    fleet[i].host = targets[i].substr(0, colon);
    fleet[i].port = std::stol(targets[i].substr(colon + 1));
    fleet[i].ctl = std::make_unique<trax::TRAXIUMctl>(io);
    asio::co_spawn(io, Serve(fleet[i]), asio::detached);
  }
  io.run();  // returns when every terminal is served or offline and its link closed
  int served = 0;
  for (const Terminal& t : fleet) served += t.served;
  std::printf("%d of %zu terminals served\n", served, fleet.size());
  return 0;
}
