// The instance state of one control and the link-layer routines that work on it.
// Internal: family code (terminal/, records/, fingerprint/) and the tests include it; hosts use
// control/traxiumctl.h.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "control/events.h"
#include "control/methods.h"
#include "control/surface.h"
#include "control/trace.h"
#include "control/traxiumctl.h"
#include "control/types.h"
#include "link/answer.h"
#include "link/queue.h"
#include "link/receiver.h"
#include "platform/code_page.h"
#include "platform/platform.h"

namespace trax {

// Raises events on the host's sink. Every parameter reaches the sink by reference, as a copy
// that the host may change.
class EventRaiser {
 public:
  TRAXIUMctlEvents* sink = nullptr;
  // Sees the next event before the sink, while a completion waits for the event of the frame
  // that retired its command.
  TRAXIUMctlEvents* capture = nullptr;

  template <class... A>
  void Raise(void (TRAXIUMctlEvents::*event)(A&...), std::type_identity_t<A>... args) {
    if (capture) (capture->*event)(args...);
    if (sink) (sink->*event)(args...);
  }
};

class Core final : public platform::Listener {
 public:
  Core(std::unique_ptr<platform::Platform> platform, ControlOptions options);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Keeps the instance alive while its code is on the stack. The host may destroy the control
  // at any moment on its thread, also from a handler that runs inside one of the control's own
  // loop turns: the control then shuts down at once (link closed, timer stopped, no further
  // event) and the instance is deleted when the outermost pinned call has returned.
  class Pin {
   public:
    explicit Pin(Core& c) noexcept : c_(c) { ++c_.calls_; }
    ~Pin() {
      if (c_.calls_ == 1 && !c_.deferred_.empty()) c_.FlushCompletions();
      if (--c_.calls_ != 0) return;
      if (c_.retired_)
        delete &c_;
      else
        c_.UpdateTicks();
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    Core& c_;
  };
  // The control's destruction: deletes the instance now, or shuts it down and leaves the delete
  // to the outermost call still running.
  static void Release(std::unique_ptr<Core>& owner) noexcept;
  bool Retired() const { return retired_; }
  // The timer runs while the control has something to count: a link open, a command queued, a
  // partial frame, a wait. An idle control stops it, so that a loop whose controls are all idle
  // runs out of work (io_context::run returns). Called when the outermost call returns.
  bool NeedsTicks() const;
  void UpdateTicks() noexcept;
  // Starts the timer for a wait or a command (ticks must come while the call runs).
  void WantTicks();

  // The error trap of every public method: any exception becomes ResultCode 255.
  template <class F>
  static Byte Trap(F&& body) noexcept {
    try {
      return body();
    } catch (...) {
      return rc::kRunTimeError;
    }
  }
  // A public method that is not a command: pinned, under the error trap. When it does not
  // return 0, what its body said with Refuse (or the exception's text) becomes the detail of
  // the last call that failed.
  template <class F>
  Byte Run(F&& body) noexcept {
    Pin pin(*this);
    Explained call(*this);
    Byte r;
    try {
      // A completion handler that runs inside the destruction finds every call refused.
      r = retired_ ? Refuse(rc::kNoLink, "the control is being destroyed") : body();
    } catch (const std::exception& e) {
      r = rc::kRunTimeError;
      call.why = e.what();
    } catch (...) {
      r = rc::kRunTimeError;
    }
    call.Done(r);
    return r;
  }
  // Steps 1 to 3 of the command guard for a method of the table.
  Byte Guard(MethodId id) const { return GuardOf(id).Check(PortType, Model, ModelVariant); }
  // The guard's code with the reason of the refusal.
  Byte GuardRefusal(MethodId id, Byte code);
  // A command method: the error trap around the guard of its row, then its own body (argument
  // checks, building and queueing its frame).
  template <class F>
  Byte Command(MethodId id, F&& body) noexcept {
    return Run([&]() -> Byte {
      if (Byte r = Guard(id)) return GuardRefusal(id, r);
      return body();
    });
  }
  // Returns code, and says why the call at hand returns it (the detail of the last failure).
  Byte Refuse(Byte code, std::string why);
  // The detail of the last call that did not return 0; empty before any.
  const std::string& LastDetail() const { return lastDetail_; }

  platform::Platform& plat() { return *platform_; }
  const platform::CodePage& codePage() const { return codePage_; }
  const ControlOptions& options() const { return options_; }
  EventRaiser events;

