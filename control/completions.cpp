// Completions: every call made through InvokeAndComplete ends exactly once. An accepted
// command carries its completion in its queue slot until the frame that retires it has raised
// its events (Answered), its attempts run out (TimedOut), or the queue is emptied or the
// control destroyed (Dropped). A command answered in two frames gathers both.
#include <algorithm>

#include "control/answers.h"
#include "control/core.h"

namespace trax {

void Core::Complete(Pending& p, Completion::Ending ending) noexcept {
  CompletionHandler f = std::move(p.done);
  p.done = nullptr;
  if (!f) return;
  --completions_;
  Completion& c = p.c;
  c.ending = ending;
  if (ending == Completion::Ending::Answered && !c.events.empty()) {
    c.event = c.events.front().event;
    c.args = c.events.front().args;
    c.otherKind = c.event &&
                  !answers::IsAnswer(p.method, static_cast<EventId>(c.event - EventTable().data()));
  }
  try {
    f(std::move(c));
  } catch (...) {
    // The host's handler failed; the control goes on.
  }
}

void Core::ArmCompletion(MethodId method, CompletionHandler done) {
  Armed a;
  a.p.done = std::move(done);
  a.p.method = method;
  a.p.id = ++callCount_;
  a.depth = calls_ + 1;  // the pinned call of the method itself
  if (a.p.done) ++completions_;
  armed_.push_back(std::move(a));
}

void Core::NameArmedCall(const MethodInfo& m, const std::vector<Value>& args) {
  Completion& c = armed_.back().p.c;
  c.method = &m;
  c.arguments = args;
  for (std::size_t i = c.arguments.size(); i < m.paramCount; ++i)
    c.arguments.push_back(DefaultValue(m.params[i]));
}

void Core::ArmOpenWithoutWait() {
  if (!armed_.empty()) armed_.back().openWithoutWait = true;
}

bool Core::OpenWithoutWait() const {
  if (armed_.empty()) return false;
  const Armed& a = armed_.back();
  return a.depth == calls_ && a.openWithoutWait && a.p.done;
}

void Core::BeginOpen(bool udp, std::string what) {
  open_.active = true;
  open_.udp = udp;
  open_.what = std::move(what);
  open_.p = std::move(armed_.back().p);
  armed_.back().p.done = nullptr;
  open_.p.order = ++queuedCount_;
  connecting_ = true;
  connectAborted_ = false;
  udpLookup_ = udp;
  ConnectWaitTicks = TcpTimeout > 0 ? TcpTimeout : 0;
  WantTicks();
  // A time-out of 0 or below does not wait, as the blocking form.
  if (ConnectWaitTicks == 0) CheckOpen();
}

void Core::CheckOpen() {
  if (!open_.active) return;
  if (connectAborted_ || SocketError)
    FinishOpen(false);
  else if (SocketConnected)
    FinishOpen(true);
  else if (ConnectWaitTicks == 0)
    FinishOpen(false);
}

void Core::FinishOpen(bool ok) {
  if (!open_.active) return;
  open_.active = false;
  connecting_ = false;
  ConnectWaitTicks = 0;
  const bool udp = open_.udp;
  udpLookup_ = false;
  Pending p = std::move(open_.p);
  open_.p = Pending{};
  if (ok) {
    PortType = udp ? 3 : 2;
    lastDetail_.clear();
    p.c.result = rc::kAccepted;
    Complete(p, Completion::Ending::Done);
    return;
  }
  // A failed open closes the socket, so that a late connection cannot deliver data.
  PortType = 0;
  try {
    platform_->Sock().Close();
  } catch (...) {
  }
  lastDetail_ = WaitFailure(open_.what);
  p.c.result = udp ? rc::kRunTimeError : rc::kNotConnected;
  Complete(p, connectAborted_ ? Completion::Ending::Dropped : Completion::Ending::Refused);
}

void Core::RemoveQueued(Integer n) {
  for (Integer k = n; k + 1 < queue.QueueLength; ++k) {
    link::QueueSlot& to = queue.Slot(queue.SlotOf(k));
    link::QueueSlot& from = queue.Slot(queue.SlotOf(static_cast<Integer>(k + 1)));
    to.frame.swap(from.frame);
    to.group = from.group;
    to.retry = from.retry;
    to.twoFrames = from.twoFrames;
    to.firstCame = from.firstCame;
    to.key = from.key;
    slotDone_[static_cast<std::size_t>(queue.SlotOf(k) - 1)] =
        TakeSlot(queue.SlotOf(static_cast<Integer>(k + 1)));
  }
  --queue.QueueLength;
  ++queue.removed;
}

bool Core::CancelCompletion(std::uint64_t id, bool total) {
  if (id == 0) return false;
  auto cancel = [this](Pending& p) {
    Complete(p, Completion::Ending::Cancelled);
    return true;
  };
  for (Armed& a : armed_)
    if (a.p.id == id && a.p.done) return cancel(a.p);
  if (open_.active && open_.p.id == id) {
    // The open is abandoned: no link comes of it.
    Pending p = std::move(open_.p);
    open_ = PendingOpen{};
    connecting_ = false;
    ConnectWaitTicks = 0;
    udpLookup_ = false;
    PortType = 0;
    try {
      platform_->Sock().Close();
    } catch (...) {
    }
    return cancel(p);
  }
  for (Integer n = 0; n < queue.QueueLength; ++n) {
    const Integer slot = queue.SlotOf(n);
    Pending& s = slotDone_[static_cast<std::size_t>(slot - 1)];
    if (s.id != id || !s.done) continue;
    Pending p = TakeSlot(slot);
    // Behind the head it has not been sent: a total cancellation takes it out of the queue.
    if (total && n > 0) RemoveQueued(n);
    return cancel(p);
  }
  for (Pending& p : deferred_)
    if (p.id == id && p.done) return cancel(p);
  for (DispatchFrame* f = dispatch_; f; f = f->outer)
    for (Pending& p : f->retired)
      if (p.id == id && p.done) return cancel(p);
  return false;
}

bool CancelCall(Core& core, std::uint64_t id, bool total) {
  if (core.Retired()) return false;
  Core::Pin pin(core);
  try {
    return core.CancelCompletion(id, total);
  } catch (...) {
    return false;
  }
}

void Core::AttachArmed(link::QueueSlot& slot) {
  // Only the call at hand's own commands: one that a handler queues inside its wait belongs
  // to that handler's call.
  Armed& a = armed_.back();
  if (a.depth != calls_ || a.aside || !a.p.done) return;
  Pending& into = slotDone_[static_cast<std::size_t>(&slot - queue.slots.data())];
  into = std::move(a.p);
  into.order = ++queuedCount_;
  a.p.done = nullptr;
}

Core::ArmedAside::ArmedAside(Core& c) : c_(c) {
  if (!c_.armed_.empty() && c_.armed_.back().depth == c_.calls_ && !c_.armed_.back().aside) {
    c_.armed_.back().aside = true;
    set_ = true;
  }
}

Core::ArmedAside::~ArmedAside() {
  // The entry is still the call's own: entries of nested calls are gone when they return.
  if (set_ && !c_.armed_.empty()) c_.armed_.back().aside = false;
}

void Core::FinishArmed(const Value& result) {
  if (armed_.empty()) return;
  Armed a = std::move(armed_.back());
  armed_.pop_back();
  if (!a.p.done) return;  // it went with a command
  const Byte* code = std::get_if<Byte>(&result);
  a.p.c.result = code ? *code : Byte{0};
  Complete(a.p,
           a.p.c.result != rc::kAccepted ? Completion::Ending::Refused : Completion::Ending::Done);
}

void Core::DiscardArmed() {
  if (armed_.empty()) return;
  if (armed_.back().p.done) --completions_;
  armed_.pop_back();
}

Core::Pending Core::TakeSlot(Integer slot) {
  Pending& s = slotDone_[static_cast<std::size_t>(slot - 1)];
  Pending p = std::move(s);
  s = Pending{};
  return p;
}

void Core::StartCapture() {
  if (dispatch_ && (!dispatch_->retired.empty() || dispatch_->firstFrame)) {
    dispatch_->capturing = true;
    events.capture = &capture_;
  }
}

void Core::CaptureEvent(const EventInfo& e, const std::vector<Value>& params) {
  // The first event after the match is the retiring (or first-frame) parser's.
  events.capture = nullptr;
  if (!dispatch_ || !dispatch_->capturing) return;
  dispatch_->capturing = false;
  for (Pending& p : dispatch_->retired) p.c.events.push_back({&e, params});
  if (dispatch_->firstFrame) {
    dispatch_->firstFrame->c.events.push_back({&e, params});
    dispatch_->firstFrame = nullptr;
  }
}

void Core::RetireCompletion(Integer slot) {
  Pending p = TakeSlot(slot);
  if (!p.done) return;
  if (dispatch_) {
    dispatch_->retired.push_back(std::move(p));
    return;
  }
  Complete(p, Completion::Ending::Answered);
}

void Core::FirstFrameCompletion(Integer slot) {
  Pending& p = slotDone_[static_cast<std::size_t>(slot - 1)];
  if (!p.done || !dispatch_) return;
  dispatch_->firstFrame = &p;
  dispatch_->capturing = true;
  events.capture = &capture_;
}

void Core::TimeOutCompletion(Pending&& p, bool firstFrameCame) {
  if (firstFrameCame) p.c.incomplete = true;
  Complete(p, retired_         ? Completion::Ending::Dropped
              : firstFrameCame ? Completion::Ending::Answered
                               : Completion::Ending::TimedOut);
}

void Core::DropCompletions() {
  // The pending commands' completions run once the call that empties the queue has returned
  // (a handler may then queue anew without racing the hot reset that follows).
  for (Integer n = 0; n < queue.QueueLength; ++n) {
    Pending p = TakeSlot(queue.SlotOf(n));
    if (p.done) deferred_.push_back(std::move(p));
  }
}

void Core::FlushCompletions() {
  while (!deferred_.empty()) {
    Pending p = std::move(deferred_.front());
    deferred_.erase(deferred_.begin());
    Complete(p, Completion::Ending::Dropped);
  }
}

void Core::DeliverDispatch(DispatchFrame& frame) noexcept {
  for (Pending& p : frame.retired) Complete(p, Completion::Ending::Answered);
  frame.retired.clear();
}

void Core::DropAllCompletions() noexcept {
  // The control goes away: every command still waiting ends as dropped, now, in the order the
  // commands were queued (those that frames being dispatched retired, those of an emptied
  // queue, the queue from its head), then the calls that have queued nothing yet.
  try {
    std::vector<Pending> all;
    for (DispatchFrame* f = dispatch_; f; f = f->outer) {
      for (Pending& p : f->retired) all.push_back(std::move(p));
      f->retired.clear();
      f->firstFrame = nullptr;
    }
    for (Pending& p : deferred_) all.push_back(std::move(p));
    deferred_.clear();
    for (Pending& p : slotDone_)
      if (p.done) all.push_back(std::move(p));
    slotDone_.fill(Pending{});
    if (open_.p.done) all.push_back(std::move(open_.p));
    open_ = PendingOpen{};
    std::sort(all.begin(), all.end(),
              [](const Pending& a, const Pending& b) { return a.order < b.order; });
    for (Armed& a : armed_)
      if (a.p.done) all.push_back(std::move(a.p));
    armed_.clear();
    for (Pending& p : all) Complete(p, Completion::Ending::Dropped);
  } catch (...) {
    // Out of memory while gathering: what was not gathered is lost with the control.
  }
}

void PostToLoop(Core& core, std::function<void()> f) {
  core.plat().Pump().Post(std::move(f));
}

Value InvokeAndComplete(TRAXIUMctl& control, std::string_view method, std::vector<Value>& args,
                        CompletionHandler done, CallOptions options) {
  Core& core = control.core();
  Core::Pin pin(core);
  // A call made inside the destruction (from a completion handler of a drop) is refused, and
  // still completes.
  const bool alreadyRetired = core.Retired();
  // A call that cannot be made as given throws before anything is armed; the completion then
  // names the call with its arguments as the method takes them.
  const MethodInfo* m = LookupMethod(method);
  if (!m) throw SurfaceError(UnknownMethodText(method));
  PrepareArguments(*m, args);
  core.ArmCompletion(static_cast<MethodId>(m - MethodTable().data()), std::move(done));
  core.NameArmedCall(*m, args);
  if (options.openWithoutWait) core.ArmOpenWithoutWait();
  if (options.id) *options.id = core.ArmedId();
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
  if (!core.Retired() || alreadyRetired) core.FinishArmed(r);
  return r;
}

}  // namespace trax
