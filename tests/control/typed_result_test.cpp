// Typed results: how each ending of a call, and each kind of frame that may retire its command,
// reads as the error code and answer struct of TypedResult.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "control/answers.h"
#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;

// ------------------------------------------------------------------- every method's answer

// A field that the struct of a method must have, or must not have.
template <class A>
constexpr bool HasCode3 = requires(A a) {
  // A struct without the member makes the requirement fail and the constant false, where a plain
  // use of the field would stop the build.
  a.Code3;
};
template <class A>
constexpr bool HasNumRelay = requires(A a) {
  a.NumRelay;
};

// Every method has its answer, and every command's answer can carry the frame of another kind
// that retired it.
#define TRAX_M(Name, Result, G, params)                                          \
  static_assert(std::is_default_constructible_v<AnswerOf<MethodId::Name>>);      \
  static_assert(answers::HasAnswer(MethodId::Name)                               \
                    ? std::is_base_of_v<answers::Base, AnswerOf<MethodId::Name>> \
                    : std::is_same_v<AnswerOf<MethodId::Name>, answers::None>);
// The list expands the checks once per method, at compile time, so a method added to it without an
// answer type fails to build here. A method for which HasAnswer is true must derive its answer
// from answers::Base; the others must use answers::None exactly.
TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M

// A method that sends nothing completes with the error alone; a command without an answer of
// its own, with the struct that carries the frame that retired it.
static_assert(std::is_same_v<Signature<MethodId::OpenPortTCP>, void(std::error_code)>);
static_assert(std::is_same_v<Signature<MethodId::AccessValidation>,
                             void(std::error_code, answers::AccessValidation)>);
// The fields of the widest answer: a version in three bytes keeps its third.
static_assert(HasCode3<answers::GetFirmwareVersion> && HasCode3<answers::GetFirmwareVersion3>);
// A relay state report is not the answer of ActivateRelay: no field of it.
static_assert(!HasNumRelay<answers::ActivateRelay>);
static_assert(std::is_same_v<answers::GetTALog, answers::LogEntry>);
static_assert(std::is_same_v<decltype(answers::GetCFG::Cfg5), Byte>);
static_assert(std::is_same_v<decltype(answers::GetConfigNet::ValPar), String>);

TEST(TypedResult, EveryMethodHasOneThatReadsTheEndingsWithoutAFrame) {
  // done is left as constructed, so a fresh Completion has to read as success. The other two set
  // only what their ending needs: a refusal carries its result code, a time-out nothing more.
  Completion done, refused, timedOut;
  refused.ending = Completion::Ending::Refused;
  refused.result = rc::kQueueFull;
  timedOut.ending = Completion::Ending::TimedOut;
#define TRAX_M(Name, Result, G, params)                                             \
  EXPECT_FALSE(TypedResult<MethodId::Name>(done).first) << #Name;                   \
  EXPECT_EQ(TypedResult<MethodId::Name>(refused).first, errc::queue_full) << #Name; \
  EXPECT_EQ(TypedResult<MethodId::Name>(timedOut).first, errc::timed_out) << #Name;
  TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M
}

// ---------------------------------------------------------------- completions on the wire

std::string N(unsigned v) {
  // A Byte widens to unsigned here and prints as a decimal number: 11h comes out as 17.
  return std::to_string(v);
}

std::string EventText(const Completion::Event& e) {
  std::string t(e.event->name);
  for (const Value& v : e.args) t += " " + testing::ValueText(v);
  return t;
}

// The answering event's name, then, for another kind of frame, that frame's event.
std::string Common(const answers::Base& a) {
  // A dash means that no event of the method's own answered it. The second part appears only when
  // a frame of another kind raised an event, so a refused lock, which raises none, leaves just the
  // dash.
  std::string t = a.answeredBy ? std::string(a.answeredBy->name) : "-";
  if (a.other.event) t += " | other " + EventText(a.other);
  return t;
}

std::string TimeText(const std::optional<std::chrono::local_seconds>& t) {
  using namespace std::chrono;
  if (!t) return "no time";
  // floor rounds down before 1970 as well, where a cast would round toward zero, so the time left
  // over for the day is never negative. Dates that early occur in the time text rows.
  const local_days day = floor<days>(*t);
  const year_month_day d{day};
  const hh_mm_ss<seconds> h{*t - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                static_cast<int>(h.hours().count()), static_cast<int>(h.minutes().count()),
                static_cast<int>(h.seconds().count()));
  return text;
}

