// Completions: every call made through InvokeAndComplete ends exactly once. An accepted
// command carries its completion in its queue slot until the frame that retires it has raised
// its events (Answered), its attempts run out (TimedOut), or the queue is emptied or the
// control destroyed (Dropped).
#include "control/core.h"

namespace trax {

void Core::Complete(CompletionHandler& done, Completion c) noexcept {
  CompletionHandler f = std::move(done);
  done = nullptr;
  if (!f) return;
  --completions_;
  try {
    f(std::move(c));
  } catch (...) {
    // The host's handler failed; the control goes on.
  }
}

void Core::ArmCompletion(CompletionHandler done) {
  if (armed_) Complete(armed_, Completion{});
  armed_ = std::move(done);
  if (armed_) ++completions_;
  armedDepth_ = calls_ + 1;  // the pinned call of the method itself
}

void Core::FinishArmed(const Value& result) {
  armedDepth_ = -1;
  if (!armed_) return;
  Completion c;
  const Byte* code = std::get_if<Byte>(&result);
  c.result = code ? *code : Byte{0};
  c.ending = c.result != rc::kAccepted ? Completion::Ending::Refused : Completion::Ending::Done;
  Complete(armed_, std::move(c));
}

CompletionHandler Core::TakeSlotCompletion(Integer slot) {
  CompletionHandler h = std::move(slotDone_[static_cast<std::size_t>(slot - 1)]);
  slotDone_[static_cast<std::size_t>(slot - 1)] = nullptr;
  return h;
}

void Core::RetireCompletion(Integer slot) {
  CompletionHandler h = TakeSlotCompletion(slot);
  if (!h) return;
  if (dispatch_) {
    dispatch_->retired.push_back(std::move(h));
    return;
  }
  Completion c;
  c.ending = Completion::Ending::Answered;
  Complete(h, std::move(c));
}

void Core::TimeOutCompletion(CompletionHandler done) {
  Completion c;
  c.ending = Completion::Ending::TimedOut;
  Complete(done, std::move(c));
}

void Core::DropCompletions() {
  // The pending commands' completions run once the call that empties the queue has returned
  // (a handler may then queue anew without racing the hot reset that follows).
  for (Integer n = 0; n < queue.QueueLength; ++n) {
    CompletionHandler h = TakeSlotCompletion(queue.SlotOf(n));
    if (!h) continue;
    Completion c;
    c.ending = Completion::Ending::Dropped;
    deferred_.emplace_back(std::move(h), std::move(c));
  }
}

void Core::FlushCompletions() {
  while (!deferred_.empty()) {
    auto [h, c] = std::move(deferred_.front());
    deferred_.erase(deferred_.begin());
    Complete(h, std::move(c));
  }
}

void Core::DeliverDispatch(DispatchFrame& frame) noexcept {
  for (CompletionHandler& h : frame.retired) {
    Completion c;
    c.ending = Completion::Ending::Answered;
    if (frame.captured) {
      c.event = frame.event;
      c.args = frame.args;
    }
    Complete(h, std::move(c));
  }
}

void Core::DropAllCompletions() noexcept {
  // The control goes away: every command still waiting ends as dropped, now.
  auto drop = [this](CompletionHandler& h) {
    Completion c;
    c.ending = Completion::Ending::Dropped;
    Complete(h, std::move(c));
  };
  drop(armed_);
  for (CompletionHandler& h : slotDone_) drop(h);
  for (auto& [h, c] : deferred_) drop(h);
  deferred_.clear();
  for (DispatchFrame* f = dispatch_; f; f = f->outer) {
    for (CompletionHandler& h : f->retired) drop(h);
    f->retired.clear();
  }
}

Value InvokeAndComplete(TRAXIUMctl& control, std::string_view method, std::vector<Value>& args,
                        CompletionHandler done) {
  Core& core = control.core();
  Core::Pin pin(core);
  core.ArmCompletion(std::move(done));
  Value r;
  try {
    r = Invoke(control, method, args);
  } catch (...) {
    // A call that cannot be made as given: no completion.
    core.DiscardArmed();
    throw;
  }
  // The control may have been destroyed inside the call; its instance lives on until the pin
  // returns, and no completion runs after the destruction.
  if (!core.Retired()) core.FinishArmed(r);
  return r;
}

}  // namespace trax