  // ---- instance state ----
  Byte PortType = 0;  // 0 none, 1 serial, 2 TCP, 3 UDP
  Byte SerialPortNo = 0;
  Integer TcpTimeout = kDefaultTcpTimeout;
  Integer RetryTimeout = kDefaultRetryTimeout;
  Integer RetryNum = kDefaultRetryNum;
  bool SocketConnected = false;
  bool SocketError = false;
  Integer ConnectWaitTicks = 0;
  Byte Model = 0;
  Byte ModelVariant = 0;
  bool FpAnswerSeen = false;
  link::CommandQueue queue;
  link::ReceiveState rx;
  // Timer ticks since creation; the two-part fingerprint transfer bounds its wait with it.
  unsigned long TickCount = 0;

  // ---- command queue (link/queue.cpp) ----
  // Builds the frame and queues it: 0, or 10 when 20 commands are pending. twoFrames: the
  // answer may come as a head and then a record (see MatchFirstFrame).
  Byte SendCommand(Byte group, bool retry, Byte opc, Integer na, std::span<const Byte> arg,
                   Integer numEtb, bool twoFrames = false);
  // Counts in the command whose frame was built in the next free slot (the queue is not
  // full); returns the queue length after it.
  Byte EnqueueCommand(link::QueueSlot& slot, Byte group, bool retry, bool twoFrames = false);
  Byte DequeueCommand();
  void StartSending();
  void SendHead();
  // Retires the head command when it carries this AnswerGroup (and sends the next one). A
  // head whose first frame has come waits for its second one and is not retired here.
  bool MatchAnswer(Byte group);
  // The first frame of a two-frame answer (a log entry's head that says the entry exists):
  // when the head carries this AnswerGroup and was queued with twoFrames, it stays at the
  // head, and waits one answer time for the frame that MatchSecondFrame recognises by key.
  bool MatchFirstFrame(Byte group, std::span<const Byte> key);
  // The second frame: retires the head when its first frame came with the same key.
  bool MatchSecondFrame(Byte group, std::span<const Byte> key);
  void QueueTick();
  void ResetQueue();

  // ---- receiver (link/receiver.cpp) ----
  // Serial and TCP bytes, in pieces of any size.
  void ReceiveBytes(std::string_view bytes);
  // True when c completed a frame that passed its checksum; the frame is then in
  // rx.RxBuffer and rx.ExtBuffer.
  bool AssembleChar(char c);
  // Assembles characters from the start of bytes as AssembleChar would, up to and including
  // the one that completes a frame that passed its checksum; returns how many it took. frame
  // is then that frame (in bytes or in rx.RxBuffer; the extended block is in rx.ExtBuffer),
  // otherwise empty.
  std::size_t AssembleRun(std::string_view bytes, std::string_view& frame);
  void ReceiveDatagram(std::string_view datagram);
  // Inside a wait: assembles and dispatches what has been received but not yet taken (bytes
  // that arrived while an answer's next command went out), unless such a turn is running.
  void TakeInput();
  // decode(answer) fills an all-zero answer and says whether to dispatch it.
  template <class Decode>
  void DecodeAndDispatch(Decode&& decode);

  // ---- answer dispatch (link/dispatch.cpp) ----
  void DispatchAnswer(std::string_view frame, std::string_view extended);
  // Offers a decoded answer to the parser chain of the current model (none before a SetUp).
  void DispatchDecoded(link::Answer& answer);

  // ---- completions (control/completions.cpp) ----
  // The command that the call of method at the next depth of pinned calls queues completes
  // through done (the call that InvokeAndComplete makes). Calls nest: each depth has its own.
  void ArmCompletion(MethodId method, CompletionHandler done);
  // The call the armed completion is for, with its arguments.
  void NameArmedCall(const MethodInfo& m, const std::vector<Value>& args);
  // After that call: a completion still armed (nothing was queued) completes at once.
  void FinishArmed(const Value& result);
  // The call could not be made: its completion never runs.
  void DiscardArmed();
  // A command was queued in slot: the completion armed for the call at hand goes with it.
  void AttachArmed(link::QueueSlot& slot);
  // While it lives, the commands that the call at hand queues do not take its completion (the
  // first part of a two-part transfer: the call completes with its last command).
  class ArmedAside {
   public:
    explicit ArmedAside(Core& c);
    ~ArmedAside();
    ArmedAside(const ArmedAside&) = delete;
    ArmedAside& operator=(const ArmedAside&) = delete;