// A call of one method, and how its typed answer reads as text.
struct Call {
  MethodId method;
  std::vector<Value> args;
  // Answer structs differ in type from method to method. Turning the answer into text inside this
  // function lets one table hold calls of different methods and compare them in the same way.
  std::function<std::pair<std::error_code, std::string>(const Completion&)> typed;
};

template <MethodId M, class Text>
Call Of(std::vector<Value> args, Text text) {
  // The formatter is captured by copy, as the Call is kept in a static table long after Of has
  // returned. M is fixed here at compile time, which ties a row's method to its answer type.
  return {M, std::move(args), [text](const Completion& c) {
            auto [error, answer] = TypedResult<M>(c);
            return std::pair{error, text(answer)};
          }};
}

std::string Firmware(const answers::GetFirmwareVersion& a) {
  return Common(a) + " | " + N(a.Code1) + " " + N(a.Code2) + " " + N(a.Code3);
}
std::string Entry(const answers::LogEntry& a) {
  // A struct left at its defaults prints zeros, empty quotes and "no time", so a row also shows
  // which fields a partial answer did not fill.
  return Common(a) + " | " + (a.exists ? "exists" : "none") + " result " + N(a.result) +
         " number " + N(a.number) + " key " + N(a.functionKey) + " id " + N(a.logId[0]) + "." +
         N(a.logId[1]) + "." + N(a.logId[2]) + "." + N(a.logId[3]) + " op " + N(a.operation) + " " +
         N(a.operationResult1) + " " + N(a.operationResult2) + " '" + a.timeInfo + "' " +
         TimeText(a.time) + " '" + a.fingerprintId + "'";
}
std::string Count(const answers::GetTALogCount& a) {
  // The count comes as two bytes: 1 and 244 mean 1 * 256 + 244 = 500, which the test frame sends
  // as 01h F4h.
  return Common(a) + " | " + N(a.Result) + " " + N(a.MSByte) + " " + N(a.LSByte);
}
std::string NetValue(const answers::GetConfigNet& a) {
  return Common(a) + " | " + N(a.Param) + " '" + a.ValPar + "'";
}
std::string Lock(const answers::LockTerminal& a) {
  return Common(a) + " | " + N(a.status);
}
template <class A>
std::string Plain(const A& a) {
  // answers::None has no Base to hand to Common, so that branch must be discarded at compile time
  // and not merely skipped at run time.
  if constexpr (std::is_base_of_v<answers::Base, A>)
    return Common(a);
  else
    return "none";
}

// A log entry's head that says the entry exists (its number, function key 5, log id 0 0 0 id),
// and its record (the same log id, operation 21h with results 1 and 2, the seven time bytes,
// an identifier ending in 12 34).
std::string Head(Byte number, Byte id) {
  return Terminal::Frame(0xA1, {0x00, 'G', 0x00, number, 5, 0, 0, 0, id, 0});
}
std::string Record(Byte id, std::vector<Byte> time) {
  std::vector<Byte> a = {0x00, 0x01, 0x00, 0x1C, 0, 0, 0, id, 0x02, 0x21, 1, 2};
  a.insert(a.end(), time.begin(), time.end());
  // The seven time bytes take places 12 to 18. The vector must be widened to 36 before bytes 28
  // and 29 are written, since until then it holds only 19.
  a.resize(36, 0);
  a[28] = 0x12, a[29] = 0x34;
  return Terminal::Frame(0x8E, a);
}
// Ten bytes as hex digits: eight zero bytes, then the 12h and 34h that Record sets.
const std::string kFpid = std::string(16, '0') + "1234";

std::function<void(Terminal&)> Receive(std::vector<std::string> frames, int ticks = 0) {
  // The frames go in first, in order, and only then does time pass. With no frames and 0 ticks the
  // step feeds nothing, which suits calls that need no answer; no frames and 21 ticks let a
  // command time out.
  return [frames, ticks](Terminal& t) {
    for (const std::string& f : frames) t.Receive(f);
    t.Tick(ticks);
  };
}

struct Case {
  const char* name;
  Byte model;
  Call call;
  std::function<void(Terminal&)> then;  // what the terminal sends, or what happens, after it
  std::error_code error;
  std::string answer;
};

