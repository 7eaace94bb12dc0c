// Answers as results, in Asio's completion-token model: one function per method of the table,
// trax::async::Name(ctl, the method's parameters..., token), completing with Asio's
// void(std::error_code, trax::answers::Name) (void(std::error_code) for a method that sends the
// terminal nothing: the opens, ClosePort, SetConfigOCX, GetVersion); and trax::AsyncInvoke(ctl,
// name, args, token) by name, completing with void(trax::Completion) for hosts that work by
// name. Callbacks, asio::use_awaitable (C++20 coroutines), asio::experimental::deferred and
// asio::use_future all serve.
//
//   trax::answers::LogEntry e = co_await trax::async::GetTALog(ctl, 0, 5, asio::use_awaitable);
//   auto [error, count] = co_await trax::async::GetTALogCount(
//       ctl, asio::experimental::as_tuple(asio::use_awaitable));
//
// The errors are trax::errc (control/errors.h): a ResultCode other than 0, timed_out, dropped,
// other_kind (a frame of another kind retired the command; the struct's `other` holds it),
// incomplete, refused_by_terminal; asio::error::operation_aborted when cancelled.
//
// Nothing blocks: the call returns at once. The opens complete when the link is up or has
// failed, without a loop turn inside the call, each after its own PAR_TCP_TOUT. The completion
// is always posted, never run inside the control's own code (a method call, a receive handler,
// the destruction) nor inside the initiation: to the handler's associated executor, or, for a
// handler without one (a plain callback), to the loop that runs the control (the host's
// io_context on Linux, the thread's message loop on Windows). On Windows,
// platform/win32_executor.h makes that message loop an Asio execution context: a coroutine
// co_spawned on a trax::platform::MessageLoop awaits these calls with asio::use_awaitable and
// resumes on the thread's loop, with no io_context. asio::use_future's handler brings an
// executor of its own (Asio's system executor): its future is set from a thread of Asio's, so
// wait for it off the loop's thread, or keep the loop running until it is ready. Every operation
// takes Asio's per-operation cancellation: it then completes at once; a total cancellation takes
// a command that has not been sent out of the queue, a command on the wire stays there and its
// answer is still raised as an event, and a cancelled open is abandoned. A call that cannot be
// made as given (wrong types) throws SurfaceError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

#include "answers.h"
#include "surface.h"

