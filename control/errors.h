// Error codes of the async API: every ResultCode other than 0, and the ways an accepted
// command ends without its own answer, in one std::error_category ("PrTRAXIUMctl"), usable with
// std::error_code and asio::error_code alike.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "methods.h"
#include "types.h"

namespace trax {

enum class errc {
  // A method's ResultCode other than 0, by its value; what it means for a method:
  // ResultText(method, code).
  no_link = rc::kNoLink,                      // 1: no link (open methods: one is already open)
  no_model = rc::kNoModel,                    // 2: no terminal model chosen
  not_served = rc::kNotServed,                // 3: not served by the terminal model
  not_connected = rc::kNotConnected,          // 4: not connected (SetConfigNet: read only)
  value_does_not_fit = rc::kValueDoesNotFit,  // 5: SetConfigNet: the value does not fit
  queue_full = rc::kQueueFull,                // 10
  out_of_range = rc::kOutOfRange,             // 11
  not_translatable = rc::kNotTranslatable,    // 20
  run_time_error = rc::kRunTimeError,         // 255
  // An accepted command (or an open) that ended without its own answer.
  timed_out = 256,  // its attempts ran out: NodeTimeOut was raised for it
  // It left unanswered: a hot reset (HotReset, a SetUp method) emptied the queue, ClosePort
  // ended an open's wait, or the control was destroyed.
  dropped = 257,
  // A frame of another kind retired it, as the protocol lets it (a report retiring a waiting
  // letter command): the completion carries that frame's event, not an answer.
  other_kind = 258,
  // Its answer comes in two frames and the second did not come in time (a log entry's head
  // without its record).
  incomplete = 259,
  // The terminal answered that it did not do it (a status that the control gives as 224 and
  // above, such as a log read that the terminal refuses).
  refused_by_terminal = 260,
};

// The category of errc, named "PrTRAXIUMctl".
const std::error_category& error_category() noexcept;
std::error_code make_error_code(errc e) noexcept;

// The error of a ResultCode: none for 0.
std::error_code ResultError(Byte code) noexcept;

// What a ResultCode means for a method ("not connected: the connect failed or timed out" for
// an open method, "the parameter can only be read" for SetConfigNet).
std::string_view ResultText(MethodId method, Byte code);

}  // namespace trax

template <>
struct std::is_error_code_enum<trax::errc> : std::true_type {};
