/*
 * Expands the event and method lists into constant tables, and turns a call by name into a typed
 * member call on the control. Invoke finds the method's row, has the arguments brought to its
 * signature, then jumps through a table of generated functions that unpack the values. In the
 * other direction, EventAdapter packs an event's typed parameters into values and passes them on
 * with the event's row. Tables and functions expand from the same lists, so a row's position links
 * them.
 */
#include "control/surface.h"

#include <tuple>
#include <utility>

#include "control/core.h"

namespace trax {

// ------------------------------------------------------------------------------ the events

namespace {

// The dummy first element absorbs the leading comma of TRAX_EV_INFOS and keeps the array from
// being empty. The table skips it with + 1 and size - 1: an event without parameters has an array
// of size 1 and a count of 0.
#define TRAX_E(dispid, Name, params) \
  constexpr EventParamInfo kEv##Name##Params[] = {{"", ParamType::Byte} TRAX_EV_INFOS(params)};
TRAX_EVENT_LIST(TRAX_E)
#undef TRAX_E

constexpr std::array<EventInfo, kEventCount> kEvents = {{
#define TRAX_E(dispid, Name, params) \
  {dispid, #Name, kEv##Name##Params + 1, std::size(kEv##Name##Params) - 1},
    TRAX_EVENT_LIST(TRAX_E)
#undef TRAX_E
}};

}  // namespace

const std::array<EventInfo, kEventCount>& EventTable() {
  return kEvents;
}

const EventInfo* FindEvent(std::string_view name) {
  for (const auto& e : kEvents)
    if (e.name == name) return &e;
  return nullptr;
}

const EventInfo* FindEvent(int dispid) {
  for (const auto& e : kEvents)
    if (e.dispid == dispid) return &e;
  return nullptr;
}

// EventId values index kEvents directly, so they must follow the order of the event list.
#define TRAX_E(dispid, Name, params)                                    \
  void EventAdapter::Name(TRAX_EV_DECL(params)) {                       \
    std::vector<Value> values{TRAX_EV_NAMES(params)};                   \
    handler_(kEvents[static_cast<std::size_t>(EventId::Name)], values); \
  }
TRAX_EVENT_LIST(TRAX_E)
#undef TRAX_E

// ----------------------------------------------------------------------------- the methods

namespace {

#define TRAX_M(Name, Result, G, params)      \
  constexpr ParamInfo kM##Name##Params[] = { \
      {"", ParamType::Byte, ParamMode::In} TRAX_MP_INFOS(params)};
TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M

using Invoker = Value (*)(TRAXIUMctl&, std::vector<Value>&);

// Strips const and the reference, so that a const String& parameter reads the String alternative.
template <class T>
struct Unref {
  using type = std::remove_cvref_t<T>;
};

// std::get yields a reference into args, so a by-reference parameter writes straight to its
// element. args needs an element for every parameter, each holding the exact alternative; another
// one throws std::bad_variant_access.
template <class R, class... A, std::size_t... I>
Value CallWith(TRAXIUMctl& c, R (TRAXIUMctl::*fn)(A...), std::vector<Value>& args,
               std::index_sequence<I...>) {
  // A void result cannot be stored in a Value, so it becomes the empty one.
  if constexpr (std::is_void_v<R>) {
    (c.*fn)(std::get<typename Unref<A>::type>(args[I])...);
    return Value{};
  } else {
    return Value{(c.*fn)(std::get<typename Unref<A>::type>(args[I])...)};
  }
}

template <class R, class... A>
Value Call(TRAXIUMctl& c, R (TRAXIUMctl::*fn)(A...), std::vector<Value>& args) {
  return CallWith(c, fn, args, std::index_sequence_for<A...>{});
}

template <class R, class... A>
using MemberFn = R (TRAXIUMctl::*)(A...);

using Byte_ = Byte;
using Text_ = String;
using None_ = void;

// Every row's member is taken with the exact signature the row gives: a declaration of the
// typed API that differs from its row does not compile.
#define TRAX_M(Name, Result, G, params)                                                            \
  Value Invoke##Name(TRAXIUMctl& c, std::vector<Value>& args) {                                    \
    return Call(c, static_cast<MemberFn<Result##_ TRAX_MP_SIG(params)>>(&TRAXIUMctl::Name), args); \
  }
TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M

constexpr std::array<MethodInfo, kMethodCount> kMethods = {{
#define TRAX_M(Name, Result, G, params) \
  {#Name, ResultType::Result, G, kM##Name##Params + 1, std::size(kM##Name##Params) - 1},
    TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M
}};

// Must stay parallel to kMethods, since Invoke uses one index for both.
constexpr Invoker kInvokers[] = {
#define TRAX_M(Name, Result, G, params) &Invoke##Name,
    TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M
};

}  // namespace

const std::array<MethodInfo, kMethodCount>& MethodTable() {
  return kMethods;
}

const MethodInfo* FindMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

// Port shares Long, and Bytes shares String; HoldsType must keep the same mapping. A null default
// text gives an empty String.
Value DefaultValue(const ParamInfo& p) {
  const ParamDefault& d = p.def;
  switch (p.type) {
    case ParamType::Byte:
      return Value{static_cast<Byte>(d.number)};
    case ParamType::Integer:
      return Value{static_cast<Integer>(d.number)};
    case ParamType::Long:
    case ParamType::Port:
      return Value{static_cast<Long>(d.number)};
    case ParamType::Boolean:
      return Value{d.number != 0};
    case ParamType::Text:
    case ParamType::Bytes:
      return Value{String(d.text ? d.text : "")};
    case ParamType::ByteArray:
      return Value{ByteArray{}};
  }
  return Value{};
}

bool HoldsType(const Value& v, ParamType t) {
  switch (t) {
    case ParamType::Byte:
      return std::holds_alternative<Byte>(v);
    case ParamType::Integer:
      return std::holds_alternative<Integer>(v);
    case ParamType::Long:
    case ParamType::Port:
      return std::holds_alternative<Long>(v);
    case ParamType::Boolean:
      return std::holds_alternative<Boolean>(v);
    case ParamType::Text:
    case ParamType::Bytes:
      return std::holds_alternative<String>(v);
    case ParamType::ByteArray:
      return std::holds_alternative<ByteArray>(v);
  }
  return false;
}

Value Invoke(TRAXIUMctl& control, std::string_view method, std::vector<Value>& args) {
  const MethodInfo* m = LookupMethod(method);
  if (!m) throw SurfaceError(UnknownMethodText(method));
  PrepareArguments(*m, args);
  // The row's distance from the table's start is its index, so m must point into kMethods, not to
  // a copy.
  return kInvokers[m - kMethods.data()](control, args);
}

}  // namespace trax
