// Typed answers: every method's answer as a struct of named fields, and the conversion of a
// call's Completion into Asio's pair of an error code and that struct.
//
//   trax::AnswerOf<trax::MethodId::GetCFG>   the answer of GetCFG: trax::answers::GetCFG
//   auto [error, cfg] = trax::TypedResult<trax::MethodId::GetCFG>(completion);
//   if (!error) use(cfg.Cfg0, cfg.Cfg5);
//
// The struct of a command holds the parameters of its answer event, under the event's names and
// in the types of control/types.h (answers::GetCFG: Cfg0 to Cfg5). A command that more than one
// kind of frame answers has the fields of the widest of them, answeredBy says which came, and
// the fields that it lacks stay 0 or empty (GetFirmwareVersion: two bytes or three). GetTALog,
// answered by the entry's head and its record, has one struct for both, decoded
// (answers::LogEntry). A command without an answer of its own (AccessValidation) has a struct
// without fields. Every struct derives from answers::Base. A method that sends the terminal
// nothing (GetVersion, the opens, ClosePort, SetConfigOCX) has no answer: answers::None, and
// Signature<M> is void(std::error_code) for it, void(std::error_code, AnswerOf<M>) for the rest.
//
// TypedResult<M>(completion), for a completion of a call of M:
//   Answered by one of M's answer events          no error; the struct filled
//     ... that is the terminal's refusal           errc::refused_by_terminal; the struct filled
//         (FrameError, ErrOpCode, a Result of 224 and above: TRAX_REFUSAL_DOCS)
//     ... in two frames, the second missing        errc::incomplete; the first frame's fields
//   Answered by any other frame                    errc::other_kind; other holds that frame's
//                                                  event (no event: the frame raised none), and
//                                                  no field is set
//   TimedOut, Dropped                              errc::timed_out, errc::dropped
//   Refused                                        ResultError(result): the ResultCode's errc
//   Done                                           no error
// It never throws (memory running out gives std::errc::not_enough_memory and an empty struct).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "descriptions.h"
#include "errors.h"
#include "events.h"
#include "methods.h"
#include "surface.h"
#include "types.h"

