#include "control/traxiumctl.h"

#include "control/core.h"

namespace trax {

Core::Core(std::unique_ptr<platform::Platform> platform, ControlOptions options)
    : platform_(std::move(platform)), options_(std::move(options)), codePage_(options_.codePage) {
  // Creation: no link, the link-layer defaults (member initialisers), then the timer.
  platform_->SetListener(this);
  platform_->Tmr().Start();
  ResetQueue();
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

void Core::OnTick() {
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

TRAXIUMctl::TRAXIUMctl(std::unique_ptr<platform::Platform> platform, ControlOptions options)
    : core_(std::make_unique<Core>(std::move(platform), std::move(options))) {}

TRAXIUMctl::~TRAXIUMctl() = default;

void TRAXIUMctl::SetEventSink(TRAXIUMctlEvents* sink) {
  core_->events.sink = sink;
}

String TRAXIUMctl::GetVersion() {
  return kVersionText;
}

}  // namespace trax
