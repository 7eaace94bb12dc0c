// A host written with C++20 coroutines over the control's completions: it opens a terminal,
// chooses the model, reads the attendance log count and every entry, and validates an
// identification request, each command awaited as one result, with time-outs handled by
// asking again.
//
//   log_reader HOST:PORT [SECONDS]    (SECONDS: how long to wait for an identification request)
#include <PrTRAXIUMctl/TRAXIUMctl.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace {

using trax::Byte;
using trax::Completion;
using Ending = Completion::Ending;

// Prints the reports the terminal sends on its own, and notes an identification request.
struct Sink final : trax::TRAXIUMctlEvents {
  std::optional<std::string> request;
  int entries = 0;  // second parts of log entries heard
  void IdentificationRequest(trax::String& id) override {
    std::printf("identification request %s\n", id.c_str());
    request = id;
  }
  void AnsGetTALog2(Byte&, Byte&, Byte&, Byte&, Byte& op, Byte&, Byte&, trax::String& time,
                    trax::String& fpid) override {
    std::printf("  entry: operation %d at %s, id %s\n", op, time.c_str(), fpid.c_str());
    ++entries;
  }
};

std::string Text(const Completion& c) {
  switch (c.ending) {
    case Ending::Answered:
      return c.event ? std::string(c.event->name) : "retired";
    case Ending::TimedOut:
      return "timed out";
    case Ending::Dropped:
      return "dropped";
    case Ending::Refused:
      return "refused " + std::to_string(c.result);
    case Ending::Done:
      return "done";
  }
  return "?";
}

// Awaits a command, asking again after a time-out, up to five times; the answer, or nothing.
template <class Start>
asio::awaitable<std::optional<Completion>> Ask(const char* what, Start start) {
  for (int attempt = 1; attempt <= 5; ++attempt) {
    Completion c = co_await start();
    std::printf("%s: %s\n", what, Text(c).c_str());
    if (c.ending == Ending::Answered) co_return c;
    if (c.ending != Ending::TimedOut) break;  // refused or dropped: asking again will not help
  }
  co_return std::nullopt;
}

asio::awaitable<int> Session(trax::TRAXIUMctl& ctl, Sink& sink, std::string host, long port,
                             int seconds) {
  using asio::use_awaitable;
  auto ex = co_await asio::this_coro::executor;
  if (ctl.OpenPortTCP(host, port) != 0) {
    std::printf("open: %s\n", ctl.LastResultDetail().c_str());
    co_return 1;
  }
  int rc = 0;
  auto model = co_await Ask("SetUpOrvantPlus", [&] {
    return trax::async::SetUpOrvantPlus(ctl, Byte{100}, use_awaitable);
  });
  std::optional<Completion> count;
  if (model)
    count = co_await Ask("GetTALogCount",
                         [&] { return trax::async::GetTALogCount(ctl, use_awaitable); });
  if (count && count->event && count->event->name == "AnsGetTALogCount") {
    const int entries = std::get<Byte>(count->args[1]) * 256 + std::get<Byte>(count->args[2]);
    std::printf("%d entries\n", entries);
    asio::steady_timer pause(ex);
    for (int n = 0; n < entries; ++n) {
      const Byte ms = static_cast<Byte>(n >> 8), ls = static_cast<Byte>(n & 0xFF);
      const int before = sink.entries;
      auto entry = co_await Ask("GetTALog",
                                [&] { return trax::async::GetTALog(ctl, ms, ls, use_awaitable); });
      if (!entry) {
        rc = 1;
        continue;
      }
      // The first part answers the command; the second follows it, and would answer the next
      // letter command if that were already waiting: wait for it (or a second).
      for (int i = 0; i < 10 && sink.entries == before; ++i) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(use_awaitable);
      }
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
    co_await timer.async_wait(use_awaitable);
  }
  if (sink.request) {
    auto yes = co_await Ask("AccessValidation", [&] {
      return trax::async::AccessValidation(ctl, Byte{1}, use_awaitable);
    });
    if (!yes) rc = 1;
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
