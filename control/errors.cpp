/*
 * Turns the control's one-byte ResultCodes and the unanswered endings of accepted commands into
 * std::error_code values and readable text. ResultError and make_error_code wrap a number together
 * with the single Category object; when a caller asks the error_code for its message,
 * Category::message turns the number back into words. That path knows only the number, so it gives
 * general text. A caller that still knows which method returned the code gets closer wording from
 * ResultText(method, code), which falls back to the general text. Nothing here keeps changing
 * state.
 */
#include "control/errors.h"

#include "control/traxiumctl.h"

namespace trax {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "PrTRAXIUMctl"; }
  std::string message(int value) const override {
    // Any int may arrive here, because an error_code can be built from a bare number. The cast is
    // still well defined, since errc has int as its underlying type, and values without a case
    // reach the default. Only the endings from 256 up are worded here; the ResultCodes 1 to 255
    // pass through to the lookup below the switch.
    switch (static_cast<errc>(value)) {
      case errc::timed_out:
        return "the terminal did not answer: the command's attempts ran out (NodeTimeOut)";
      case errc::dropped:
        return "dropped unanswered: a hot reset emptied the queue, ClosePort ended the wait, or "
               "the control was destroyed";
      case errc::other_kind:
        return "retired by a frame of another kind than the command's answer";
      case errc::incomplete:
        return "the second frame of the answer did not come in time";
      case errc::refused_by_terminal:
        return "the terminal reported that it did not do it";
      default:
        break;
    }
    // The range test must come before the cast to Byte, which keeps only the low eight bits: 261
    // would become 5 and get the text of value_does_not_fit. 0 and negative numbers are not errors
    // of this category either and end as "unknown error 0" and the like.
    if (value > 0 && value <= 255) return std::string(ResultText(static_cast<Byte>(value)));
    return "unknown error " + std::to_string(value);
  }
};

bool IsOpen(MethodId m) {
  return m == MethodId::OpenPort || m == MethodId::OpenPortCom || m == MethodId::OpenPortTCP ||
         m == MethodId::OpenPortRem || m == MethodId::OpenPortUDP;
}

}  // namespace

const std::error_category& error_category() noexcept {
  // One object for the whole program: std::error_category compares by address, so a second
  // instance would make equal codes compare unequal. As a function-local static it is built on
  // first use, which also makes it usable from the initializers of other static objects.
  static const Category category;
  return category;
}

std::error_code make_error_code(errc e) noexcept {
  // Together with the is_error_code_enum specialization in the header, this lets an errc convert
  // to std::error_code by itself; the standard library finds the function by its name and the
  // enum's namespace.
  return {static_cast<int>(e), error_category()};
}

std::error_code ResultError(Byte code) noexcept {
  // A default error_code has value 0 and tests false, so callers can write if (ec). Any other byte
  // keeps its number even when errc has no enumerator for it: 4 compares equal to
  // errc::not_connected, while 7 stays 7 and gets its text from ResultText.
  if (code == rc::kAccepted) return {};
  return make_error_code(static_cast<errc>(code));
}

std::string_view ResultText(MethodId m, Byte code) {
  // The same set as IsOpen without OpenPortCom, so codes 4 and 11 of OpenPortCom skip the network
  // wording and get the general text at the end.
  const bool network = m == MethodId::OpenPort || m == MethodId::OpenPortTCP ||
                       m == MethodId::OpenPortRem || m == MethodId::OpenPortUDP;
  switch (code) {
    case rc::kAccepted:
      if (IsOpen(m)) return "opened";
      return m == MethodId::SetConfigOCX ? "stored" : "accepted";
    case rc::kNoLink:
      // Code 1 means the opposite for the open methods: they need the link to be closed, where the
      // guarded methods need it open. This test therefore has to come before the general "no link
      // is open".
      if (IsOpen(m)) return "a link is already open (or an open is waiting)";
      if (m == MethodId::SetConfigOCX)
        return "unknown key (PAR_TCP_TOUT, PAR_RETRY_TOUT or PAR_RETRY_NUM)";
      return "no link is open";
    case rc::kNoModel:
      if (m == MethodId::OpenPortCom || m == MethodId::OpenPort) return "port number 0";
      return "no terminal model chosen (a SetUp method first)";
    case rc::kNotServed:
      if (network) return "empty address, or an address with a port in it";
      return "not served by the terminal model";
    case rc::kNotConnected:
      if (m == MethodId::SetConfigNet)
        return "the parameter can only be read, or a dotted quad without three dots";
      if (network) return "not connected: the connect failed or did not succeed in time";
      break;
    case rc::kValueDoesNotFit:
      if (m == MethodId::SetConfigNet) return "the value does not fit the parameter's form";
      break;
    case rc::kOutOfRange:
      if (network) return "a port outside 0..65535";
      break;
    default:
      break;
  }
  // Reached by codes without a case above and by cases that break because the method has no
  // special meaning for the code, such as 4 for a method that is neither a network open nor
  // SetConfigNet.
  return ResultText(code);
}

}  // namespace trax
