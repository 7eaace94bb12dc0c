// ParseTerminalAnswers: the letter-command answers (A1h) of the lock, the offline mode and the
// attendance log, the log record (8Eh), the identification requests (A0h, A2h), the autonomous
// identifications (AAh, ABh) and the optic-barrier frame (4Bh).
//
// Every frame of these operation codes retires a waiting command of AnswerGroup 13 first,
// whatever its shape and whether or not it was that command's answer; then the first row of
// the table below that fits the frame raises its event (or nothing), and the frame is taken.
// A log entry is the exception: its head, when it says the entry exists, leaves the read at
// the head of the queue until the entry's record comes (the record carries the head's log id),
// and a record retires only the read whose head it follows; no other frame retires that read.
#include "control/core.h"
#include "records/parsers.h"
#include "records/records.h"

namespace trax::records {

namespace {

using link::Answer;
using E = TRAXIUMctlEvents;

constexpr Byte kOpOpticBarrier = 0x4B;
constexpr Byte kOpLogRecord = 0x8E;
constexpr Byte kOpIdentificationRequest = kOpAccessValidation;  // A0h
constexpr Byte kOpIdentificationRequestV2 = 0xA2;
constexpr Byte kOpAutonomousIdentify = 0xAA;
constexpr Byte kOpAutonomousIdentifyV2 = 0xAB;

// The second byte of an A1h answer that reports an empty log entry.
constexpr Byte kLogEntryNone = 0xA1;
// The optic barrier's code for a blocked barrier, and the status the host gets for it.
constexpr Byte kBarrierBlocked = 0xED;
constexpr Byte kBarrierBlockedStatus = 0xE0;

// The Result of a log answer from the terminal's status byte: 0 when done, otherwise a derived
// code (1 gives 225, 2 gives 226).
Byte LogResult(Byte status) {
  return status == 0 ? 0 : DerivedCode(status);
}

// ---- what each row raises

void Locked(Core& c, const Answer&) {
  c.events.Raise(&E::AnsLock, 255);
}
void Unlocked(Core& c, const Answer&) {
  c.events.Raise(&E::AnsLock, 0);
}
// The offline letters report the other way round from the lock: "F" gives 0, "N" 255.
void Offline(Core& c, const Answer&) {
  c.events.Raise(&E::AnsOfflineMode, 0);
}
void Online(Core& c, const Answer&) {
  c.events.Raise(&E::AnsOfflineMode, 255);
}

void LogDeleted(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsDelAllTALog, LogResult(a.A(1)));
}
void LogCountRefused(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsGetTALogCount, LogResult(a.A(1)), 0, 0);
}
void LogCount(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsGetTALogCount, 0, a.A(5), a.A(6));
}
// An empty entry (status 0) or a refused one: the Result and seven zeros.
void LogEntryWithout(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsGetTALog1, LogResult(a.A(1)), 0, 0, 0, 0, 0, 0, 0);
}
void LogEntry(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsGetTALog1, 0, a.A(3), a.A(4), a.A(5), a.A(6), a.A(7), a.A(8), a.A(9));
}
// LogID1..4, LogOp, LogOpResult1, LogOpResult2, seven time bytes, ten identifier bytes.
void LogRecord(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsGetTALog2, a.A(5), a.A(6), a.A(7), a.A(8), a.A(10), a.A(11), a.A(12),
                 HexText(a, 13, 19), HexText(a, 21, 30));
}

void IdRequest(Core& c, const Answer& a) {
  c.events.Raise(&E::IdentificationRequest, HexText(a, 3, 4));
}
void IdRequestWithoutId(Core& c, const Answer&) {
  c.events.Raise(&E::IdentificationRequest, String());
}
void IdRequestV2(Core& c, const Answer& a) {
  c.events.Raise(&E::IdentificationRequestV2, HexText(a, 3, a.NA));
}
void IdRequestV2WithoutId(Core& c, const Answer&) {
  c.events.Raise(&E::IdentificationRequestV2, String());
}

void Identified(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsAutonomousIdentify, 0, HexText(a, 1, 2));
}
void NotIdentified(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsAutonomousIdentify, DerivedCode(a.A(1)), String());
}
void IdentifiedV2(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsAutonomousIdentifyV2, 0, a.A(1), HexText(a, 2, 11));
}
void NotIdentifiedV2(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsAutonomousIdentifyV2, DerivedCode(a.A(1)), 255, String());
}

void BarrierBlocked(Core& c, const Answer&) {
  c.events.Raise(&E::AnsOpticBarrier, kBarrierBlockedStatus);
}
void BarrierOther(Core& c, const Answer&) {
  c.events.Raise(&E::AnsOpticBarrier, 0);
}

