// The command queue and its attempt timer. Every routine finishes its changes to the queue
// before it transmits, because a transmission may let the loop run (and an answer retire the
// head) before it returns.
#include "control/core.h"
#include "link/frame.h"

#include <algorithm>

namespace trax {

using link::kQueueSlots;

Byte Core::SendCommand(Byte group, bool retry, Byte opc, Integer na, std::span<const Byte> arg,
                       Integer numEtb, bool twoFrames) {
  if (queue.QueueLength >= kQueueSlots)
    return Refuse(rc::kQueueFull, "the command queue is full (20 commands pending)");
  // Built in its slot: the slot's string keeps its capacity from one command to the next.
  link::QueueSlot& slot = queue.Slot(queue.SlotOf(queue.QueueLength));
  link::BuildFrameInto(slot.frame, opc, na, arg, numEtb, PortType == 3);
  EnqueueCommand(slot, group, retry, twoFrames);
  return rc::kAccepted;
}

Byte Core::EnqueueCommand(link::QueueSlot& slot, Byte group, bool retry, bool twoFrames) {
  ++queue.QueueLength;
  slot.group = group;
  slot.retry = retry;
  slot.twoFrames = twoFrames;
  slot.firstCame = false;
  Byte n = static_cast<Byte>(queue.QueueLength);
  WantTicks();
  // The command of a call made through InvokeAndComplete carries its completion.
  if (!armed_.empty()) AttachArmed(slot);
  // Into an empty queue: the first transmission happens inside the method call.
  if (n == 1) StartSending();
  return n;
}

Byte Core::DequeueCommand() {
  if (queue.QueueLength > 0) {
    queue.QueueHead = static_cast<Integer>(queue.QueueHead % kQueueSlots + 1);
    --queue.QueueLength;
  }
  return static_cast<Byte>(queue.QueueLength);
}

void Core::StartSending() {
  if (queue.QueueLength > 0) {
    queue.SendAttempts = 0;
    ++queue.starts;
    SendHead();
  }
}

void Core::SendHead() {
  if (queue.QueueLength > 0) {
    queue.AnswerTicks = RetryTimeout;
    // The frame is read before the loop may run inside TransmitFrame.
    TransmitFrame(queue.Slot(queue.QueueHead).frame, queue.SendAttempts + 1);
  }
}

void Core::RetireHead() {
  queue.AnswerTicks = 0;
  ++queue.retired;
  if (completions_ > 0) RetireCompletion(queue.QueueHead);
  if (DequeueCommand() > 0) {
    // The next command goes out at once. What arrives during its send waits until the parser
    // at hand has raised its events, and the loop turn after a network send runs after them
    // (DispatchDecoded): the host hears the frames in the order they came.
    ++holdInput_;
    struct Leave {
      int& hold;
      bool& after;
      bool was;
      ~Leave() {
        --hold;
        after = was;
      }
    } leave{holdInput_, turnAfterDispatch_, turnAfterDispatch_};
    turnAfterDispatch_ = dispatch_ != nullptr;
    StartSending();
  }
}

bool Core::MatchAnswer(Byte group) {
  if (queue.QueueLength == 0) return false;
  const link::QueueSlot& head = queue.Slot(queue.QueueHead);
  // A head whose first frame came is retired by its second frame alone.
  if (head.group != group || head.firstCame) return false;
  RetireHead();
  // The parser raises its event next: that event answers the retired command.
  StartCapture();
  return true;
}

bool Core::MatchFirstFrame(Byte group, std::span<const Byte> key) {
  if (queue.QueueLength == 0) return false;
  link::QueueSlot& head = queue.Slot(queue.QueueHead);
  if (head.group != group || !head.twoFrames || head.firstCame) return false;
  head.firstCame = true;
  head.key.fill(0);
  std::copy_n(key.begin(), std::min(key.size(), head.key.size()), head.key.begin());
  // The second frame has one answer time from now; no attempt follows.
  queue.AnswerTicks = RetryTimeout > 0 ? RetryTimeout : 0;
  if (completions_ > 0) FirstFrameCompletion(queue.QueueHead);
  return true;
}

bool Core::MatchSecondFrame(Byte group, std::span<const Byte> key) {
  if (queue.QueueLength == 0) return false;
  const link::QueueSlot& head = queue.Slot(queue.QueueHead);
  if (head.group != group || !head.firstCame) return false;
  std::array<Byte, 4> k{};
  std::copy_n(key.begin(), std::min(key.size(), k.size()), k.begin());
  if (k != head.key) return false;
  RetireHead();
  StartCapture();
  return true;
}

void Core::QueueTick() {
  // An attempt time of 0 or below never runs out: the head waits for its answer.
  if (queue.AnswerTicks <= 0) return;
  if (--queue.AnswerTicks > 0) return;
  if (queue.QueueLength > 0 && queue.Slot(queue.QueueHead).firstCame) {
    // The first frame of a two-frame answer came and the second did not: the command was
    // answered (its first frame's event was raised) and leaves without a NodeTimeOut.
    Pending done = completions_ > 0 ? TakeSlot(queue.QueueHead) : Pending{};
    DequeueCommand();
    ++queue.retired;
    unsigned long starts = queue.starts;
    if (done.done) TimeOutCompletion(std::move(done), true);
    if (queue.starts == starts) StartSending();
    return;
  }
  ++queue.SendAttempts;
  if (queue.QueueLength > 0 && queue.Slot(queue.QueueHead).retry && queue.SendAttempts < RetryNum) {
    SendHead();
    return;
  }
  // The head is dropped before the host hears of it: a handler that resets the queue (HotReset,
  // a SetUp method) must not have its own hot reset dropped in place of the dead command.
  Pending done = completions_ > 0 ? TakeSlot(queue.QueueHead) : Pending{};
  DequeueCommand();
  ++queue.dropped;
  unsigned long starts = queue.starts;
  events.Raise(&TRAXIUMctlEvents::NodeTimeOut);
  if (done.done) TimeOutCompletion(std::move(done), false);
  if (queue.starts == starts) StartSending();
}

void Core::ResetQueue() {
  if (completions_ > 0) DropCompletions();
  queue.QueueHead = 1;
  queue.QueueLength = 0;
  queue.SendAttempts = 0;
  queue.AnswerTicks = 0;
  for (auto& slot : queue.slots) {
    slot.frame.clear();
    slot.group = 0;
    slot.retry = false;
    slot.twoFrames = false;
    slot.firstCame = false;
  }
}

}  // namespace trax