// Time bytes are read as the digits of their hex form: 22 12 20 26 08 05 30 gives
// "22122026080530", a valid date and time, while a text starting with 0A is kept but leaves the
// time unset. In the two log refusals the terminal's byte comes back with E0h added, so 02h reads
// 226 and 01h reads 225. When a log entry's record stays away for 7 ticks, the error is incomplete
// but the fields from the head are kept. A frame of another kind gives other_kind, with the
// method's own fields left at their defaults.
const Case kCases[] = {
    {"an answer",
     10,
     Of<MethodId::GetFirmwareVersion>({}, Firmware),
     Receive({Terminal::Frame(0x02, {7, 9})}),
     {},
     "AnsGetFirmwareVersion | 7 9 0"},
    {"the wider of two answers",
     10,
     Of<MethodId::GetFirmwareVersion>({}, Firmware),
     Receive({Terminal::Frame(0x02, {1, 2, 3})}),
     {},
     "AnsGetFirmwareVersion3 | 1 2 3"},
    {"a log entry in two frames, its time a time text",
     10,
     Of<MethodId::GetTALog>({Byte{0}, Byte{5}}, Entry),
     Receive({Head(5, 0x11), Record(0x11, {0x22, 0x12, 0x20, 0x26, 0x08, 0x05, 0x30})}),
     {},
     "AnsGetTALog1 | exists result 0 number 5 key 5 id 0.0.0.17 op 33 1 2 '22122026080530' "
     "2026-12-22 08:05:30 '" +
         kFpid + "'"},
    {"a log entry whose time bytes are no time text",
     10,
     Of<MethodId::GetTALog>({Byte{0}, Byte{5}}, Entry),
     Receive({Head(5, 0x11), Record(0x11, {0x0A, 0x00, 0x01, 0xFF, 0x10, 0x09, 0xB7})}),
     {},
     "AnsGetTALog1 | exists result 0 number 5 key 5 id 0.0.0.17 op 33 1 2 '0A0001FF1009B7' "
     "no time '" +
         kFpid + "'"},
    {"an entry the terminal does not have",
     10,
     Of<MethodId::GetTALog>({Byte{0}, Byte{9}}, Entry),
     Receive({Terminal::Frame(0xA1, {0x00, 0xA1})}),
     {},
     "AnsGetTALog1 | none result 0 number 0 key 0 id 0.0.0.0 op 0 0 0 '' no time ''"},
    {"a head whose record does not come", 10, Of<MethodId::GetTALog>({Byte{1}, Byte{2}}, Entry),
     Receive({Head(2, 0x44)}, 7), errc::incomplete,
     "AnsGetTALog1 | exists result 0 number 2 key 5 id 0.0.0.68 op 0 0 0 '' no time ''"},
    {"a log read that the terminal refuses", 10, Of<MethodId::GetTALog>({Byte{0}, Byte{9}}, Entry),
     Receive({Terminal::Frame(0xA1, {0x02, 'G'})}), errc::refused_by_terminal,
     "AnsGetTALog1 | none result 226 number 0 key 0 id 0.0.0.0 op 0 0 0 '' no time ''"},
    {"a count that the terminal refuses", 10, Of<MethodId::GetTALogCount>({}, Count),
     Receive({Terminal::Frame(0xA1, {0x01, 'M'})}), errc::refused_by_terminal,
     "AnsGetTALogCount | 225 0 0"},
    {"a count",
     10,
     Of<MethodId::GetTALogCount>({}, Count),
     Receive({Terminal::Frame(0xA1, {0x00, 'M', 0, 0, 0x01, 0xF4})}),
     {},
     "AnsGetTALogCount | 0 1 244"},
    {"FrameError: the terminal refuses a parameter", 10,
     Of<MethodId::GetConfigNet>({Byte{1}}, NetValue), Receive({Terminal::Frame(0xFE)}),
     errc::refused_by_terminal, "FrameError | 0 ''"},
    {"a parameter's value",
     10,
     Of<MethodId::GetConfigNet>({Byte{1}}, NetValue),
     Receive({Terminal::Frame(0x0C, {1, 192, 168, 1, 10})}),
     {},
     "AnsGetConfigNet | 1 '192.168.1.10'"},
    {"a parameter's value that fits no form comes raw", 10,
     Of<MethodId::GetConfigNet>({Byte{1}}, NetValue),
     Receive({Terminal::Frame(0x0C, {1, 192, 168, 1})}), errc::other_kind,
     "- | other AnsSendTrama 12 4 [830:1,192,168,1] 0 | 0 ''"},
    {"an identification request retires a waiting lock", 10,
     Of<MethodId::LockTerminal>({Boolean{true}}, Lock),
     Receive({Terminal::Frame(0xA0, {0x07, 0x00, 0x12, 0x0A})}), errc::other_kind,
     "- | other IdentificationRequest '120A' | 0"},
    {"a lock that the terminal refuses retires it without an event", 10,
     Of<MethodId::LockTerminal>({Boolean{true}}, Lock), Receive({Terminal::Frame(0xA1, {1, 'L'})}),
     errc::other_kind, "- | 0"},
    {"the lock",
     10,
     Of<MethodId::LockTerminal>({Boolean{true}}, Lock),
     Receive({Terminal::Frame(0xA1, {0, 'L'})}),
     {},
     "AnsLock | 255"},
    {"a relay state report retires a waiting ActivateRelay", 10,
     Of<MethodId::ActivateRelay>({Byte{0}, Byte{5}}, Plain<answers::ActivateRelay>),
     Receive({Terminal::Frame(0x40, {0, 1})}), errc::other_kind, "- | other OnStatusRelay 0 1"},
    {"another display command's answer retires ClearDisplay", 10,
     Of<MethodId::ClearDisplay>({}, Plain<answers::ClearDisplay>), Receive({Terminal::Frame(0x11)}),
     errc::other_kind, "- | other AnsWriteDisplay"},
    {"AccessValidation has no answer of its own", 10,
     Of<MethodId::AccessValidation>({Byte{1}}, Plain<answers::AccessValidation>),
     Receive({Terminal::Frame(0xA0, {0x07, 0x00, 0x12, 0x0A})}), errc::other_kind,
     "- | other IdentificationRequest '120A'"},
    {"Model 4 refuses a digital-input request", 4,
     Of<MethodId::TxDigitalInput>({}, Plain<answers::TxDigitalInput>),
     Receive({Terminal::Frame(0xFF)}), errc::refused_by_terminal, "ErrOpCode"},
    {"timed out", 10, Of<MethodId::TestNodeLink>({}, Plain<answers::TestNodeLink>), Receive({}, 21),
     errc::timed_out, "-"},
    {"dropped by a hot reset", 10, Of<MethodId::TestNodeLink>({}, Plain<answers::TestNodeLink>),
     [](Terminal& t) { t.ctl().HotReset(); }, errc::dropped, "-"},
    {"refused: not served by the model", 5, Of<MethodId::GetTALog>({Byte{0}, Byte{0}}, Entry),
     Receive({}), errc::not_served,
     "- | none result 0 number 0 key 0 id 0.0.0.0 op 0 0 0 '' no time ''"},
    {"done: a method that sends nothing",
     10,
     Of<MethodId::SetConfigOCX>({String("PAR_RETRY_NUM"), Integer{3}}, Plain<answers::None>),
     Receive({}),
     {},
     "none"},
};

