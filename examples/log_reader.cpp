// A host written with C++20 coroutines over the control's completions: it opens a terminal,
// chooses the model, reads the attendance log count and every entry, and validates an
// identification request, each command awaited as one result, with time-outs handled by
// asking again. A log entry comes in two frames, its head and its record; the read's
// completion holds both, or says that the record did not come (then the entry is read again).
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

// Notes an identification request, which the terminal sends on its own.
struct Sink final : trax::TRAXIUMctlEvents {
  std::optional<std::string> request;
  void IdentificationRequest(trax::String& id) override {
    std::printf("identification request %s\n", id.c_str());
    request = id;
  }
};

std::string Text(const Completion& c) {
  switch (c.ending) {
    case Ending::Answered: {
      std::string t = c.event ? std::string(c.event->name) : "retired";
      if (c.otherKind) t += " (a frame of another kind)";
      if (c.incomplete) t += " (the rest did not come)";
      return t;
    }
    case Ending::TimedOut:
      return "timed out";
    case Ending::Dropped:
      return "dropped";
    case Ending::Refused:
      return "refused " + std::to_string(c.result);
    case Ending::Done:
      return "done";
    case Ending::Cancelled:
      return "cancelled";
  }
  return "?";
}

// Awaits a command, asking again after a time-out or an answer that is not the command's own
// (or not whole), up to five times; the answer, or nothing.
template <class Start>
asio::awaitable<std::optional<Completion>> Ask(const char* what, Start start) {
  for (int attempt = 1; attempt <= 5; ++attempt) {
    Completion c = co_await start();
    std::printf("%s: %s\n", what, Text(c).c_str());
    if (c.ending == Ending::Answered && !c.otherKind && !c.incomplete) co_return c;
    // Refused or dropped: asking again will not help.
    if (c.ending != Ending::TimedOut && c.ending != Ending::Answered) break;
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
    for (int n = 0; n < entries; ++n) {
      const Byte ms = static_cast<Byte>(n >> 8), ls = static_cast<Byte>(n & 0xFF);
      auto entry = co_await Ask("GetTALog",
                                [&] { return trax::async::GetTALog(ctl, ms, ls, use_awaitable); });
      // The head (AnsGetTALog1) and the record (AnsGetTALog2): operation, time, identifier.
      if (!entry || entry->events.size() != 2 || entry->events[1].event->name != "AnsGetTALog2") {
        std::printf("entry %d: not read\n", n);
        rc = 1;
        continue;
      }
      const std::vector<trax::Value>& record = entry->events[1].args;
      std::printf("entry %d: operation %d at %s, id %s\n", n, std::get<Byte>(record[4]),
                  std::get<trax::String>(record[7]).c_str(),
                  std::get<trax::String>(record[8]).c_str());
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
