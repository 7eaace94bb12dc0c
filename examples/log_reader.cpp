// A host written with C++20 coroutines over the control's completions: it opens a terminal,
// chooses the model, reads the attendance log count and every entry, and validates an
// identification request, each command awaited as one result, with time-outs handled by
// asking again, through the typed results of trax::async. A log entry comes in two frames, its
// head and its record; the read's answer holds both (trax::answers::LogEntry), or the read ends
// with errc::incomplete when the record did not come (then the entry is read again).
//
//   log_reader HOST:PORT [SECONDS]    (SECONDS: how long to wait for an identification request)
#include <PrTRAXIUMctl/TRAXIUMctl.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>

namespace {

using trax::Byte;

// Notes an identification request, which the terminal sends on its own.
struct Sink final : trax::TRAXIUMctlEvents {
  std::optional<std::string> request;
  void IdentificationRequest(trax::String& id) override {
    std::printf("identification request %s\n", id.c_str());
    request = id;
  }
};

// The errors worth asking again for: no answer in time, a frame of another kind in place of the
// answer, a log entry's record that did not come.
bool Again(std::error_code e) {
  return e == trax::errc::timed_out || e == trax::errc::other_kind || e == trax::errc::incomplete;
}

// Awaits a command, asking again (up to five times) while Again says so; the answer, or nothing.
// start() gives the command's awaitable with as_tuple: (error, answer).
template <class Start>
auto Ask(const char* what, Start start) -> asio::awaitable<
    std::optional<std::tuple_element_t<1, typename decltype(start())::value_type>>> {
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto [error, answer] = co_await start();
    std::printf("%s: %s\n", what, error ? error.message().c_str() : "answered");
    if (!error) co_return answer;
    if (!Again(error)) break;  // refused, dropped: asking again will not help
  }
  co_return std::nullopt;
}

asio::awaitable<int> Session(trax::TRAXIUMctl& ctl, Sink& sink, std::string host, long port,
                             int seconds) {
  namespace async = trax::async;
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  // The open completes when the link is up or has failed, without a wait inside the call.
  if (auto [error] = co_await async::OpenPortTCP(ctl, host, port, 0, token); error) {
    std::printf("open: %s (%s)\n", error.message().c_str(), ctl.LastResultDetail().c_str());
    co_return 1;
  }
  int rc = 0;
  auto model = co_await Ask("SetUpOrvantPlus",
                            [&] { return async::SetUpOrvantPlus(ctl, Byte{100}, token); });
  std::optional<trax::answers::GetTALogCount> count;
  if (model)
    count = co_await Ask("GetTALogCount", [&] { return async::GetTALogCount(ctl, token); });
  if (count) {
    const int entries = count->MSByte * 256 + count->LSByte;
    std::printf("%d entries\n", entries);
    for (int n = 0; n < entries; ++n) {
      const Byte ms = static_cast<Byte>(n >> 8), ls = static_cast<Byte>(n & 0xFF);
      // The entry's head and its record, in one answer.
      auto entry = co_await Ask("GetTALog", [&] { return async::GetTALog(ctl, ms, ls, token); });
      if (!entry || !entry->exists) {
        std::printf("entry %d: not read\n", n);
        rc = 1;
        continue;
      }
      std::printf("entry %d: operation %d at %s, id %s\n", n, entry->operation,
                  entry->timeInfo.c_str(), entry->fingerprintId.c_str());
    }
  } else {
    rc = 1;
  }
  // An identification request: the host says yes.
  std::printf("waiting for an identification request\n");
  std::fflush(stdout);
  asio::steady_timer timer(ex);
  for (int i = 0; i < seconds * 10 && !sink.request; ++i) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (sink.request) {
    // The verdict has no answer of its own: the terminal's next frame of its kind retires it
    // (other_kind), or nothing does (timed_out); either way it was sent.
    auto [error, verdict] = co_await async::AccessValidation(ctl, Byte{1}, token);
    std::printf("AccessValidation: %s\n", error ? error.message().c_str() : "answered");
    if (error && error != trax::errc::other_kind && error != trax::errc::timed_out) rc = 1;
  }
  ctl.ClosePort();
  std::printf("done\n");
  co_return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT [SECONDS]\n", argv[0]);
    return 2;
  }
  std::string target = argv[1];
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return 2;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 0;
  asio::io_context io;
  trax::TRAXIUMctl ctl(io);
  Sink sink;
  ctl.SetEventSink(&sink);
  int rc = 1;
  asio::co_spawn(
      io, Session(ctl, sink, target.substr(0, colon), std::stol(target.substr(colon + 1)), seconds),
      [&](std::exception_ptr e, int r) { rc = e ? 1 : r; });
  io.run();  // returns when the session is over and the link is closed
  return rc;
}
