// The event sink of the control: one overridable method per event of the event table.
//
// Every parameter is passed by reference, as the control raises its events; the host may
// read and change the values, and the control does not look at them afterwards. Events are
// raised synchronously on the thread that runs the host's io_context, from inside the
// control's code: a handler may call methods of the control, and may destroy it (it then raises
// no further event).
#pragma once

#include <array>
#include <string_view>

#include "control/event_list.h"
#include "control/table_macros.h"
#include "control/types.h"

namespace trax {

class TRAXIUMctlEvents {
 public:
  virtual ~TRAXIUMctlEvents() = default;

  // The default handlers ignore their parameters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define TRAX_E(dispid, Name, params) \
  virtual void Name(TRAX_EV_DECL(params)) {}
  TRAX_EVENT_LIST(TRAX_E)
#undef TRAX_E
#pragma GCC diagnostic pop
};

struct EventParamInfo {
  std::string_view name;
  ParamType type;
};

struct EventInfo {
  int dispid;
  std::string_view name;
  const EventParamInfo* params;
  std::size_t paramCount;
};

// Identifies an event by its place in the table.
enum class EventId : std::uint8_t {
#define TRAX_E(dispid, Name, params) Name,
  TRAX_EVENT_LIST(TRAX_E)
#undef TRAX_E
};

inline constexpr std::size_t kEventCount = 0
#define TRAX_E(dispid, Name, params) +1
    TRAX_EVENT_LIST(TRAX_E);
#undef TRAX_E

// The whole event table, in the order of the event interface.
const std::array<EventInfo, kEventCount>& EventTable();
const EventInfo* FindEvent(std::string_view name);
const EventInfo* FindEvent(int dispid);

}  // namespace trax
