// Calls of any method of the table by name with arguments made from the input (sometimes of
// the wrong type, or too many), interleaved with received bytes, socket notifications and
// timer ticks, on the fake platform.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <deque>

#include "control/async.h"
#include "fuzz/harness.h"

using namespace trax;
using namespace trax::fuzz;

namespace {

const char* const kConfigKeys[] = {"PAR_TCP_TOUT", "PAR_RETRY_TOUT", "PAR_RETRY_NUM", "OTHER"};
const char* const kInstructions[] = {">>", "FF", "FIMFF", "01", "10", "FIM35", "FIM01"};

Value MakeValue(FuzzedDataProvider& in, ParamType t, std::string_view name) {
  switch (t) {
    case ParamType::Byte:
      return in.ConsumeIntegral<Byte>();
    case ParamType::Integer:
      return in.ConsumeIntegral<Integer>();
    case ParamType::Long:
      return in.ConsumeIntegral<Long>();
    case ParamType::Port:
      return static_cast<Long>(in.ConsumeIntegralInRange<int>(-40000, 70000));
    case ParamType::Boolean:
      return in.ConsumeBool();
    case ParamType::Text:
      if (name == "sParam" && in.ConsumeBool())
        return String(kConfigKeys[in.ConsumeIntegralInRange<int>(0, 3)]);
      return in.ConsumeRandomLengthString(64);
    case ParamType::Bytes:
      if (name == "Ins" && in.ConsumeBool())
        return String(kInstructions[in.ConsumeIntegralInRange<int>(0, 6)]);
      return in.ConsumeRandomLengthString(256);
    case ParamType::ByteArray: {
      ByteArray a(in.ConsumeIntegralInRange<std::size_t>(0, 900));
      for (Byte& b : a) b = in.ConsumeIntegral<Byte>();
      return a;
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the kind of link that received bytes arrive on.
  if (size < 1) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  // Cancellation signals of async calls, emitted when the input says (declared before the rig,
  // so that they outlive its drops).
  std::deque<asio::cancellation_signal> signals;
  Rig rig;
  rig.kind = PickLink(data[0]);
  // The host may destroy the control at any moment: from an event handler, and from a handler
  // of its own that runs inside one of the control's loop turns (a wait, the turn after a send)
  // or inside a send. Nothing is heard of it afterwards, and nothing of its code touches freed
  // memory (the sanitizers check).
  bool destroyed = false;
  auto maybeDestroy = [&] {
    if (destroyed || in.remaining_bytes() == 0 || in.ConsumeIntegralInRange<int>(0, 63) != 0)
      return;
    destroyed = true;
    rig.c.ctl.reset();
  };
  rig.wire().onRunOnce = maybeDestroy;
  rig.wire().onSend = [&](std::string_view) { maybeDestroy(); };
  // Whenever the control lets the loop run: a connection, a tick, bytes, a close or an error.
  rig.wire().onWaitOne = [&] {
    maybeDestroy();
    auto* l = rig.wire().listener;
    if (!l) return;
    if (in.remaining_bytes() == 0) {
      l->OnSocketConnect();
      rig.Tick();
      return;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
      case 1:
        l->OnSocketConnect();
        break;
      case 2:
        rig.Receive(in.ConsumeRandomLengthString(64));
        break;
      case 3:
        l->OnSocketError(in.ConsumeIntegral<Integer>(), "error");
        break;
      case 4:
        // The loop runs what was posted (completions among it) inside a wait, as a real
        // loop does.
        rig.completions.RunLoop(rig.wire());
        break;
      default:
        rig.Tick();
    }
  };

  const auto& table = MethodTable();
  // One call of any method, with arguments made from the input.
  auto callOne = [&] {
    if (destroyed) return;
    const MethodInfo& m = table[in.ConsumeIntegralInRange<std::size_t>(0, table.size() - 1)];
    std::vector<Value> args;
    bool wrong = false;
    const std::size_t given = in.ConsumeIntegralInRange<std::size_t>(0, m.paramCount);
    for (std::size_t i = 0; i < given; ++i) {
      const ParamInfo& p = m.params[i];
      if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        // A value of another type: taken when it converts to the parameter's as automation
        // converts it (a number of another width that fits, a numeric text), refused else.
        ParamType other = static_cast<ParamType>(in.ConsumeIntegralInRange<int>(0, 7));
        args.push_back(MakeValue(in, other, p.name));
      } else {
        args.push_back(MakeValue(in, p.type, p.name));
      }
      // A Port out of its range is refused as well.
      Value converted = args.back();
      wrong = wrong || !CoerceArgument(m, i, converted).empty();
    }
    if (given == m.paramCount && in.ConsumeIntegralInRange<int>(0, 31) == 0) {
      args.push_back(Byte{0});
      wrong = true;
    }
    bool missing = false;
    for (std::size_t i = given; i < m.paramCount; ++i)
      missing = missing || !IsOptional(m.params[i].mode);
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      // The async form with a plain callback: posted to the control's loop.
      const std::size_t n = rig.completions.Issue();
      try {
        if (in.ConsumeBool()) {
          signals.emplace_back();
          AsyncInvoke(
              *rig.c, std::string(m.name), args,
              asio::bind_cancellation_slot(signals.back().slot(), rig.completions.Posted(n)));
        } else {
          AsyncInvoke(*rig.c, std::string(m.name), args, rig.completions.Posted(n));
        }
        TRAX_FUZZ_CHECK(!wrong && !missing);
      } catch (const SurfaceError&) {
        TRAX_FUZZ_CHECK(wrong || missing);
        rig.completions.NotMade(n);
      }
      return;
    }
    try {
      Value r = Invoke(*rig.c, m.name, args);
      TRAX_FUZZ_CHECK(!wrong && !missing);
      TRAX_FUZZ_CHECK(args.size() == m.paramCount);
      for (std::size_t i = 0; i < m.paramCount; ++i)
        TRAX_FUZZ_CHECK(HoldsType(args[i], m.params[i].type));
      switch (m.result) {
        case ResultType::Byte:
          TRAX_FUZZ_CHECK(std::holds_alternative<Byte>(r));
          break;
        case ResultType::Text:
          TRAX_FUZZ_CHECK(std::holds_alternative<String>(r));
          break;
        case ResultType::None:
          TRAX_FUZZ_CHECK(std::holds_alternative<std::monostate>(r));
          break;
      }
    } catch (const SurfaceError&) {
      TRAX_FUZZ_CHECK(wrong || missing);
    }
  };
  // Event handlers of the host call methods too (not from inside such a call).
  int depth = 0;
  rig.onEvent = [&](const EventInfo&, std::vector<Value>&) {
    TRAX_FUZZ_CHECK(!destroyed);
    maybeDestroy();
    if (destroyed || depth > 0 || in.remaining_bytes() == 0 ||
        in.ConsumeIntegralInRange<int>(0, 7) != 0)
      return;
    ++depth;
    callOne();
    --depth;
    if (!destroyed) CheckState(rig.core());
  };

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        rig.Tick(in.ConsumeIntegralInRange<int>(1, 10));
        break;
      case 1:
        rig.Receive(in.ConsumeRandomLengthString(512));
        break;
      case 3:
        rig.completions.RunLoop(rig.wire());
        break;
      case 4:
        if (!signals.empty() && !destroyed) {
          static constexpr asio::cancellation_type kTypes[] = {asio::cancellation_type::terminal,
                                                               asio::cancellation_type::partial,
                                                               asio::cancellation_type::total};
          signals[in.ConsumeIntegralInRange<std::size_t>(0, signals.size() - 1)].emit(
              kTypes[in.ConsumeIntegralInRange<int>(0, 2)]);
        }
        break;
      case 2:
        if (rig.wire().listener) {
          if (in.ConsumeBool())
            rig.wire().listener->OnSocketClose();
          else
            rig.wire().listener->OnSerial(platform::kSerialReasonLineError, {});
        }
        break;
      default:
        callOne();
    }
    if (!destroyed) CheckState(rig.core());
  }
  rig.wire().onWaitOne = nullptr;
  rig.wire().onRunOnce = nullptr;
  rig.wire().onSend = nullptr;
  rig.onEvent = nullptr;
  if (destroyed) {
    // Closed for good: no listener, no timer, no link.
    TRAX_FUZZ_CHECK(rig.wire().listener == nullptr && !rig.wire().timerEnabled);
    TRAX_FUZZ_CHECK(!rig.wire().serialOpen && rig.wire().sock == testing::FakeWire::Sock::Closed);
    rig.CheckCompletionsOnce();
    return 0;
  }
  // Whatever the calls left: a fresh link and model still work.
  rig.c->ClosePort();
  for (auto [key, value] : {std::pair{"PAR_TCP_TOUT", kDefaultTcpTimeout},
                            std::pair{"PAR_RETRY_TOUT", kDefaultRetryTimeout},
                            std::pair{"PAR_RETRY_NUM", kDefaultRetryNum}}) {
    String k = key;
    Integer v = value;
    TRAX_FUZZ_CHECK(rig.c->SetConfigOCX(k, v) == 0);
  }
  rig.Tick(link::kInterCharTicks);
  if (!rig.Open(LinkKind::Tcp)) Fail("reopen");
  rig.SelectModel(1, 0);
  rig.CheckStillDispatches();
  rig.CheckCompletionsOnce();
  return 0;
}
