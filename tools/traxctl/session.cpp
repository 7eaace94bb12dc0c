/*
 * Runs one control on one loop and brings it to a clean end, while the derived mode decides what
 * lines, events and frames mean. Lines from the reader go to HandleLine, which runs methods
 * through Call or CallAndComplete; events and frames come back through callbacks. The end of
 * input, a signal or a broken stream may ask for the end even while a method runs. inCall_ and
 * endAfterCall_ then put it off until the method has returned, and ending_ makes the closing steps
 * run once and keeps later lines, frames and completions from the mode.
 */
#include "tools/traxctl/session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace traxctl {

namespace {

// The time traxctl started: the clock of the "t" of events.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// The control itself, through the by-name surface.
class DirectTarget final : public Target {
 public:
  DirectTarget(Loop& loop, const trax::ControlOptions& options, EventHandler onEvent)
      : adapter_(std::move(onEvent)), control_(loop.MakeControl(options)) {
    control_->SetEventSink(&adapter_);
  }
  trax::Value Call(std::string_view method, std::vector<trax::Value>& args) override {
    return trax::Invoke(*control_, method, args);
  }
  trax::Value CallAndComplete(std::string_view method, std::vector<trax::Value>& args,
                              trax::CompletionHandler done) override {
    // An awaited open completes when the link is up or has failed, without a nested wait.
    trax::CallOptions options;
    options.openWithoutWait = true;
    return trax::InvokeAndComplete(*control_, method, args, std::move(done), options);
  }
  bool TraceFrames(std::function<void(const trax::FrameTrace&)> observer) override {
    control_->SetFrameObserver(std::move(observer));
    return true;
  }
  void ClosePort() override { control_->ClosePort(); }
  std::string LastResultDetail() override { return control_->LastResultDetail(); }

 private:
  // Members are destroyed in reverse order, so this one must stay declared before control_.
  trax::EventAdapter adapter_;  // outlives the control, which holds it as its sink
  std::unique_ptr<trax::TRAXIUMctl> control_;
};

// The component takes neither the loop nor the options, which is why main refuses options that
// differ from its defaults.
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

// Members are initialised in the order of the header: editor_ takes its copy before reader_ gets
// the pointer by move. The callbacks call virtual methods of the derived class, so none may fire
// before its constructor is done; reading therefore waits for Start.
Session::Session(Loop& loop, const trax::ControlOptions& options,
                 std::shared_ptr<LineEditor> editor, bool com)
    : loop_(loop),
      editor_(editor),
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
          [this] { End(); },
          [this](const std::string& why) { Fail("cannot read standard input: " + why); },
          std::move(editor)) {}

Session::~Session() = default;

void Session::Start() {
  // The handler is in place before Started prints anything, and Started comes before the reader,
  // so a greeting and prompt precede the first line.
  loop_.OnInterrupt([this] { OnSignal(); });
  Started();
  reader_.Start();
}

bool Session::TraceFrames() {
  return control_->TraceFrames([this](const trax::FrameTrace& frame) {
    if (!ending_) HandleTrace(frame);
  });
}

void Session::LineDone() {
  reader_.Next();
}

void Session::OnSignal() {
  // _Exit leaves at once without destructors, because the running call may never return to let the
  // posted end happen.
  if (endAfterCall_) std::_Exit(130);  // a second signal while a call still runs
  if (inCall_) {
    // Ends a wait inside the call (the TCP connect wait); traxctl ends after its answer.
    endAfterCall_ = true;
    control_->ClosePort();
    return;
  }
  End();
}

void Session::Fail(const std::string& why) {
  if (ending_) return;
  std::cerr << "traxctl: " << why << "\n" << std::flush;
  exitCode_ = 1;
  RequestEnd();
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
  // Set before the control is closed, so that a completion or frame delivered by ClosePort no
  // longer reaches the mode. BeforeEnd still finds the control alive, and stopping the loop comes
  // last because it lets main go on to destroy the session.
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

// While a call runs; an end asked for meanwhile comes after it, from the loop.
struct Session::InCall {
  explicit InCall(Session& s) : s_(s) { s_.inCall_ = true; }
  // Runs also when the method throws, so inCall_ cannot stay set. It is a flag and not a count:
  // calls must not nest.
  ~InCall() {
    s_.inCall_ = false;
    // Captures the session and not this guard, which is gone when the posted function runs.
    if (s_.endAfterCall_) s_.loop_.Post([&s = s_] { s.End(); });
  }
  Session& s_;
};

trax::Value Session::Call(std::string_view method, std::vector<trax::Value>& args) {
  InCall call(*this);
  return control_->Call(method, args);
}

trax::Value Session::CallAndComplete(std::string_view method, std::vector<trax::Value>& args,
                                     trax::CompletionHandler done) {
  // Covers only the method itself, not the wait for its ending. While an awaited answer is
  // outstanding a signal therefore ends traxctl at once, and the check below discards a late
  // completion.
  InCall call(*this);
  return control_->CallAndComplete(method, args,
                                   [this, done = std::move(done)](trax::Completion&& c) {
                                     if (!ending_) done(std::move(c));
                                   });
}

std::string Session::LastDetail() const {
  return control_ ? control_->LastResultDetail() : std::string();
}

void Session::Emit(std::string_view line) {
  if (outputBroken_) return;
  // Cleared so that an old error is not reported as the reason; if it is still 0 after a failure,
  // the message gives no reason. outputBroken_ stops further attempts, since the end comes only
  // later from the loop.
  errno = 0;
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.put('\n');
  std::cout.flush();
  if (!std::cout) {
    outputBroken_ = true;
    const int e = errno;
    Fail(std::string("cannot write standard output") +
         (e != 0 ? ": " + std::string(std::strerror(e)) : ""));
  }
}

long long Session::Millis() const {
  return Millis(std::chrono::steady_clock::now());
}

long long Session::Millis(std::chrono::steady_clock::time_point at) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
}

}  // namespace traxctl