namespace trax {

namespace detail {

// Makes the call and hands its completion, converted by deliver(handler, Completion&&), to
// handler: always posted (to the handler's associated executor, whose work it keeps meanwhile,
// or for a handler without one to the control's loop), never run inside the control's code
// nor inside this call. The handler's cancellation slot, when it has one, cancels the call
// (CancelCall; total for a total cancellation).
template <class Handler, class Deliver>
void StartCall(TRAXIUMctl& control, std::string_view method, std::vector<Value>& values,
               Handler handler, Deliver deliver) {
  using Executor = asio::associated_executor_t<Handler>;
  constexpr bool kOwnExecutor = !std::is_same_v<Executor, asio::system_executor>;
  struct State {
    explicit State(Handler&& h) : handler(std::move(h)) {}
    Handler handler;
    Core* core = nullptr;
    std::uint64_t id = 0;
    bool cancelling = false;  // inside the slot's own handler: the slot is not cleared there
    asio::associated_cancellation_slot_t<Handler> slot;
    std::optional<asio::executor_work_guard<Executor>> work;
  };
  auto state = std::make_shared<State>(std::move(handler));
  // The control's instance outlives every completion it delivers; the control object itself
  // may be going away when the drops of its destruction come.
  state->core = &control.core();
  state->slot = asio::get_associated_cancellation_slot(state->handler);
  if constexpr (kOwnExecutor)
    state->work.emplace(asio::make_work_guard(asio::get_associated_executor(state->handler)));
  CallOptions options;
  options.openWithoutWait = true;
  options.id = &state->id;
  InvokeAndComplete(
      control, method, values,
      [state, deliver](Completion&& c) mutable {
        if (state->slot.is_connected() && !state->cancelling) state->slot.clear();
        auto run = [state, deliver, c = std::move(c)]() mutable {
          deliver(state->handler, std::move(c));
          state->work.reset();
        };
        if constexpr (kOwnExecutor)
          asio::post(asio::get_associated_executor(state->handler), std::move(run));
        else
          PostToLoop(*state->core, std::move(run));
      },
      options);
  // Still waiting (the completion has not come inside the call): cancellation may end it.
  if (state->slot.is_connected() && state->id != 0) {
    std::weak_ptr<State> weak = state;
    state->slot.assign([weak](asio::cancellation_type type) {
      auto s = weak.lock();
      if (!s || type == asio::cancellation_type::none) return;
      s->cancelling = true;
      CancelCall(*s->core, s->id,
                 (type & asio::cancellation_type::total) != asio::cancellation_type::none);
      s->cancelling = false;
    });
  }
}

// The typed completion of method M: void(std::error_code, answers::M), or void(std::error_code)
// for a method that sends the terminal nothing; asio::error::operation_aborted when cancelled.
template <MethodId M>
struct DeliverTyped {
  template <class Handler>
  void operator()(Handler& h, Completion&& c) const {
    auto [error, answer] = TypedResult<M>(c);
    if (c.ending == Completion::Ending::Cancelled)
      error = std::error_code(asio::error::operation_aborted);
    if constexpr (answers::HasAnswer(M))
      std::move(h)(error, std::move(answer));
    else
      std::move(h)(error);
  }
};

template <MethodId M, class Token>
auto AsyncCall(TRAXIUMctl& control, std::vector<Value> args, Token&& token) {
  return asio::async_initiate<Token, Signature<M>>(
      [&control](auto handler, std::vector<Value> values) {
        StartCall(control, MethodTable()[static_cast<std::size_t>(M)].name, values,
                  std::move(handler), DeliverTyped<M>{});
      },
      token, std::move(args));
}

}  // namespace detail

// Calls the method by name; completes with void(Completion): Cancelled when the operation was
// cancelled.
template <class Token>
auto AsyncInvoke(TRAXIUMctl& control, std::string method, std::vector<Value> args, Token&& token) {
  return asio::async_initiate<Token, void(Completion)>(
      [&control](auto handler, std::string name, std::vector<Value> values) {
        detail::StartCall(control, name, values, std::move(handler),
                          [](auto& h, Completion&& c) { h(std::move(c)); });
      },
      token, std::move(method), std::move(args));
}

namespace async {

#define TRAX_AS_DECL_I(mode, T, n, ...) , ::trax::CppType<::trax::ParamType::T> n
#define TRAX_AS_DECL_A(...) __VA_OPT__(TRAX_AS_DECL_I(__VA_ARGS__) TRAX_AS_DECL_B)
#define TRAX_AS_DECL_B(...) __VA_OPT__(TRAX_AS_DECL_I(__VA_ARGS__) TRAX_AS_DECL_A)
#define TRAX_AS_VAL_I(mode, T, n, ...) \
  , ::trax::Value {                    \
    std::move(n)                       \
  }
#define TRAX_AS_VAL_A(...) __VA_OPT__(TRAX_AS_VAL_I(__VA_ARGS__) TRAX_AS_VAL_B)
#define TRAX_AS_VAL_B(...) __VA_OPT__(TRAX_AS_VAL_I(__VA_ARGS__) TRAX_AS_VAL_A)
// Every parameter of the row, by value, then the token; the typed completion.
#define TRAX_M(Name, Result, G, params)                                                   \
  template <class Token>                                                                  \
  auto Name(::trax::TRAXIUMctl& control TRAX_AS_DECL_A params(), Token&& token) {         \
    std::vector<::trax::Value> args{TRAX_DROP_FIRST(0 TRAX_AS_VAL_A params())};           \
    return ::trax::detail::AsyncCall<::trax::MethodId::Name>(control, std::move(args),    \
                                                             std::forward<Token>(token)); \
  }
TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M
#undef TRAX_AS_DECL_I
#undef TRAX_AS_DECL_A
#undef TRAX_AS_DECL_B
#undef TRAX_AS_VAL_I
#undef TRAX_AS_VAL_A
#undef TRAX_AS_VAL_B

}  // namespace async
}  // namespace trax
