// traxctl's loop on Linux: an Asio io_context with the default concurrency hint (the control
// runs the loop from inside handlers), its signal set and a steady timer.
#include <unistd.h>

#include <csignal>
#include <cstddef>

// After the standard headers: Asio's configuration reads theirs (aligned allocation).
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "tools/traxctl/loop.h"

namespace traxctl {

namespace {

// Wraps one io_context that runs posted work, the timer and the signals on the thread in Run. The
// work guard keeps Run from returning while nothing is queued.
class AsioLoop final : public Loop {
 public:
  AsioLoop() : work_(asio::make_work_guard(io_)), signals_(io_), timer_(io_) {}

  std::unique_ptr<trax::TRAXIUMctl> MakeControl(const trax::ControlOptions& options) override {
    return std::make_unique<trax::TRAXIUMctl>(io_, options);
  }
  void Post(std::function<void()> f) override { asio::post(io_, std::move(f)); }
  void Run() override { io_.run(); }
  void Stop() override {
    work_.reset();
    // Handlers still queued are left unrun.
    io_.stop();
  }
  void After(std::chrono::milliseconds delay, std::function<void()> f) override {
    // Setting a new expiry cancels a wait still pending; its handler then gets an error and skips
    // the old f.
    timer_.expires_after(delay);
    timer_.async_wait([f = std::move(f)](std::error_code ec) {
      if (!ec) f();
    });
  }
  void CancelAfter() override { timer_.cancel(); }
  void OnInterrupt(std::function<void()> f) override {
    onInterrupt_ = std::move(f);
    // The signals stay in the set after CancelInterrupt, so their default action does not come
    // back.
    if (!signalsAdded_) {
      signals_.add(SIGINT);
      signals_.add(SIGTERM);
      signalsAdded_ = true;
    }
    Arm();
  }
  void CancelInterrupt() override {
    onInterrupt_ = nullptr;
    std::error_code ignored;
    signals_.cancel(ignored);
  }

 private:
  void Arm() {
    signals_.async_wait([this](std::error_code ec, int) {
      if (ec || !onInterrupt_) return;
      // A wait takes one signal only; arming before f catches the next one even if f runs the loop
      // itself.
      Arm();
      // A copy, since f may call CancelInterrupt, which empties onInterrupt_.
      auto f = onInterrupt_;
      f();
    });
  }

  // Declared first: the members below are built on it and destroyed before it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::signal_set signals_;
  asio::steady_timer timer_;
  std::function<void()> onInterrupt_;
  bool signalsAdded_ = false;
};

}  // namespace

std::unique_ptr<Loop> MakeLoop() {
  return std::make_unique<AsioLoop>();
}

void PrepareStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
}

bool StandardInputIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

void EndProcess(int code) {
  // Flushes the C streams and destroys statics, but not objects on the stack.
  std::exit(code);
}

}  // namespace traxctl