   private:
    Core& c_;
    bool set_ = false;
  };
  // The head command leaves the queue: retired by the frame being dispatched, dropped after
  // its time-out, or with the queue emptied.
  void RetireCompletion(Integer slot);
  // The head's first frame came: that frame's event goes into its completion, which waits.
  void FirstFrameCompletion(Integer slot);
  // The head's attempts ran out (TimedOut), or the second frame of its answer did not come in
  // time (Answered with the first frame alone).
  struct Pending {
    CompletionHandler done;
    Completion c;  // what has come so far
    MethodId method{};
    std::uint64_t order = 0;  // when its command was queued: queue order
    std::uint64_t id = 0;     // the call's, for CancelCall
  };
  // The call of the armed completion opens without a nested wait (CallOptions).
  void ArmOpenWithoutWait();
  // Ends call id's completion as Cancelled (see CancelCall).
  bool CancelCompletion(std::uint64_t id, bool total);
  std::uint64_t ArmedId() const { return armed_.empty() ? 0 : armed_.back().p.id; }
  void TimeOutCompletion(Pending&& p, bool firstFrameCame);
  void DropCompletions();
  // Runs the completions that wait for a safe moment (those of an emptied queue).
  void FlushCompletions();
  void DropAllCompletions() noexcept;
  bool HasCompletions() const { return completions_ > 0; }

  // ---- ports (link/ports.cpp) ----
  Byte OpenPort(Byte portNo, const String& address, Long remotePort, Long localPort);
  Byte OpenPortCom(Byte portNo, String& settings);
  // Ports as the typed API takes them (see PortNumber); outside the range: 11.
  Byte OpenPortRem(const String& address, Long remotePort, Long localPort);
  Byte OpenPortUDP(const String& address, Long remotePort, Long localPort);
  // Runs the loop until the socket reports its connection (or UDP binding) or an error, the
  // connect time-out passes, ClosePort is called or the loop can run nothing more; true when
  // it was reported.
  bool WaitForSocket();
  // What ended a failed wait for the socket.
  std::string WaitFailure(const std::string& what) const;
  Byte CheckPorts(Long remotePort, Long localPort);
  // The checks of a network open method before it touches the socket: 0, or why not.
  Byte NetworkOpenChecks(const String& address, Long remotePort, Long localPort,
                         std::uint16_t& remote, std::uint16_t& local);
  Byte AlreadyOpen();
  void ClosePort();
  Byte SetConfigOCX(const String& key, Integer value);
  // The device path of serial port number n.
  std::string SerialDevice(Byte portNo) const;
  // Sends one built frame on the open link; an empty frame sends nothing. attempt: which
  // transmission of the queue's head this is (1 the first), 0 outside the queue.
  void TransmitFrame(const std::string& frame, int attempt = 0);
  // The loop turn after a TCP or UDP send.
  void TurnAfterSend();

  // ---- frame trace (link/trace.cpp) ----
  // Null while the host has set no observer: every trace point tests this pointer and
  // nothing more.
  struct Tracer;
  std::unique_ptr<Tracer> tracer;
  void SetFrameObserver(std::function<void(const FrameTrace&)> observer);
  void TraceSent(std::string_view wire, bool datagram, int attempt);
  // A text frame that the receiver completed (frame up to its ETX or ETB, the extended block
  // after it), decoded into answer; ok false when the decoding refused it. The bytes are
  // copied, so that the receiver may clear its buffers before TraceKept raises it.
  void KeepReceived(std::string_view frame, std::string_view extended);
  void TraceKept(const link::Answer& answer, bool ok);
  void TraceDatagram(std::string_view datagram, const link::Answer& answer, bool ok);
  // Bytes thrown away, in up to three pieces (a partial frame, its extended block, the
  // character that broke it).
  void TraceDrop(FrameTrace::Reason reason, std::string_view a, std::string_view b = {},
                 std::string_view c = {}, std::string_view from = {});

  // ---- platform notifications ----
  void OnSerial(int reason, std::string_view bytes) override;
  void OnSocketConnect() override;
  // An open waiting without a nested wait: its time-out, an error or the connection.
  void CheckOpen();
  void OnSocketClose() override;
  void OnSocketError(int number, const std::string& description) override;
  void OnSocketData(std::string_view bytes) override;
  void OnTick() override;
  void OnDatagramDropped(std::string_view bytes, const std::string& from) override;

 private:
  std::unique_ptr<platform::Platform> platform_;
  ControlOptions options_;
  platform::CodePage codePage_;
  std::string datagram_;  // the UDP form of the frame being sent
  // The answer being dispatched, decoded over the one before (so that it need not be cleared
  // whole for each one): its arguments from answerDirty_ on are 0. Answers that arrive while
  // it is in use get one of their own.
  link::Answer answer_;
  std::size_t answerDirty_ = 0;
  bool answerBusy_ = false;
  // Shuts the control down for its destruction: no event, no link, no timer any more.
  void Shutdown() noexcept;
  // Sets a flag for the time of a scope.
  struct Raised {
    explicit Raised(bool& flag) : flag_(flag) { flag_ = true; }
    ~Raised() { flag_ = false; }
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;