TEST(TypedResult, OfEveryEndingAndEveryKindOfFrame) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // A fresh terminal per row keeps a pending command or a late answer of one row from completing
    // the next.
    Terminal t;
    t.Ready(k.model, k.model == 10 ? 100 : 0);
    std::vector<std::pair<std::error_code, std::string>> got;
    // Invoking may write defaults and results into the vector, and the table is const, so a copy
    // is passed.
    std::vector<Value> args = k.call.args;
    // The method's number serves as an index, so the rows of MethodTable must stand in the order
    // of MethodId.
    const std::string method(MethodTable()[static_cast<std::size_t>(k.call.method)].name);
    InvokeAndComplete(t.ctl(), method, args,
                      [&](Completion&& c) { got.push_back(k.call.typed(c)); });
    k.then(t);
    // Exactly one completion is required: none would leave got[0] out of bounds, and two would
    // mean that a command was ended twice.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, k.error) << got[0].first.message();
    EXPECT_EQ(got[0].second, k.answer);
  }
}

// ---------------------------------------------------------------------------- time texts

TEST(TypedResult, ATimeTextReadsOnlyAsARealDateAndTime) {
  // The text is day, month, year, hour, minute and second, two digits each but four for the year,
  // 14 in all. A parser that accepts a sign would read +1 as 1, so that row checks that digits
  // alone pass. 29 February stands in 2024 and fails in 2025, and the rows of 13 and 15 digits
  // fail by their length.
  const struct {
    const char* text;
    const char* time;
  } cases[] = {
      {"22122026080530", "2026-12-22 08:05:30"},
      {"29022024235959", "2024-02-29 23:59:59"},
      {"01010000000000", "0000-01-01 00:00:00"},
      {"29022025000000", "no time"},  // not a leap year
      {"31042026000000", "no time"},  // April has 30 days
      {"00012026000000", "no time"},
      {"01132026000000", "no time"},
      {"01012026240000", "no time"},
      {"01012026006000", "no time"},
      {"01012026000060", "no time"},
      {"0A0001FF1009B7", "no time"},  // hex digits
      {"+1012026000000", "no time"},
      {"2212202608053", "no time"},
      {"221220260805301", "no time"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeText(answers::ReadTimeText(c.text)), c.time) << c.text;
}

}  // namespace
}  // namespace trax
