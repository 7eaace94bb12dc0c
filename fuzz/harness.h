// Shared pieces of the fuzz targets: a control on the fake platform whose every event is
// checked against the event table, the invariants of the queue and the receive buffers, and
// the frames a terminal sends.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/core.h"
#include "control/surface.h"
#include "link/answer.h"
#include "link/frame.h"
#include "link/queue.h"
#include "link/receiver.h"
#include "platform/platform.h"
#include "tests/support/fake_platform.h"

namespace trax::fuzz {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
#define TRAX_FUZZ_CHECK(cond)               \
  do {                                      \
    if (!(cond)) ::trax::fuzz::Fail(#cond); \
  } while (0)

// Every event's parameters have the count and the types of its row; AnsSendTrama's Arg has
// all 830 elements.
inline void CheckEvent(const EventInfo& e, const std::vector<Value>& params) {
  TRAX_FUZZ_CHECK(params.size() == e.paramCount);
  for (std::size_t i = 0; i < params.size(); ++i) {
    TRAX_FUZZ_CHECK(HoldsType(params[i], e.params[i].type));
    if (e.params[i].type == ParamType::ByteArray)
      TRAX_FUZZ_CHECK(std::get<ByteArray>(params[i]).size() ==
                      static_cast<std::size_t>(link::kAnswerArgs));
  }
}

inline void CheckState(Core& c) {
  TRAX_FUZZ_CHECK(c.queue.QueueLength >= 0 && c.queue.QueueLength <= link::kQueueSlots);
  TRAX_FUZZ_CHECK(c.queue.QueueHead >= 1 && c.queue.QueueHead <= link::kQueueSlots);
  TRAX_FUZZ_CHECK(c.rx.RxBuffer.size() <= link::kMaxBuffered + 1);
  TRAX_FUZZ_CHECK(c.rx.ExtBuffer.size() <= link::kMaxBuffered + 1);
  TRAX_FUZZ_CHECK(c.rx.RxBuffer.size() + c.rx.ExtBuffer.size() <= link::kMaxBuffered + 1);
}

enum class LinkKind { Serial, Tcp, Udp };

struct QueuedCall;

// Every call made with a completion ends exactly once. Those of the async forms run only from
// the loop (what the control posted), never inside the control's own code.
struct CompletionCheck {
  std::vector<int> ended;  // how often each call ended
  bool inLoop = false;     // the loop is running what was posted
  std::size_t Issue() {
    ended.push_back(0);
    return ended.size() - 1;
  }
  // A call that threw (SurfaceError): its completion never runs.
  void NotMade(std::size_t n) { ended[n] = 1; }
  void Ended(std::size_t n) { TRAX_FUZZ_CHECK(++ended[n] == 1); }
  // The callback of an async call: posted, and run by RunLoop alone.
  auto Posted(std::size_t n) {
    return [this, n](Completion) {
      TRAX_FUZZ_CHECK(inLoop);
      Ended(n);
    };
  }
  void RunLoop(testing::FakeWire& wire) {
    if (inLoop) return;
    inLoop = true;
    wire.RunPosted();
    inLoop = false;
  }
  void CheckEveryOneOnce() const {
    for (int k : ended) TRAX_FUZZ_CHECK(k == 1);
  }
};

// A control on the fake platform with a checking event sink.
struct Rig {
  // Before the control: its drops at the destruction reach it.
  CompletionCheck completions;
  testing::FakeControl c;
  std::vector<std::string> events;  // names, in order
  std::function<void(const EventInfo&, std::vector<Value>&)> onEvent;
  EventAdapter sink{[this](const EventInfo& e, std::vector<Value>& params) {
    CheckEvent(e, params);
    events.emplace_back(e.name);
    if (e.name == "NodeTimeOut") ++timeouts;
    if (onEvent) onEvent(e, params);
  }};
  LinkKind kind = LinkKind::Tcp;

  Rig() { c->SetEventSink(&sink); }
  testing::FakeWire& wire() { return *c.wire; }
  Core& core() { return c.core(); }

  bool Open(LinkKind k) {
    kind = k;
    switch (k) {
      case LinkKind::Serial: {
        Byte port = 1;
        String settings;
        return c->OpenPortCom(port, settings) == 0;
      }
      case LinkKind::Tcp: {
        wire().onWaitOne = [this] { wire().listener->OnSocketConnect(); };
        bool ok = c->OpenPortRem("127.0.0.1") == 0;
        wire().onWaitOne = nullptr;
        return ok;
      }
      case LinkKind::Udp:
        return c->OpenPortUDP("127.0.0.1") == 0;
    }
    return false;
  }
  // Sets the model as a SetUp method would, without its hot reset.
  void SelectModel(Byte model, Byte variant) {
    core().Model = model;
    core().ModelVariant = variant;
    core().ResetQueue();
    accepted = 0;
    retired0 = core().queue.retired;
    dropped0 = core().queue.dropped;
    removed0 = core().queue.removed;
    timeouts = 0;
  }
  // Every command accepted since the model was selected is pending, was retired by its answer
  // or was dropped with one NodeTimeOut.
  void CheckAccounted() {
    const auto& q = core().queue;
    TRAX_FUZZ_CHECK(accepted == (q.retired - retired0) + (q.dropped - dropped0) +
                                    (q.removed - removed0) +
                                    static_cast<unsigned long>(q.QueueLength));
    TRAX_FUZZ_CHECK(timeouts == q.dropped - dropped0);
  }
  unsigned long accepted = 0, retired0 = 0, dropped0 = 0, removed0 = 0, timeouts = 0;
  // Queues a command through its method. HotReset empties the queue first, dropping the
  // pending commands without an event, as a SetUp method does.
  void Queue(const QueuedCall& call);
  // Bytes from the terminal as the link of this kind delivers them.
  void Receive(std::string_view bytes) {
    if (!wire().listener) return;
    if (kind == LinkKind::Serial)
      wire().listener->OnSerial(platform::kSerialReasonReceive, bytes);
    else
      wire().listener->OnSocketData(bytes);
  }
  void Tick(int n = 1) { wire().Tick(n); }
  // The control goes away: every call made with a completion has ended exactly once.
  void CheckCompletionsOnce() {
    c.ctl.reset();
    completions.RunLoop(wire());
    completions.CheckEveryOneOnce();
  }

  // A frame of the terminal in the form this link carries.
  std::string Frame(Byte opc, const std::vector<Byte>& args = {}) const {
    std::string f =
        link::BuildFrame(opc, static_cast<Integer>(args.size()), args, 0, kind == LinkKind::Udp);
    return kind == LinkKind::Udp ? link::FrameToDatagram(f) : f;
  }

  // After whatever came before: a silence, then a link test answered by the terminal is
  // dispatched and retires the command.
  void CheckStillDispatches() {
    Tick(link::kInterCharTicks);
    CheckState(core());
    CheckAccounted();
    if (core().Model < 1 || core().Model > 10 || core().PortType == 0) return;
    core().ResetQueue();
    TRAX_FUZZ_CHECK(c->TestNodeLink() == 0);
    events.clear();
    Receive(Frame(0x00));
    TRAX_FUZZ_CHECK(events.size() == 1 && events[0] == "AnsTestNodeLink");
    TRAX_FUZZ_CHECK(core().queue.QueueLength == 0);
    CheckState(core());
  }
};

inline LinkKind PickLink(Byte b) {
  switch (b % 3) {
    case 0:
      return LinkKind::Serial;
    case 1:
      return LinkKind::Tcp;
    default:
      return LinkKind::Udp;
  }
}

// One command of every AnswerGroup, queued through the real methods (the guard of the model
// decides which of them are accepted).
struct QueuedCall {
  const char* method;
  std::vector<Value> args;
};
// True when the command was accepted (queued).
inline bool Queue(TRAXIUMctl& ctl, const QueuedCall& call) {
  std::vector<Value> args = call.args;
  Value r = Invoke(ctl, call.method, args);
  return std::holds_alternative<Byte>(r) && std::get<Byte>(r) == 0;
}

inline void Rig::Queue(const QueuedCall& call) {
  std::vector<Value> args = call.args;
  const std::size_t n = completions.Issue();
  Value r =
      InvokeAndComplete(*c, call.method, args, [this, n](Completion&&) { completions.Ended(n); });
  if (!std::holds_alternative<Byte>(r) || std::get<Byte>(r) != 0) return;
  if (std::string_view(call.method) == "HotReset") {
    accepted = 0;
    retired0 = core().queue.retired;
    dropped0 = core().queue.dropped;
    removed0 = core().queue.removed;
    timeouts = 0;
  }
  ++accepted;
}

inline const std::vector<QueuedCall>& CommandsOfEveryGroup() {
  static const std::vector<QueuedCall> calls = {
      {"TestNodeLink", {}},
      {"HotReset", {}},
      {"GetFirmwareVersion", {}},
      {"GetFirmwareVersion3", {}},
      {"GetCFG", {}},
      {"SetCFG", {Byte{1}, Byte{2}, Byte{3}, Byte{4}, Byte{5}, Byte{6}}},
      {"GetCFG2", {}},
      {"FactoryCFG", {}},
      {"ClearDisplay", {}},
      {"WriteDisplay", {String("HELLO")}},
      {"ActivateDigitalOutput", {Byte{1}, Byte{10}}},
      {"SwitchRelay", {Byte{1}, Boolean{true}}},
      {"ActivateRelay", {Byte{1}, Byte{10}}},
      {"OutputFP", {String(">>"), String("\x01\x02\x03")}},
      {"OutputUART", {Byte{1}, String(">>"), String("AB")}},
      {"TxDigitalInput", {}},
      {"EnableOptBar", {}},
      {"DisableOptBar", {}},
      {"GetStatusReader", {Byte{1}}},
      {"GetConfig", {Byte{1}}},
      {"SetConfigNet", {Byte{1}, String("192.168.0.1")}},
      {"LockTerminal", {Boolean{true}}},
      {"GetTALogCount", {}},
      {"AccessValidation", {Byte{1}}},
      {"GetCrashInfo", {}},
      {"UserNum", {}},
      {"UserChk", {String("0123456789")}},
      {"SendGCR", {String("0000")}},
      {"SendTrama", {Byte{0x7E}, Integer{2}, ByteArray{0x11, 0x22}}},
  };
  return calls;
}

}  // namespace trax::fuzz
