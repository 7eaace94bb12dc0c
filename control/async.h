// Answers as results, in Asio's completion-token model: one function per method of the table
// (trax::async::GetFirmwareVersion(ctl, token), with the method's parameters before the
// token) and trax::AsyncInvoke(ctl, name, args, token) by name. The completion signature is
// void(trax::Completion): a callback, asio::use_awaitable (C++20 coroutines),
// asio::experimental::deferred and asio::use_future all serve.
//
//   trax::Completion c = co_await trax::async::GetTALogCount(ctl, asio::use_awaitable);
//   if (c.ending == trax::Completion::Ending::Answered && c.event &&
//       c.event->name == "AnsGetTALogCount") ...
//
// Nothing blocks: the call returns at once, as the typed API does (a call that is refused
// completes as Refused with its code). The completion is always posted, never run inside the
// control's own code (a method call, a receive handler, the destruction) nor inside the
// initiation: to the handler's associated executor, or, for a handler without one (a plain
// callback), to the loop that runs the control. Cancelling the operation that awaits does not
// cancel the command on the wire: it stays queued, is sent, retried and answered as ever, and
// its answer is still raised as an event. A call that cannot be made as given (wrong types)
// throws SurfaceError.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

#include "surface.h"

namespace trax {

template <class Token>
auto AsyncInvoke(TRAXIUMctl& control, std::string method, std::vector<Value> args, Token&& token) {
  return asio::async_initiate<Token, void(Completion)>(
      [&control](auto handler, std::string name, std::vector<Value> values) {
        using Handler = std::decay_t<decltype(handler)>;
        auto h = std::make_shared<Handler>(std::move(handler));
        // The control's instance outlives every completion it delivers; the control object
        // itself may be going away when the drops of its destruction come.
        Core* core = &control.core();
        InvokeAndComplete(control, name, values, [h, core](Completion&& c) {
          auto run = [h, c = std::move(c)]() mutable { (*h)(std::move(c)); };
          if constexpr (std::is_same_v<asio::associated_executor_t<Handler>, asio::system_executor>)
            PostToLoop(*core, std::move(run));
          else
            asio::post(asio::get_associated_executor(*h), std::move(run));
        });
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
