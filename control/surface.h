// The component surface: every method callable by name with its arguments as values, and
// every event delivered as (DISPID, name, parameters). traxctl and other dynamic hosts use it;
// both sides read the method and event tables.
#pragma once

#include <cstdint>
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

// A call that cannot be made as given (unknown method, missing or extra argument, a value that
// cannot be taken for its parameter). The method is not called.
class SurfaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ------------------------------------------------------------------ calling by name
// The lookup and the coercion that Invoke, traxctl's shell and its --json mode share, so that
// a name or a value is taken, or refused with the same words, whichever way it is given.

// A method or an event by name: the name as it is written first, else the one that differs
// from it in letter case only (gettalog is GetTALog). nullptr for none.
const MethodInfo* LookupMethod(std::string_view name);
const EventInfo* LookupEvent(std::string_view name);
// Of the names, those nearest to the word: a slip of a key or two (a character left out, added,
// changed, or two neighbours swapped; letter case aside), the fewest edits first, at most three.
std::vector<std::string_view> NearestNames(std::string_view word,
                                           const std::vector<std::string_view>& names);
// Why a name is not a method: "unknown method: GetTALgo; did you mean GetTALog?" naming the
// nearest methods (and of extra, names that the caller knows beside them, as a shell its
// commands).
std::string UnknownMethodText(std::string_view name,
                              const std::vector<std::string_view>& extra = {});

// A parameter type with the values it takes, as errors and help show it: "Byte (0..255)",
// "Port (0..65535, or -32768..-1 for 32768..65535)".
std::string TypeWithRange(ParamType t);
// A value as an error names what was given: "a Long 300", "a String "abc"".
std::string DescribeValue(const Value& v);
// The error of an argument that cannot be taken, given as the caller describes it:
// "SetUpOrvantPlus: argument 1 (Model) takes a Byte (0..255), got a Long 300".
std::string ArgumentError(const MethodInfo& m, std::size_t index, std::string_view given);
// Converts argument index of m to the alternative that its parameter's type holds, as the
// component converts a VARIANT (VariantChangeType): a number of any width that fits the type is
// taken (a port: 0..65535 or its negative form), a number gives a Boolean (not 0 is true) and
// a String (its decimal digits), a Boolean gives the numbers -1 and 0 (255 and 0 for a Byte)
// and the String "True" or "False", a String gives a number (decimal digits, or hex after 0x
// or &H, with a sign and blanks around) and a Boolean (true or false in any case, or a number).
// A Byte() is taken only for a Byte() parameter, and nothing else for it. Returns the error
// (ArgumentError) when the value cannot be taken, and leaves it as it was; empty when it is.
std::string CoerceArgument(const MethodInfo& m, std::size_t index, Value& v);
// Checks a call's arguments against m and makes them what the method takes: each coerced,
// the trailing optional ones left out filled with their defaults. Throws SurfaceError for too
// many arguments, a missing required one, or one that cannot be taken.
void PrepareArguments(const MethodInfo& m, std::vector<Value>& args);

// Calls the method by name (LookupMethod). args may be shorter than the signature: the trailing
// optional parameters take their defaults, and args is extended with them; every argument is
// coerced to its parameter's type (CoerceArgument). After the call args holds every
// parameter's value, by-reference parameters as the method left them. The result is a Byte, a
// String (GetVersion) or empty (ClosePort).
Value Invoke(TRAXIUMctl& control, std::string_view method, std::vector<Value>& args);

// How an accepted call ended, or why it was not accepted: the completion of InvokeAndComplete.
struct Completion {
  enum class Ending : std::uint8_t {
    // Retired by the terminal's frame: events holds the event of every frame that answered
    // it, in order (empty when the parser that retired it raises none).
    Answered,
    TimedOut,  // its attempts ran out: NodeTimeOut was raised for it
    // It left the queue unanswered: a hot reset (HotReset, a SetUp method) emptied the queue,
    // or the control was destroyed.
    Dropped,
    Refused,  // the method returned a ResultCode other than 0: nothing was queued
    Done,     // the method queues no command (opening, closing, settings): result is all
    // CancelCall ended it before its command's answer (the answer, if it comes, is raised as an
    // event only).
    Cancelled,
  };
  // One frame's event, with its parameters.
  struct Event {
    const EventInfo* event = nullptr;
    std::vector<Value> args;
  };
  Ending ending = Ending::Done;
  Byte result = 0;  // the method's ResultCode (0 for a method without one)
  // The call: its method, and its arguments as it was made (the defaults of those left out
  // included), so that a command that timed out or was dropped can be told by them.
  const MethodInfo* method = nullptr;
  std::vector<Value> arguments;
  // The first frame's event (nullptr when it raised none) and its parameters: events[0].
  const EventInfo* event = nullptr;
  std::vector<Value> args;
  // Every frame that answered the command, in the order they came: a log entry's head
  // (AnsGetTALog1) and its record (AnsGetTALog2).
  std::vector<Event> events;
  // Retired by a frame of another kind than the method's answers, which the protocol lets
  // retire it (an identification request retiring a waiting letter command): event is that
  // frame's, and the command's own answer, if it comes, is raised as an event only.
  bool otherKind = false;
  // Its answer comes in two frames and the second one did not come within the answer time
  // (a log entry whose head came without its record): events holds the first alone.
  bool incomplete = false;
};
using CompletionHandler = std::function<void(Completion&&)>;

// Calls the method as Invoke does, and then done runs exactly once: at once for a call that is
// refused or queues nothing; for an accepted command, right after the events of the frame that
// retires it (Answered), after its NodeTimeOut (TimedOut), or when a hot reset empties the
// queue or the control is destroyed (Dropped; a handler that runs inside the destruction must
// not call the control). A method that queues more than one command (the two-part FIM35
// transfer) completes with the last. The events reach the sink as ever, in the same order.
// A call made inside another one (from an event handler while the outer call waits) has a
// completion of its own; the outer one ends with its own ending after it has returned.
// Throws SurfaceError as Invoke does, and then done never runs.
struct CallOptions {
  // An open method (OpenPortTCP, OpenPortRem, OpenPort with port 0, OpenPortUDP with a host
  // name) returns 0 at once without running the loop, and completes when the link is up (Done,
  // 0) or has failed (Refused with the code the blocking form returns, and the same events);
  // ClosePort meanwhile drops it. Many such opens proceed at once on one loop, each with its
  // own time-out. Other methods are not affected.
  bool openWithoutWait = false;
  // Receives the call's id, for CancelCall.
  std::uint64_t* id = nullptr;
};
Value InvokeAndComplete(TRAXIUMctl& control, std::string_view method, std::vector<Value>& args,
                        CompletionHandler done, CallOptions options = {});

// Ends the completion of call id at once, as Cancelled, before its command has ended; false
// when it has ended already. total: a command that has not been sent leaves the queue, as if
// never made; a command on the wire stays, is retried and answered, and its answer is raised as
// an event. An open that waits is abandoned, whatever the kind: its socket is closed. Call it on
// the control's thread, not from inside the call that it cancels.
bool CancelCall(Core& core, std::uint64_t id, bool total);

// Runs f on the loop that runs the control, as a handler of its own, later (never inside this
// call). Valid while the control's instance lives: in a completion handler of
// InvokeAndComplete, also one that runs inside the control's destruction.
void PostToLoop(Core& core, std::function<void()> f);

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
