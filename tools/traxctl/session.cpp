#include "tools/traxctl/session.h"

#include <asio/post.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace traxctl {

namespace {

// The time traxctl started: the clock of the "t" of events.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

Session::Session(asio::io_context& io, const trax::ControlOptions& options)
    : io_(io),
      start_(kProcessStart),
      work_(asio::make_work_guard(io)),
      control_(std::make_unique<trax::TRAXIUMctl>(io, options)),
      adapter_(
          [this](const trax::EventInfo& e, std::vector<trax::Value>& p) { HandleEvent(e, p); }),
      signals_(io, SIGINT, SIGTERM),
      reader_(
          io,
          [this](std::string line) {
            if (!ending_) HandleLine(line);
          },
          [this] {
            if (!ending_) HandleOverlong();
          },
          [this] { End(); }) {
  control_->SetEventSink(&adapter_);
}

Session::~Session() = default;

void Session::Start() {
  signals_.async_wait([this](std::error_code ec, int) {
    if (!ec) OnSignal();
  });
  Started();
  reader_.Start();
}

void Session::LineDone() {
  reader_.Next();
}

void Session::OnSignal() {
  if (endAfterCall_) std::_Exit(130);  // a second signal while a call still runs
  if (inCall_) {
    // Ends a wait inside the call (the TCP connect wait); traxctl ends after its answer.
    endAfterCall_ = true;
    control_->ClosePort();
    signals_.async_wait([this](std::error_code ec, int) {
      if (!ec) OnSignal();
    });
    return;
  }
  End();
}

void Session::RequestEnd() {
  if (inCall_) {
    endAfterCall_ = true;
    return;
  }
  // Never from inside the control's own code (an event handler): from the loop.
  asio::post(io_, [this] { End(); });
}

void Session::End() {
  if (ending_) return;
  if (inCall_) {
    endAfterCall_ = true;
    return;
  }
  ending_ = true;
  reader_.Stop();
  std::error_code ignored;
  signals_.cancel(ignored);
  BeforeEnd();
  if (control_) {
    control_->ClosePort();
    control_.reset();
  }
  work_.reset();
  io_.stop();
}

trax::Value Session::Call(std::string_view method, std::vector<trax::Value>& args) {
  struct Leave {
    Session& s;
    ~Leave() {
      s.inCall_ = false;
      if (s.endAfterCall_) asio::post(s.io_, [&s = s] { s.End(); });
    }
  };
  inCall_ = true;
  Leave leave{*this};
  return trax::Invoke(*control_, method, args);
}

std::string Session::LastDetail() const {
  return control_ ? control_->LastResultDetail() : std::string();
}

void Session::Emit(std::string_view line) {
  if (outputBroken_) return;
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.put('\n');
  std::cout.flush();
  if (!std::cout) {
    outputBroken_ = true;
    RequestEnd();
  }
}

long long Session::Millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

}  // namespace traxctl
