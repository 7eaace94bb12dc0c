// The terminal's crash record: read it, clear it, and the report that the terminal sends by
// itself (09h). The record is 20 bytes, given to the host as 40 hex digits.
#include "control/core.h"
#include "records/parsers.h"
#include "records/records.h"

namespace trax {

namespace records {

namespace {

using link::Answer;
using link::group::kCrash;
using E = TRAXIUMctlEvents;

constexpr Byte kOpCrashReport = 0x09;
constexpr Byte kOpGetCrashInfo = 0x0E;
constexpr Byte kOpClearCrashInfo = 0x0F;
constexpr Integer kCrashRecordLength = 20;

void Reported(Core& c, const String& info) {
  c.events.Raise(&E::OnCrashInfo, info);
}
void Read(Core& c, const String& info) {
  c.events.Raise(&E::AnsGetCrashInfo, info);
}
void Cleared(Core& c, const String&) {
  c.events.Raise(&E::AnsClearCrashInfo);
}

struct Row {
  Byte opc;
  bool onlyAnswer;     // raised only when the frame retired a crash command
  bool carriesRecord;  // NA 0 or 20 (the record, or none); otherwise NA 0 only
  void (*raise)(Core&, const String& info);
};

// Every frame of these codes retires a waiting crash command and is taken, event or not. The
// report 09h also reaches this parser on the models whose parameter answers use 09h, whenever
// no parameter command waits at the head (the parameter parser stands earlier in the chain).
constexpr Row kRows[] = {
    {kOpCrashReport, false, true, &Reported},
    {kOpGetCrashInfo, true, true, &Read},
    {kOpClearCrashInfo, true, false, &Cleared},
};

}  // namespace

bool ParseCrashAnswers(Core& c, link::Answer& a) {
  for (const Row& r : kRows) {
    if (r.opc != a.OpC) continue;
    const bool retired = c.MatchAnswer(kCrash);
    if (r.onlyAnswer && !retired) return true;
    const bool fits = a.NA == 0 || (r.carriesRecord && a.NA == kCrashRecordLength);
    if (fits) r.raise(c, HexText(a, 1, a.NA));
    return true;
  }
  return false;
}

}  // namespace records

Byte TRAXIUMctl::GetCrashInfo() {
  Core& c = *core_;
  return c.Command(MethodId::GetCrashInfo, [&] {
    return c.SendCommand(link::group::kCrash, true, records::kOpGetCrashInfo, 0, {}, 0);
  });
}

Byte TRAXIUMctl::ClearCrashInfo() {
  Core& c = *core_;
  return c.Command(MethodId::ClearCrashInfo, [&] {
    return c.SendCommand(link::group::kCrash, true, records::kOpClearCrashInfo, 0, {}, 0);
  });
}

}  // namespace trax
