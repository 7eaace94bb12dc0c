// The command queue and its attempt timer. Every routine finishes its changes to the queue
// before it transmits, because a transmission may let the loop run (and an answer retire the
// head) before it returns.
#include "control/core.h"
#include "link/frame.h"

namespace trax {

using link::kQueueSlots;

Byte Core::SendCommand(Byte group, bool retry, Byte opc, Integer na, std::span<const Byte> arg,
                       Integer numEtb) {
  if (queue.QueueLength >= kQueueSlots)
    return Refuse(rc::kQueueFull, "the command queue is full (20 commands pending)");
  // Built in its slot: the slot's string keeps its capacity from one command to the next.
  link::QueueSlot& slot = queue.Slot(queue.SlotOf(queue.QueueLength));
  link::BuildFrameInto(slot.frame, opc, na, arg, numEtb, PortType == 3);
  EnqueueCommand(slot, group, retry);
  return rc::kAccepted;
}

Byte Core::EnqueueCommand(link::QueueSlot& slot, Byte group, bool retry) {
  ++queue.QueueLength;
  slot.group = group;
  slot.retry = retry;
  Byte n = static_cast<Byte>(queue.QueueLength);
  WantTicks();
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
    TransmitFrame(queue.Slot(queue.QueueHead).frame);
  }
}

bool Core::MatchAnswer(Byte group) {
  if (queue.QueueLength > 0 && queue.Slot(queue.QueueHead).group == group) {
    queue.AnswerTicks = 0;
    ++queue.retired;
    if (DequeueCommand() > 0) {
      // The next command goes out at once; what arrives in the loop turn after its send waits
      // until the parser at hand has raised its events.
      ++holdInput_;
      struct Leave {
        int& hold;
        ~Leave() { --hold; }
      } leave{holdInput_};
      StartSending();
    }
    return true;
  }
  return false;
}

void Core::QueueTick() {
  // An attempt time of 0 or below never runs out: the head waits for its answer.
  if (queue.AnswerTicks <= 0) return;
  if (--queue.AnswerTicks > 0) return;
  ++queue.SendAttempts;
  if (queue.QueueLength > 0 && queue.Slot(queue.QueueHead).retry && queue.SendAttempts < RetryNum) {
    SendHead();
    return;
  }
  // The head is dropped before the host hears of it: a handler that resets the queue (HotReset,
  // a SetUp method) must not have its own hot reset dropped in place of the dead command.
  DequeueCommand();
  ++queue.dropped;
  unsigned long starts = queue.starts;
  events.Raise(&TRAXIUMctlEvents::NodeTimeOut);
  if (queue.starts == starts) StartSending();
}

void Core::ResetQueue() {
  queue.QueueHead = 1;
  queue.QueueLength = 0;
  queue.SendAttempts = 0;
  queue.AnswerTicks = 0;
  for (auto& slot : queue.slots) {
    slot.frame.clear();
    slot.group = 0;
    slot.retry = false;
  }
}

}  // namespace trax
