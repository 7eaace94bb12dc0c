#include "tools/traxctl/session.h"

#include <cstdlib>
#include <iostream>

namespace traxctl {

namespace {

// The time traxctl started: the clock of the "t" of events.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

Session::Session(Loop& loop, const trax::ControlOptions& options,
                 std::shared_ptr<LineEditor> editor)
    : loop_(loop),
      editor_(editor),
      start_(kProcessStart),
      control_(loop.MakeControl(options)),
      adapter_(
          [this](const trax::EventInfo& e, std::vector<trax::Value>& p) { HandleEvent(e, p); }),
      reader_(
          loop,
          [this](std::string line) {
            if (!ending_) HandleLine(line);
          },
          [this] {
            if (!ending_) HandleOverlong();
          },
          [this] { End(); }, std::move(editor)) {
  control_->SetEventSink(&adapter_);
}

Session::~Session() = default;

void Session::Start() {
  loop_.OnInterrupt([this] { OnSignal(); });
  Started();
  reader_.Start();
}

void Session::TraceFrames() {
  control_->SetFrameObserver([this](const trax::FrameTrace& frame) {
    if (!ending_) HandleTrace(frame);
  });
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
  return trax::Invoke(*control_, method, args);
}

trax::Value Session::CallAndComplete(std::string_view method, std::vector<trax::Value>& args,
                                     trax::CompletionHandler done) {
  struct Leave {
    Session& s;
    ~Leave() {
      s.inCall_ = false;
      if (s.endAfterCall_) s.loop_.Post([&s = s] { s.End(); });
    }
  };
  inCall_ = true;
  Leave leave{*this};
  return trax::InvokeAndComplete(*control_, method, args,
                                 [this, done = std::move(done)](trax::Completion&& c) {
                                   if (!ending_) done(std::move(c));
                                 });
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
  return Millis(std::chrono::steady_clock::now());
}

long long Session::Millis(std::chrono::steady_clock::time_point at) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
}

}  // namespace traxctl
