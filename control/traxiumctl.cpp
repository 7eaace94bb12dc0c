#include "control/traxiumctl.h"

#include "control/core.h"

namespace trax {

Core::Core(std::unique_ptr<platform::Platform> platform, ControlOptions options)
    : platform_(std::move(platform)),
      options_(std::move(options)),
      codePage_(options_.codePage),
      capture_(
          [this](const EventInfo& e, std::vector<Value>& params) { CaptureEvent(e, params); }) {
  if (std::string why = platform::CheckTcpKeepAlive(options_.tcpKeepAlive); !why.empty())
    throw std::invalid_argument(why);
  // Creation: no link, the link-layer defaults (member initialisers), then the timer.
  platform_->SetListener(this);
  // The timer starts when there is something to count (UpdateTicks): a control without a link
  // and without commands keeps no loop busy.
  ResetQueue();
}

std::string_view ResultText(Byte code) {
  switch (code) {
    case rc::kAccepted:
      return "accepted";
    case rc::kNoLink:
      return "no link open, or a link already open";
    case rc::kNoModel:
      return "no terminal model chosen";
    case rc::kNotServed:
      return "not served by the terminal model, or an empty address (or one with a port in it)";
    case rc::kNotConnected:
      return "not connected, or a value that cannot be written";
    case rc::kValueDoesNotFit:
      return "a value that does not fit";
    case rc::kQueueFull:
      return "the command queue is full";
    case rc::kOutOfRange:
      return "an argument is out of range";
    case rc::kNotTranslatable:
      return "the instruction does not translate into a module packet";
    case rc::kRunTimeError:
      return "run-time error";
  }
  return "unknown result code";
}

Byte Core::Refuse(Byte code, std::string why) {
  if (why_) *why_ = std::move(why);
  return code;
}

void Core::Explained::Done(Byte code) {
  // A call that succeeds clears the detail of the last one that failed.
  if (code == rc::kAccepted) {
    c_.lastDetail_.clear();
    return;
  }
  c_.lastDetail_ = why.empty() ? std::string(ResultText(code)) : std::move(why);
}

Byte Core::GuardRefusal(MethodId id, Byte code) {
  const std::string_view name = MethodTable()[static_cast<std::size_t>(id)].name;
  switch (code) {
    case rc::kNoLink:
      return Refuse(code, std::string(name) + ": no link is open");
    case rc::kNoModel:
      return Refuse(code, std::string(name) + ": no terminal model chosen (a SetUp method first)");
    case rc::kNotServed:
      return Refuse(code, std::string(name) + " is not served by Model " + std::to_string(Model) +
                              " (variant " + std::to_string(ModelVariant) + ")");
  }
  return code;
}

void Core::Release(std::unique_ptr<Core>& owner) noexcept {
  Core* core = owner.get();
  if (!core) return;
  // The instance stays the control's while it shuts down: a completion handler that runs
  // inside the shutdown and calls the control meets a control that refuses every call. Then
  // every call still on the stack (the control destroyed from an event handler, or from a
  // handler that runs inside one of its loop turns) unwinds on the instance, and the outermost
  // one deletes it; with none, it goes here.
  {
    Pin pin(*core);
    core->Shutdown();
    owner.release();
  }
}

void Core::Shutdown() noexcept {
  // Destruction, each step with errors ignored: no event, no link, no timer, no notification
  // any more, and every call refused; then the commands still waiting end as dropped.
  retired_ = true;
  events.sink = nullptr;
  connectAborted_ = true;
  PortType = 0;
  try {
    if (platform_->Serial().IsOpen()) platform_->Serial().Close();
  } catch (...) {
  }
  try {
    platform_->Sock().Close();
  } catch (...) {
  }
  try {
    if (platform_->Tmr().Enabled()) platform_->Tmr().Stop();
  } catch (...) {
  }
  ticking_ = false;
  platform_->SetListener(nullptr);
  DropAllCompletions();
}

Core::~Core() {
  Shutdown();  // again, when the control was shut down inside a call: closing twice does nothing
}

bool Core::NeedsTicks() const {
  // The silence count of the receiver matters only while a partial frame waits.
  return PortType != 0 || connecting_ || queue.QueueLength > 0 || queue.AnswerTicks > 0 ||
         !rx.RxBuffer.empty() || !rx.ExtBuffer.empty() || ConnectWaitTicks > 0;
}

void Core::UpdateTicks() noexcept {
  try {
    const bool need = NeedsTicks();
    if (need == ticking_) return;
    if (need)
      platform_->Tmr().Start();
    else
      platform_->Tmr().Stop();
    ticking_ = need;
  } catch (...) {
  }
}

void Core::WantTicks() {
  if (ticking_) return;
  platform_->Tmr().Start();
  ticking_ = true;
}

void Core::OnTick() {
  Pin pin(*this);
  ++TickCount;
  // The three steps of the tick, in this order, each losing only itself on an error.
  try {
    if (ConnectWaitTicks != 0 && --ConnectWaitTicks == 0) CheckOpen();
  } catch (...) {
  }
  try {
    if (rx.InterCharTicks != 0 && --rx.InterCharTicks == 0) {
      if (tracer && !rx.RxBuffer.empty())
        TraceDrop(FrameTrace::Reason::kTimedOut, rx.RxBuffer, rx.ExtBuffer);
      rx.Clear();
    }
  } catch (...) {
  }
  try {
    QueueTick();
  } catch (...) {
  }
}

TRAXIUMctl::TRAXIUMctl(std::unique_ptr<platform::Platform> platform, ControlOptions options)
    : core_(std::make_unique<Core>(std::move(platform), std::move(options))) {}

TRAXIUMctl::~TRAXIUMctl() {
  Core::Release(core_);
}

void TRAXIUMctl::SetEventSink(TRAXIUMctlEvents* sink) {
  core_->events.sink = sink;
}

void TRAXIUMctl::SetFrameObserver(std::function<void(const FrameTrace&)> observer) {
  Core& c = *core_;
  Core::Trap([&]() -> Byte {
    c.SetFrameObserver(std::move(observer));
    return 0;
  });
}

const String& TRAXIUMctl::LastResultDetail() const {
  return core_->LastDetail();
}

String TRAXIUMctl::GetVersion() {
  return kVersionText;
}

}  // namespace trax
