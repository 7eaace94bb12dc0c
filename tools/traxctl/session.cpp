#include "tools/traxctl/session.h"

#include <cstdlib>
#include <iostream>

namespace traxctl {

namespace {

// The time traxctl started: the clock of the "t" of events.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

namespace {

class DirectTarget final : public Target {
 public:
  DirectTarget(Loop& loop, const trax::ControlOptions& options, EventHandler onEvent)
      : adapter_(std::move(onEvent)), control_(loop.MakeControl(options)) {
    control_->SetEventSink(&adapter_);
  }
  trax::Value Call(std::string_view method, std::vector<trax::Value>& args) override {
    return trax::Invoke(*control_, method, args);
  }
  void ClosePort() override { control_->ClosePort(); }
  std::string LastResultDetail() override { return control_->LastResultDetail(); }

 private:
  trax::EventAdapter adapter_;  // outlives the control, which holds it as its sink
  std::unique_ptr<trax::TRAXIUMctl> control_;
};

std::unique_ptr<Target> MakeTarget(Loop& loop, const trax::ControlOptions& options, bool com,
                                   EventHandler onEvent) {
  if (com) return MakeComTarget(std::move(onEvent));
  return MakeDirectTarget(loop, options, std::move(onEvent));
}

}  // namespace

std::unique_ptr<Target> MakeDirectTarget(Loop& loop, const trax::ControlOptions& options,
                                         EventHandler onEvent) {
  return std::make_unique<DirectTarget>(loop, options, std::move(onEvent));
}

Session::Session(Loop& loop, const trax::ControlOptions& options, bool com)
    : loop_(loop),
      start_(kProcessStart),
      control_(MakeTarget(
          loop, options, com,
          [this](const trax::EventInfo& e, std::vector<trax::Value>& p) { HandleEvent(e, p); })),
      reader_(
          loop,
          [this](std::string line) {
            if (!ending_) HandleLine(line);
          },
          [this] {
            if (!ending_) HandleOverlong();
          },
          [this] { End(); }) {}

Session::~Session() = default;

void Session::Start() {
  loop_.OnInterrupt([this] { OnSignal(); });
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
  loop_.Post([this] { End(); });
}

void Session::End() {
  if (ending_) return;
  if (inCall_) {
    endAfterCall_ = true;
    return;
  }
  ending_ = true;
  reader_.Stop();
  loop_.CancelInterrupt();
  BeforeEnd();
  if (control_) {
    control_->ClosePort();
    control_.reset();
  }
  loop_.Stop();
}

trax::Value Session::Call(std::string_view method, std::vector<trax::Value>& args) {
  struct Leave {
    Session& s;
    ~Leave() {
      s.inCall_ = false;
      if (s.endAfterCall_) s.loop_.Post([&s = s] { s.End(); });
    }
  };
  inCall_ = true;
  Leave leave{*this};
  return control_->Call(method, args);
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
