/*
 * Turns a call's Completion into an error code and, for a log entry, a filled struct. ErrorOf runs
 * first and sets fill; Decode may run only when fill is true, because it reads the first event
 * unchecked. Event parameters are looked up by name, and one that is absent or of another type
 * reads as 0 or empty instead of failing. No state is kept between calls.
 */
#include "control/answers.h"

#include <charconv>

namespace trax::answers {

namespace {

EventId IdOf(const EventInfo& e) {
  // The id is the element's index, so e must be a reference into EventTable() itself; a copy of a
  // row would give a meaningless difference.
  return static_cast<EventId>(&e - EventTable().data());
}

// The parameter of that name, or null.
const Value* Param(const Completion::Event& e, std::string_view name) {
  // Stops at the shorter of the declared parameters and the delivered values, so a short args
  // vector is not overrun.
  for (std::size_t i = 0; i < e.event->paramCount && i < e.args.size(); ++i)
    if (e.event->params[i].name == name) return &e.args[i];
  return nullptr;
}

Byte ByteOf(const Completion::Event& e, std::string_view name) {
  const Value* v = Param(e, name);
  const Byte* b = v ? std::get_if<Byte>(v) : nullptr;
  return b ? *b : Byte{0};
}

String TextOf(const Completion::Event& e, std::string_view name) {
  const Value* v = Param(e, name);
  const String* s = v ? std::get_if<String>(v) : nullptr;
  return s ? *s : String();
}

// The count decimal digits at text[at] as a number; false when they are not all digits.
bool Digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
  const char* first = text.data() + at;
  // Parsing into an unsigned takes no sign or space, and the end check rejects a partial match:
  // "1x" stops after one character. The caller ensures that at + count lies within text.
  auto [end, ec] = std::from_chars(first, first + count, value);
  return ec == std::errc{} && end == first + count;
}

}  // namespace

std::optional<std::chrono::local_seconds> ReadTimeText(std::string_view text) noexcept {
  using namespace std::chrono;
  // This check keeps every fixed offset below in range.
  if (text.size() != 14) return std::nullopt;
  unsigned d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  if (!Digits(text, 0, 2, d) || !Digits(text, 2, 2, mo) || !Digits(text, 4, 4, y) ||
      !Digits(text, 8, 2, h) || !Digits(text, 10, 2, mi) || !Digits(text, 12, 2, s))
    return std::nullopt;
  const year_month_day date{year{static_cast<int>(y)}, month{mo}, day{d}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // "29022024133005" gives 2024-02-29 13:30:05; "30022024133005" has already failed date.ok().
  return local_days{date} + hours{h} + minutes{mi} + seconds{s};
}

namespace detail {

bool Refuses(const Completion::Event& e) {
  if (!e.event) return false;
  switch (RefusalOf(IdOf(*e.event))) {
    case Refusal::No:
      return false;
    case Refusal::Always:
      return true;
    case Refusal::Result:
      return ByteOf(e, "Result") >= kRefusedResult;
  }
  return false;
}

std::error_code ErrorOf(MethodId m, const Completion& c, bool& fill) {
  fill = false;
  switch (c.ending) {
    case Completion::Ending::Done:
      return {};
    case Completion::Ending::Refused:
      return ResultError(c.result);
    case Completion::Ending::TimedOut:
      return errc::timed_out;
    case Completion::Ending::Dropped:
      return errc::dropped;
    case Completion::Ending::Cancelled:
      return std::make_error_code(std::errc::operation_canceled);
    case Completion::Ending::Answered:
      break;
  }
  if (c.events.empty() || !c.events.front().event || !IsAnswer(m, IdOf(*c.events.front().event)))
    return errc::other_kind;
  // Set before the two checks below, so an incomplete or refused answer still delivers its fields.
  // Incomplete takes precedence over a refusal.
  fill = true;
  if (c.incomplete) return errc::incomplete;
  for (const Completion::Event& e : c.events)
    if (Refuses(e)) return errc::refused_by_terminal;
  return {};
}

void Decode(const Completion& c, LogEntry& entry) {
  const Completion::Event& head = c.events.front();
  entry.answeredBy = head.event;
  entry.result = ByteOf(head, "Result");
  // NumLog1 is the high byte: 1 and 44 give 256 + 44 = 300.
  entry.number = static_cast<std::uint16_t>(ByteOf(head, "NumLog1") << 8 | ByteOf(head, "NumLog2"));
  entry.functionKey = ByteOf(head, "FuncKey");
  entry.logId = {ByteOf(head, "LogID1"), ByteOf(head, "LogID2"), ByteOf(head, "LogID3"),
                 ByteOf(head, "LogID4")};
  // A head that says the entry exists is followed by its record; the head of an empty or refused
  // entry comes alone, and complete.
  entry.exists = c.incomplete || c.events.size() > 1;
  if (c.events.size() < 2 || !c.events[1].event || c.events[1].event->name != "AnsGetTALog2")
    return;
  const Completion::Event& record = c.events[1];
  entry.operation = ByteOf(record, "LogOp");
  entry.operationResult1 = ByteOf(record, "LogOpResult1");
  entry.operationResult2 = ByteOf(record, "LogOpResult2");
  entry.timeInfo = TextOf(record, "TimeInfo");
  // Text that is no real date leaves time empty, while timeInfo keeps it as received.
  entry.time = ReadTimeText(entry.timeInfo);
  entry.fingerprintId = TextOf(record, "FPID");
}

}  // namespace detail
}  // namespace trax::answers
