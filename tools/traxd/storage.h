// traxd's storage: what the service keeps, behind a small interface that each database engine
// implements (SQLite, the default, and PostgreSQL, which several instances share). Every method
// runs on the storage thread only, one at a time; each write is one transaction, so a process
// killed at any moment leaves either all of it or none.
//
// The attendance log is stored exactly once by its key (terminal, generation, entry): the
// entries of a batch and the terminal's cursor (the next entry to read) are committed
// together, and a log deletion moves through phases that are committed before each step on
// the terminal, so that a restart knows where the sequence stood.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace traxd {

class StorageError : public std::runtime_error {
 public:
  // unreachable: the database could not be reached (the same write may succeed later).
  explicit StorageError(const std::string& what, bool unreachable = false)
      : std::runtime_error(what), unreachable_(unreachable) {}
  bool unreachable() const { return unreachable_; }

 private:
  bool unreachable_;
};

// The schema version this traxd creates and migrates to (kept in the table schema_version of
// either engine). A database of a newer version is refused.
inline constexpr int kSchemaVersion = 2;

// Where a terminal's log deletion stands (committed before the step it names is made).
enum class DeletePhase : std::uint8_t {
  None,       // no deletion under way
  Locking,    // the terminal may be locked: count, read the rest, store
  Deleting,   // every entry up to phaseCount is stored; DelAllTALog may have been sent
  Unlocking,  // the log was deleted and the new generation begun; the unlock may be missing
};
const char* PhaseName(DeletePhase p);
std::optional<DeletePhase> PhaseFromName(const std::string& name);

struct LogCursor {
  std::int64_t generation = 0;
  std::int64_t next = 0;  // the next entry number of the generation to read
  DeletePhase phase = DeletePhase::None;
  std::int64_t phaseCount = 0;  // Deleting: the count that the stored entries reach
};

// One attendance-log entry as the typed result gives it.
struct LogRow {
  std::int64_t id = 0;  // the store's own order (the paging cursor), set when read back
  std::string terminal;
  std::int64_t generation = 0;
  std::int64_t entry = 0;  // its position in the terminal's log
  std::string storedAt;    // UTC, ISO 8601
  int result = 0;
  int number = 0;  // the terminal's own entry number
  int functionKey = 0;
  std::string logId;  // 8 hex digits
  int operation = 0;
  int operationResult1 = 0;
  int operationResult2 = 0;
  std::string timeInfo;
  std::string time;  // the time as a civil date-time, empty when it names none
  std::string fingerprintId;
};

// Which stored entries to read: of one terminal or (empty) of all, between two ids of the
// store's order (both left out), of one day of the entries' own time (empty: any), oldest or
// newest first.
struct LogQuery {
  std::string terminal;
  std::int64_t after = 0;
  std::int64_t before = 0;  // 0: no upper bound
  std::string day;          // "YYYY-MM-DD"
  bool newestFirst = false;
  int limit = 100;
};

struct EventRow {
  std::int64_t id = 0;
  std::string terminal;
  std::string time;  // UTC, ISO 8601 with milliseconds
  std::string name;
  std::string data;  // the event's JSON object
};

struct AccessDecision {
  std::string terminal;
  std::string time;
  std::string form;  // the event's name: IdentificationRequest or IdentificationRequestV2
  std::string fpid;
  int verdict = 0;
  std::string reason;
};

struct TerminalStateRow {
  std::string name;
  std::string state;
  std::string since;
  std::string reason;
  std::string firmware;
};

// Who serves a terminal: the instance holding its lease and the HTTP address it serves on.
struct LeaseRow {
  std::string terminal;
  std::string owner;
  std::string address;
};

// One round of the leases of a shared database (see Storage::Leases).
struct LeaseRound {
  std::vector<std::string> held;  // the terminals whose leases this instance holds now
  int instances = 1;              // the live instances, this one included
  int share = 0;                  // the fair share of the wanted terminals per instance
};

class Storage {
 public:
  virtual ~Storage() = default;