// ---- the table

constexpr int kAnyNA = -1;

struct Required {
  int index = 0;  // argument index from 1; 0 ends the list
  Byte value = 0;
};

struct Row {
  Byte opc;
  int na;                               // the argument count, or kAnyNA
  Required required[5];                 // argument bytes that must hold these values
  void (*raise)(Core&, const Answer&);  // nullptr: the frame raises nothing
};

// The first row that fits decides; a frame of one of these operation codes that fits no row
// raises nothing. The operation codes of the table are the ones this parser takes.
constexpr Row kRows[] = {
    // Letter-command answers: status, letter.
    {kOpLetterAnswer, 2, {{1, 0}, {2, kLetterLock}}, &Locked},
    {kOpLetterAnswer, 2, {{1, 0}, {2, kLetterUnlock}}, &Unlocked},
    {kOpLetterAnswer, 2, {{1, 0}, {2, kLetterOffline}}, &Offline},
    {kOpLetterAnswer, 2, {{1, 0}, {2, kLetterOnline}}, &Online},
    {kOpLetterAnswer, 2, {{2, kLetterLogDelete}}, &LogDeleted},
    {kOpLetterAnswer, 2, {{1, 0}, {2, kLogEntryNone}}, &LogEntryWithout},
    // A count or an entry that was done comes in its long form; the short one says nothing.
    {kOpLetterAnswer, 2, {{1, 0}}, nullptr},
    // Status not 0 (status 0 ends above): a refused entry or count is reported, a refused
    // lock or offline switch raises nothing.
    {kOpLetterAnswer, 2, {{2, kLetterLogEntry}}, &LogEntryWithout},
    {kOpLetterAnswer, 2, {{2, kLetterLogCount}}, &LogCountRefused},
    {kOpLetterAnswer, 6, {{1, 0}, {2, kLetterLogCount}}, &LogCount},
    {kOpLetterAnswer, 10, {{1, 0}, {2, kLetterLogEntry}}, &LogEntry},
    // The log record: four fixed bytes, the log id, a fixed 02h, then the entry.
    {kOpLogRecord, 36, {{1, 0x00}, {2, 0x01}, {3, 0x00}, {4, 0x1C}, {9, 0x02}}, &LogRecord},
    // Identification requests: short identifier (A0h), identifier of any length (A2h).
    {kOpIdentificationRequest, 4, {{2, 0}}, &IdRequest},
    {kOpIdentificationRequest, kAnyNA, {}, &IdRequestWithoutId},
    {kOpIdentificationRequestV2, kAnyNA, {{2, 0}}, &IdRequestV2},
    {kOpIdentificationRequestV2, kAnyNA, {}, &IdRequestV2WithoutId},
    // Autonomous identifications: the identifier, or a single error code.
    {kOpAutonomousIdentify, 2, {}, &Identified},
    {kOpAutonomousIdentify, 1, {}, &NotIdentified},
    {kOpAutonomousIdentifyV2, 11, {}, &IdentifiedV2},
    {kOpAutonomousIdentifyV2, 1, {}, &NotIdentifiedV2},
    // The optic barrier.
    {kOpOpticBarrier, 1, {{1, kBarrierBlocked}}, &BarrierBlocked},
    {kOpOpticBarrier, kAnyNA, {}, &BarrierOther},
};

bool Fits(const Row& r, const Answer& a) {
  if (r.opc != a.OpC || (r.na != kAnyNA && r.na != a.NA)) return false;
  for (const Required& q : r.required)
    if (q.index != 0 && a.A(q.index) != q.value) return false;
  return true;
}

bool Recognised(Byte opc) {
  for (const Row& r : kRows)
    if (r.opc == opc) return true;
  return false;
}

}  // namespace

bool ParseTerminalAnswers(Core& c, link::Answer& a) {
  if (!Recognised(a.OpC)) return false;
  const Row* row = nullptr;
  for (const Row& r : kRows) {
    if (Fits(r, a)) {
      row = &r;
      break;
    }
  }
  const auto raise = row ? row->raise : nullptr;
  if (raise == &LogRecord) {
    const Byte id[] = {a.A(5), a.A(6), a.A(7), a.A(8)};
    c.MatchSecondFrame(link::group::kTerminal, id);
  } else if (a.OpC == kOpLogRecord) {
    // A record of another shape belongs to no read.
  } else {
    const Byte id[] = {a.A(6), a.A(7), a.A(8), a.A(9)};
    if (raise != &LogEntry || !c.MatchFirstFrame(link::group::kTerminal, id))
      c.MatchAnswer(link::group::kTerminal);
  }
  if (raise) raise(c, a);
  return true;
}

}  // namespace trax::records
