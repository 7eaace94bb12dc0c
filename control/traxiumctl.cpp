#include "control/traxiumctl.h"

#include "control/core.h"
#include "platform/asio_platform.h"

namespace trax {

Core::Core(std::unique_ptr<platform::Platform> platform, ControlOptions options)
    : platform_(std::move(platform)), options_(std::move(options)), codePage_(options_.codePage) {
  // Creation: no link, the link-layer defaults (member initialisers), then the timer.
  platform_->SetListener(this);
  // The timer starts when there is something to count (UpdateTicks): a control without a link
  // and without commands keeps no loop busy.
  ResetQueue();
}

void Core::Release(std::unique_ptr<Core> core) noexcept {
  if (!core || core->calls_ == 0) return;  // deleted here
  // Destroyed from inside its own code (an event handler, a handler that the host posted and
  // that runs inside one of the control's loop turns): every call still on the stack unwinds
  // on the instance, which the outermost one deletes.
  core->Shutdown();
  core->retired_ = true;
  core.release();
}

void Core::Shutdown() noexcept {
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
  platform_->SetListener(nullptr);
}

Core::~Core() {
  // Destruction: each step with errors ignored.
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
  platform_->SetListener(nullptr);
}

bool Core::NeedsTicks() const {
  // The silence count of the receiver matters only while a partial frame waits.
  return PortType != 0 || connecting_ || queue.QueueLength > 0 || queue.AnswerTicks > 0 ||
         !rx.RxBuffer.empty() || !rx.ExtBuffer.empty() || ConnectWaitTicks > 0;
}

void Core::UpdateTicks() noexcept {
  try {
    platform::Timer& t = platform_->Tmr();
    const bool need = NeedsTicks();
    if (need && !t.Enabled())
      t.Start();
    else if (!need && t.Enabled())
      t.Stop();
  } catch (...) {
  }
}

void Core::WantTicks() {
  if (!platform_->Tmr().Enabled()) platform_->Tmr().Start();
}

void Core::OnTick() {
  Pin pin(*this);
  ++TickCount;
  // The three steps of the tick, in this order, each losing only itself on an error.
  try {
    if (ConnectWaitTicks != 0) --ConnectWaitTicks;
  } catch (...) {
  }
  try {
    if (rx.InterCharTicks != 0 && --rx.InterCharTicks == 0) rx.Clear();
  } catch (...) {
  }
  try {
    QueueTick();
  } catch (...) {
  }
}

TRAXIUMctl::TRAXIUMctl(asio::io_context& io, ControlOptions options)
    : TRAXIUMctl(platform::MakeAsioPlatform(io), std::move(options)) {}

TRAXIUMctl::TRAXIUMctl(std::unique_ptr<platform::Platform> platform, ControlOptions options)
    : core_(std::make_unique<Core>(std::move(platform), std::move(options))) {}

TRAXIUMctl::~TRAXIUMctl() {
  Core::Release(std::move(core_));
}

void TRAXIUMctl::SetEventSink(TRAXIUMctlEvents* sink) {
  core_->events.sink = sink;
}

String TRAXIUMctl::GetVersion() {
  return kVersionText;
}

}  // namespace trax