  // The terminal's cursor; a terminal that has none starts at generation 0, entry 0.
  virtual LogCursor Cursor(const std::string& terminal) = 0;
  // Stores the rows (all of the cursor's generation, consecutive from cursor.next) and moves
  // the cursor past them, in one transaction. A row whose key is stored already is not
  // stored again. Returns the new cursor.
  virtual LogCursor StoreBatch(const std::string& terminal, std::int64_t generation,
                               const std::vector<LogRow>& rows) = 0;
  // Sets the deletion phase (and its count) of the terminal's current generation.
  virtual void SetPhase(const std::string& terminal, DeletePhase phase, std::int64_t count) = 0;
  // The log was deleted: the next generation begins at entry 0, in phase Unlocking.
  virtual LogCursor NewGeneration(const std::string& terminal) = 0;
  // Stored entries as the query asks, at most its limit.
  virtual std::vector<LogRow> Log(const LogQuery& q) = 0;
  // Stored entries with an id above after, of one terminal or (empty) of all, at most limit.
  std::vector<LogRow> Log(const std::string& terminal, std::int64_t after, int limit) {
    LogQuery q;
    q.terminal = terminal;
    q.after = after;
    q.limit = limit;
    return Log(q);
  }
  // The entry stored under its key, if it is.
  virtual std::optional<LogRow> Entry(const std::string& terminal, std::int64_t generation,
                                      std::int64_t entry) = 0;
  // How many entries are stored for the terminal (all of them for an empty name).
  virtual std::int64_t LogCount(const std::string& terminal) = 0;

  virtual void SaveState(const TerminalStateRow& row) = 0;
  // Several terminals' states at once (an engine may write them in one transaction).
  virtual void SaveStates(const std::vector<TerminalStateRow>& rows) {
    for (const TerminalStateRow& r : rows) SaveState(r);
  }

  // Events: stored with the id the service gave them; kept up to keepCount (0: all) and those
  // whose time is not before keepSince (empty: all).
  virtual void StoreEvents(const std::vector<EventRow>& rows, std::int64_t keepCount,
                           const std::string& keepSince) = 0;
  virtual std::vector<EventRow> Events(std::int64_t after, int limit) = 0;
  virtual std::int64_t LastEventId() = 0;

  // Access validation: the allowed identifiers and every decision.
  virtual bool Allowed(const std::string& fpid) = 0;
  virtual void Allow(const std::string& fpid, bool allowed) = 0;
  virtual void StoreDecision(const AccessDecision& d) = 0;
  virtual std::vector<AccessDecision> Decisions(const std::string& terminal, int limit) = 0;

  // The state rows of every terminal stored (those of other instances too), by name.
  virtual std::vector<TerminalStateRow> States() = 0;
  // The schema version of the database.
  virtual int SchemaVersion() = 0;

  // Sharing a database between instances (an engine that cannot says false, and its instance
  // serves every terminal). Each terminal is served by the instance holding its lease: a row
  // with an expiry in the database's own time.
  virtual bool Shared() const { return false; }
  // The ids of events this instance numbers: next = previous + stride, all of them offset
  // modulo the stride, so that instances sharing the events never give one id twice.
  virtual std::int64_t EventIdStride() const { return 1; }
  virtual std::int64_t EventIdOffset() const { return 0; }
  // Renews every lease this instance holds on a terminal of `wanted` (to the database's now
  // plus ttl), gives up those of other terminals, and takes free or expired ones of `wanted`
  // while it holds fewer than its fair share (wanted / live instances, rounded up). From the
  // first call on, every write of a terminal's log cursor or state needs its lease.
  virtual LeaseRound Leases(const std::vector<std::string>& /*wanted*/,
                            std::chrono::milliseconds /*ttl*/, const std::string& /*address*/) {
    return {};
  }
  // Gives up these leases (their terminals have been stopped).
  virtual void Release(const std::vector<std::string>& /*terminals*/) {}
  // Every lease held and not expired.
  virtual std::vector<LeaseRow> LeaseOwners() { return {}; }
};

}  // namespace traxd