namespace trax {
namespace answers {

// What every typed answer carries besides its fields.
struct Base {
  // The event of the frame that answered, one of the method's answer events (which of them, for
  // a method that several kinds of frame answer); null when no answer came.
  const EventInfo* answeredBy = nullptr;
  // With errc::other_kind: the event of the frame that retired the command in place of its
  // answer, with its parameters; its event is null when that frame raised none (a frame of the
  // command's kind in a shape that reports nothing, such as a letter answer with a status).
  Completion::Event other;
};

// The result of a method that sends the terminal nothing.
struct None {};

// A log entry read by GetTALog, its head (AnsGetTALog1) and its record (AnsGetTALog2) in one.
// The meaning of every field: TRAX_LOG_ENTRY_DOCS (control/descriptions.h).
struct LogEntry : Base {
  bool exists = false;
  Byte result = 0;
  std::uint16_t number = 0;
  Byte functionKey = 0;
  std::array<Byte, 4> logId{};
  Byte operation = 0;
  Byte operationResult1 = 0;
  Byte operationResult2 = 0;
  String timeInfo;
  std::optional<std::chrono::local_seconds> time;
  String fingerprintId;
};

// A time text, 14 decimal digits DDMMYYYYhhmmss, as a civil date-time; empty when the text is
// not one or names no real date and time.
std::optional<std::chrono::local_seconds> ReadTimeText(std::string_view text) noexcept;

namespace detail {

// Every event's parameters as members, under their names; Assign sets the one of that name
// from a value of its type.
template <EventId E>
struct Fields;

template <class T>
bool Take(T& field, const Value& v) {
  const T* p = std::get_if<T>(&v);
  if (p) field = *p;
  return p != nullptr;
}

#define TRAX_ANS_FIELD_I(T, n) ::trax::CppType<::trax::ParamType::T> n{};
#define TRAX_ANS_FIELD_A(...) __VA_OPT__(TRAX_ANS_FIELD_I(__VA_ARGS__) TRAX_ANS_FIELD_B)
#define TRAX_ANS_FIELD_B(...) __VA_OPT__(TRAX_ANS_FIELD_I(__VA_ARGS__) TRAX_ANS_FIELD_A)
#define TRAX_ANS_ASSIGN_I(T, n) \
  if (name == #n) return Take(n, v);
#define TRAX_ANS_ASSIGN_A(...) __VA_OPT__(TRAX_ANS_ASSIGN_I(__VA_ARGS__) TRAX_ANS_ASSIGN_B)
#define TRAX_ANS_ASSIGN_B(...) __VA_OPT__(TRAX_ANS_ASSIGN_I(__VA_ARGS__) TRAX_ANS_ASSIGN_A)
// clang-format off
#define TRAX_E(dispid, Name, params)                                                \
  template <>                                                                       \
  struct Fields<EventId::Name> {                                                    \
    TRAX_ANS_FIELD_A params()                                                       \
    bool Assign([[maybe_unused]] std::string_view name,                             \
                [[maybe_unused]] const Value& v) {                                  \
      TRAX_ANS_ASSIGN_A params()                                                    \
      return false;                                                                 \
    }                                                                               \
  };
// clang-format on
TRAX_EVENT_LIST(TRAX_E)
#undef TRAX_E
#undef TRAX_ANS_FIELD_I
#undef TRAX_ANS_FIELD_A
#undef TRAX_ANS_FIELD_B
#undef TRAX_ANS_ASSIGN_I
#undef TRAX_ANS_ASSIGN_A
#undef TRAX_ANS_ASSIGN_B

struct NoFields {
  bool Assign(std::string_view, const Value&) { return false; }
};

// The parameters of every event, by EventId, for the checks below.
struct ParamList {
  const EventParamInfo* params;
  std::size_t count;
};
inline constexpr ParamList kEventParams[] = {
#define TRAX_E(dispid, Name, params) \
  {doc_detail::kTable##Name + 1, std::size(doc_detail::kTable##Name) - 1},
    TRAX_EVENT_LIST(TRAX_E)
#undef TRAX_E
};

// Every parameter of b is one of a's, with its name and type.
constexpr bool HoldsParams(EventId a, EventId b) {
  const ParamList& pa = kEventParams[static_cast<std::size_t>(a)];
  const ParamList& pb = kEventParams[static_cast<std::size_t>(b)];
  for (std::size_t j = 0; j < pb.count; ++j) {
    bool found = false;
    for (std::size_t i = 0; i < pa.count; ++i)
      found = found ||
              (pa.params[i].name == pb.params[j].name && pa.params[i].type == pb.params[j].type);
    if (!found) return false;
  }
  return true;
}

inline constexpr int kNoAnswer = -1;  // the method has no answer event
inline constexpr int kNoWidest = -2;  // no answer event holds the parameters of all the others

}  // namespace detail

// The event whose parameters are the fields of the method's answer: the answer event that holds
// the parameters of all the method's other answer events (detail::kNoAnswer, kNoWidest).
constexpr int FieldEvent(MethodId m) {
  const MethodDoc& d = kMethodDocs[static_cast<std::size_t>(m)];
  if (d.answerCount == 0) return detail::kNoAnswer;
  for (std::size_t i = 0; i < d.answerCount; ++i) {
    bool holdsAll = true;
    for (std::size_t j = 0; j < d.answerCount; ++j)
      holdsAll = holdsAll && detail::HoldsParams(d.answers[i], d.answers[j]);
    if (holdsAll) return static_cast<int>(d.answers[i]);
  }
  return detail::kNoWidest;
}

// True when the event is one of the method's answer events.
constexpr bool IsAnswer(MethodId m, EventId e) {
  const MethodDoc& d = kMethodDocs[static_cast<std::size_t>(m)];
  for (std::size_t i = 0; i < d.answerCount; ++i)
    if (d.answers[i] == e) return true;
  return false;
}

// The methods whose answer is decoded by hand rather than read from one event.
constexpr bool IsDecoded(MethodId m) {
  return m == MethodId::GetTALog;
}

// A method that sends the terminal a command has an answer; the others have none.
constexpr bool HasAnswer(MethodId m) {
  return GuardOf(m).kind != Guard::Kind::None;
}

// How an answer event says that the terminal did not do the command (TRAX_REFUSAL_DOCS).
enum class Refusal : std::uint8_t { No, Always, Result };
constexpr Refusal RefusalOf(EventId e) {
#define TRAX_R(Name, how) \
  if (e == EventId::Name) return Refusal::how;
  TRAX_REFUSAL_DOCS(TRAX_R)
#undef TRAX_R
  return Refusal::No;
}
// The Result of 224 and above that is a refusal.
inline constexpr Byte kRefusedResult = 224;

namespace detail {

template <int E>
struct FieldsAt {
  using type = Fields<static_cast<EventId>(E)>;
};
template <>
struct FieldsAt<kNoAnswer> {
  using type = NoFields;
};

// A command's answer read from one event.
template <MethodId M>
struct Of : Base, FieldsAt<FieldEvent(M)>::type {};

template <MethodId M>
struct Pick {
  using type = std::conditional_t<HasAnswer(M), Of<M>, None>;
};
template <>
struct Pick<MethodId::GetTALog> {
  using type = LogEntry;
};

// Whether an event refuses: by its kind, or by its Result.
bool Refuses(const Completion::Event& e);
// The error of a completion of a call of m, and whether its frames fill the answer.
std::error_code ErrorOf(MethodId m, const Completion& c, bool& fill);
void Decode(const Completion& c, LogEntry& entry);

constexpr bool AllFieldsFit() {
  for (std::size_t m = 0; m < kMethodCount; ++m)
    if (!IsDecoded(static_cast<MethodId>(m)) && FieldEvent(static_cast<MethodId>(m)) == kNoWidest)
      return false;
  return true;
}
static_assert(AllFieldsFit(),
              "of every method's answer events, one holds the parameters of all the others");

constexpr bool RefusalsHaveTheirResult() {
  for (std::size_t e = 0; e < kEventCount; ++e) {
    if (RefusalOf(static_cast<EventId>(e)) != Refusal::Result) continue;
    const ParamList& p = kEventParams[e];
    bool found = false;
    for (std::size_t i = 0; i < p.count; ++i)
      found = found || (p.params[i].name == "Result" && p.params[i].type == ParamType::Byte);
    if (!found) return false;
  }
  return true;
}
static_assert(RefusalsHaveTheirResult(), "a refusal by its Result has a Byte Result");

#define TRAX_F(field, text) static_assert(sizeof(LogEntry::field) > 0, #field " is a field");
TRAX_LOG_ENTRY_DOCS(TRAX_F)
#undef TRAX_F

}  // namespace detail
}  // namespace answers

// The answer of method M: answers::None, answers::LogEntry or the struct read from its answer
// event.
template <MethodId M>
using AnswerOf = typename answers::detail::Pick<M>::type;

// The completion signature of M's typed result.
template <MethodId M>
using Signature = std::conditional_t<answers::HasAnswer(M), void(std::error_code, AnswerOf<M>),
                                     void(std::error_code)>;

namespace answers {
// One name a method: answers::GetCFG is AnswerOf<MethodId::GetCFG>.
#define TRAX_M(Name, Result, G, params) using Name = AnswerOf<MethodId::Name>;
TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M
}  // namespace answers

// The typed result of a completion of a call of M (see the top of this file).
template <MethodId M>
std::pair<std::error_code, AnswerOf<M>> TypedResult(const Completion& c) noexcept {
  std::pair<std::error_code, AnswerOf<M>> r;
  try {
    using A = AnswerOf<M>;
    bool fill = false;
    r.first = answers::detail::ErrorOf(M, c, fill);
    if constexpr (std::is_same_v<A, answers::LogEntry>) {
      if (fill) answers::detail::Decode(c, r.second);
    } else if constexpr (!std::is_same_v<A, answers::None>) {
      if (fill) {
        const Completion::Event& e = c.events.front();
        r.second.answeredBy = e.event;
        for (std::size_t i = 0; i < e.event->paramCount && i < e.args.size(); ++i)
          r.second.Assign(e.event->params[i].name, e.args[i]);
      }
    }
    if constexpr (std::is_base_of_v<answers::Base, A>)
      if (r.first == errc::other_kind && !c.events.empty()) r.second.other = c.events.front();
  } catch (...) {
    r.first = std::make_error_code(std::errc::not_enough_memory);
    r.second = AnswerOf<M>{};
  }
  return r;
}

}  // namespace trax
