// Answers as results, in Asio's completion-token model: one function per method of the table
// (trax::async::GetFirmwareVersion(ctl, token), with the method's parameters before the
// token) and trax::AsyncInvoke(ctl, name, args, token) by name. The completion signature is
// void(trax::Completion): a callback, asio::use_awaitable (C++20 coroutines), asio::deferred,
// asio::use_future all serve.
//
//   trax::Completion c = co_await trax::async::GetTALogCount(ctl, asio::use_awaitable);
//   if (c.ending == trax::Completion::Ending::Answered && c.event &&
//       c.event->name == "AnsGetTALogCount") ...
//
// Nothing blocks: the call returns at once, as the typed API does (a call that is refused
// completes as Refused with its code). The completion runs through the handler's associated
// executor: posted when it comes inside the call itself, otherwise dispatched (at once when that
// executor is the loop running the control). Cancelling the operation that awaits does not cancel
// the command on the wire: it stays queued, is sent, retried and answered as ever, and its answer
// is still raised as an event. A call that cannot be made as given (wrong types) throws
// SurfaceError.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "surface.h"

namespace trax {

template <class Token>
auto AsyncInvoke(TRAXIUMctl& control, std::string method, std::vector<Value> args, Token&& token) {
  return asio::async_initiate<Token, void(Completion)>(
      [&control](auto handler, std::string name, std::vector<Value> values) {
        using Handler = std::decay_t<decltype(handler)>;
        auto h = std::make_shared<Handler>(std::move(handler));
        // A completion that comes before the initiation has returned (a refused call, an
        // answer inside the call) is held and posted once the initiation returns, as an
        // asynchronous operation's must be (a loop turn inside the call must not run the
        // handler of the operation still being started); later ones run through the handler's
        // executor at once.
        struct State {
          bool initiating = true;
          std::optional<Completion> early;
        };
        auto state = std::make_shared<State>();
        auto deliver = [h](Completion&& c, bool post) {
          auto ex = asio::get_associated_executor(*h);
          auto run = [h, c = std::move(c)]() mutable { (*h)(std::move(c)); };
          if (post)
            asio::post(ex, std::move(run));
          else
            asio::dispatch(ex, std::move(run));
        };
        InvokeAndComplete(control, name, values, [state, deliver](Completion&& c) {
          if (state->initiating)
            state->early = std::move(c);
          else
            deliver(std::move(c), false);
        });
        state->initiating = false;
        if (state->early) deliver(std::move(*state->early), true);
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
// Every parameter of the row, by value, then the token.
#define TRAX_M(Name, Result, G, params)                                                      \
  template <class Token>                                                                     \
  auto Name(::trax::TRAXIUMctl& control TRAX_AS_DECL_A params(), Token&& token) {            \
    std::vector<::trax::Value> args{TRAX_DROP_FIRST(0 TRAX_AS_VAL_A params())};              \
    return ::trax::AsyncInvoke(control, #Name, std::move(args), std::forward<Token>(token)); \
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
