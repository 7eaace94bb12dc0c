// The component surface: every method callable by name with its arguments as values, and
// every event delivered as (DISPID, name, parameters). traxctl and other dynamic hosts use it;
// both sides read the method and event tables.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events.h"
#include "methods.h"
#include "traxiumctl.h"

namespace trax {

// One argument, result or event parameter. Text and Bytes parameters both hold a String.
using Value = std::variant<std::monostate, Byte, Integer, Long, Boolean, String, ByteArray>;

// The value that a parameter of this type holds when the caller gives none.
Value DefaultValue(const ParamInfo& p);
// True when v holds the alternative that parameters of type t use.
bool HoldsType(const Value& v, ParamType t);

// A call that cannot be made as given (unknown method, missing or extra argument, a value of
// the wrong type). The method is not called.
class SurfaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls the method by name. args may be shorter than the signature: the trailing optional
// parameters take their defaults, and args is extended with them. After the call args holds
// every parameter's value, by-reference parameters as the method left them. The result is a
// Byte, a String (GetVersion) or empty (ClosePort).
Value Invoke(TRAXIUMctl& control, std::string_view method, std::vector<Value>& args);

// An event sink that hands every event to one function as (event table row, parameters).
class EventAdapter final : public TRAXIUMctlEvents {
 public:
  using Handler = std::function<void(const EventInfo&, std::vector<Value>& params)>;
  explicit EventAdapter(Handler handler) : handler_(std::move(handler)) {}

#define TRAX_E(dispid, Name, params) void Name(TRAX_EV_DECL(params)) override;
  TRAX_EVENT_LIST(TRAX_E)
#undef TRAX_E

 private:
  Handler handler_;
};

}  // namespace trax