   private:
    bool& flag_;
  };
  void DispatchDatagram(std::string_view datagram);
  void TakeHeldDatagrams();

  // The reason of the call at hand, while its body runs; calls nest (a handler inside a wait).
  struct Explained {
    explicit Explained(Core& c) : c_(c), outer_(c.why_) { c.why_ = &why; }
    ~Explained() { c_.why_ = outer_; }
    void Done(Byte code);
    std::string why;

   private:
    Core& c_;
    std::string* outer_;
  };
  std::string* why_ = nullptr;
  std::string lastDetail_;
  std::string socketErrorText_;  // the description of the last socket error

  bool ticking_ = false;  // the timer was started (and not stopped since) by UpdateTicks/WantTicks
  // Completions: armed for the next command of a call, held by queue slot, and delivered.
  struct Armed {
    Pending p;
    int depth = 0;       // the pinned call of the method itself
    bool aside = false;  // see ArmedAside
    bool openWithoutWait = false;
  };
  // An open that completes without a nested wait, while it waits for the socket.
  struct PendingOpen {
    bool active = false;
    bool udp = false;  // a UDP host name being looked up
    std::string what;  // address:port, for the detail of a failure
    Pending p;
  };
  PendingOpen open_;
  std::uint64_t callCount_ = 0;
  // True when the call at hand opens without a nested wait: then BeginOpen takes over.
  bool OpenWithoutWait() const;
  // The open waits for the socket without running the loop; its completion comes with the end.
  void BeginOpen(bool udp, std::string what);
  // The open's end: connected or bound, or failed (the socket is closed).
  void FinishOpen(bool ok);
  // Takes the command in slot n of the queue (counted from the head, not the head itself) out
  // of the queue, the later ones moving up.
  void RemoveQueued(Integer n);
  struct DispatchFrame {
    DispatchFrame* outer = nullptr;
    std::vector<Pending> retired;   // commands the frame at hand retired
    Pending* firstFrame = nullptr;  // the head whose first frame of two this one is
    bool capturing = false;         // the frame's event goes to retired and firstFrame
    // The next command went out while the answer was being parsed: the loop turn after its
    // send runs once the answer's events have been raised.
    bool turnAfter = false;
  };
  void Complete(Pending& p, Completion::Ending ending) noexcept;
  void DeliverDispatch(DispatchFrame& frame) noexcept;
  void StartCapture();
  void CaptureEvent(const EventInfo& e, const std::vector<Value>& params);
  // Retires the head: the next command goes out (its loop turn waits for the answer's events).
  void RetireHead();
  Pending TakeSlot(Integer slot);
  std::vector<Armed> armed_;
  std::array<Pending, link::kQueueSlots> slotDone_;
  std::vector<Pending> deferred_;
  std::uint64_t queuedCount_ = 0;
  int completions_ = 0;  // handlers held (armed, in slots, deferred, being delivered)
  DispatchFrame* dispatch_ = nullptr;
  EventAdapter capture_;
  bool turnAfterDispatch_ = false;  // TransmitFrame leaves its loop turn to DispatchDecoded

  int calls_ = 0;         // pinned calls of the control on the stack
  bool retired_ = false;  // destroyed by the host; deleted when the last pinned call returns
  // While an answer's parser sends the next command (inside MatchAnswer), what arrives during
  // that send waits until the answer's events are raised, so that the host hears the frames
  // in the order they came. The loop turn after the send runs after those events, so the
  // hold never spans a loop turn (nor a wait begun inside one).
  int holdInput_ = 0;
  // Datagrams that arrived while another one was being dispatched, in arrival order, taken
  // from the front; as much as the receive copy holds of a stream, at most.
  std::deque<std::string> heldDatagrams_;
  std::size_t heldDatagramBytes_ = 0;
  int datagramDepth_ = 0;
  bool connecting_ = false;      // inside the connect wait of OpenPortRem or OpenPortUDP
  bool udpLookup_ = false;       // the wait is for a UDP host name
  bool connectAborted_ = false;  // ClosePort was called during the connect wait
};

// The host's frame observer and what the trace reuses from one frame to the next.
struct Core::Tracer {
  std::function<void(const FrameTrace&)> observer;
  std::string bytes;    // the bytes of the frame at hand, when they must outlive a buffer
  link::Answer answer;  // a sent frame, decoded
};

}  // namespace trax
