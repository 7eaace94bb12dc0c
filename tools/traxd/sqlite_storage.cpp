/*
 * Keeps the terminals' log entries, deletion progress, events, access decisions and allowed ids in
 * one SQLite file over a single connection. Opening locks the file and migrates its tables before
 * any other method can run. A method prepares a Statement, binds, steps and lets the scope
 * finalise it; work that takes several writes runs in a Transaction, which rolls back when an
 * exception passes through. Each terminal's row holds its log cursor: StoreBatch moves it forward,
 * SetPhase records the step of a deletion, and NewGeneration restarts the numbering. A statement
 * that SQLite refuses throws StorageError.
 */
#include "tools/traxd/sqlite_storage.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace traxd {

// These names are stored in the phase column, so changing one makes ReadCursor read rows already
// written with it as None.
const char* PhaseName(DeletePhase p) {
  switch (p) {
    case DeletePhase::None:
      return "none";
    case DeletePhase::Locking:
      return "locking";
    case DeletePhase::Deleting:
      return "deleting";
    case DeletePhase::Unlocking:
      return "unlocking";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can still
  // warn about a new one.
  return "none";
}

// Searches through PhaseName, so the two directions cannot disagree. A new phase has to be added
// to this list as well, or its stored name reads back as nullopt.
std::optional<DeletePhase> PhaseFromName(const std::string& name) {
  for (DeletePhase p :
       {DeletePhase::None, DeletePhase::Locking, DeletePhase::Deleting, DeletePhase::Unlocking})
    if (name == PhaseName(p)) return p;
  return std::nullopt;
}

// One prepared statement, finalised with its scope; binds by position from 1.
class SqliteStorage::Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // When preparing fails, SQLite leaves s_ null, so nothing leaks although the destructor does
    // not run after this throw.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
      throw StorageError(std::string("SQLite: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, std::int64_t v) {
    Check(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  Statement& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers bind temporaries that are gone
    // before Step, as Migrate does with its table names.
    Check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is there.
  bool Step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StorageError(std::string("SQLite: ") + sqlite3_errmsg(db_));
  }
  // Needed between two rounds of a reused statement: SQLite refuses to bind to one that has been
  // stepped and not reset.
  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const {
    // The text is fetched before its length, because sqlite3_column_bytes then counts the bytes of
    // that same UTF-8 form. A NULL column gives an empty string.
    const unsigned char* t = sqlite3_column_text(s_, col);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) throw StorageError(std::string("SQLite: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

namespace {

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so waiting for it happens here and not halfway
  // through the work. If this throws, the destructor does not run and nothing is rolled back.
  // SQLite does not nest BEGIN, so helpers called inside a transaction, such as EnsureTerminal and
  // ReadCursor, must not open one.
  explicit Transaction(sqlite3* db) : db_(db) { Run("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit() {
    Run("COMMIT");
    // Set only after COMMIT succeeded; when COMMIT throws, the destructor still rolls back.
    done_ = true;
  }

 private:
  void Run(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before it is freed.
      std::string why = err ? err : "error";
      sqlite3_free(err);
      throw StorageError("SQLite: " + why);
    }
  }
  sqlite3* db_;
  bool done_ = false;
};

// The migrations, from version 1 (the first schema) on: migration i brings version i to i + 1.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS terminals (
  name TEXT PRIMARY KEY,
  state TEXT NOT NULL DEFAULT 'offline',
  since TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  firmware TEXT NOT NULL DEFAULT '',
  generation INTEGER NOT NULL DEFAULT 0,
  next_entry INTEGER NOT NULL DEFAULT 0,
  phase TEXT NOT NULL DEFAULT 'none',
  phase_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS log_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  terminal TEXT NOT NULL,
  generation INTEGER NOT NULL,
  entry INTEGER NOT NULL,
  stored_at TEXT NOT NULL,
  result INTEGER NOT NULL,
  number INTEGER NOT NULL,
  function_key INTEGER NOT NULL,
  log_id TEXT NOT NULL,
  operation INTEGER NOT NULL,
  operation_result1 INTEGER NOT NULL,
  operation_result2 INTEGER NOT NULL,
  time_info TEXT NOT NULL,
  time TEXT NOT NULL,
  fingerprint_id TEXT NOT NULL,
  UNIQUE (terminal, generation, entry)
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  terminal TEXT NOT NULL,
  time TEXT NOT NULL,
  name TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS access_decisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  terminal TEXT NOT NULL,
  time TEXT NOT NULL,
  form TEXT NOT NULL,
  fpid TEXT NOT NULL,
  verdict INTEGER NOT NULL,
  reason TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS allowed_ids (
  fpid TEXT PRIMARY KEY
);
)";

// Version 2: the leases of a shared database. One process holds a SQLite file, so they stay
// empty here; the tables are the same on both engines.
constexpr const char* kMigrations[] = {
    R"(
CREATE TABLE leases (
  terminal TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  address TEXT NOT NULL,
  expires TEXT NOT NULL
);
CREATE TABLE instances (
  id TEXT PRIMARY KEY,
  address TEXT NOT NULL,
  seen TEXT NOT NULL
);
)",
};
// Ties the list to kSchemaVersion: one migration gives version 2. Raising the version without
// adding its migration, or the reverse, does not compile.
static_assert(std::size(kMigrations) + 1 == kSchemaVersion);

}  // namespace

SqliteStorage::SqliteStorage(const std::string& path, int waitMs) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. It carries the message and must
    // be closed after that is read; it is null only when there was no memory for it.
    std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StorageError("cannot open " + path + ": " + why);
  }
  try {
    // Set first, so that the statements below wait up to waitMs for a lock another process holds
    // before they fail.
    sqlite3_busy_timeout(db_, waitMs);
    // Comes before WAL mode so that SQLite keeps the WAL index in its own memory instead of a
    // shared-memory file.
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    Exec("PRAGMA journal_mode=WAL");
    // A commit is on disk before the terminal is told to go on (delete its log).
    Exec("PRAGMA synchronous=FULL");
    // The lock is taken with the first write (the migration's), and kept.
    Migrate();
  } catch (const StorageError& e) {
    // A constructor that throws gets no destructor call, so the connection is closed here.
    // Migrate's statements are already finalised by then, which sqlite3_close requires.
    sqlite3_close(db_);
    throw StorageError("cannot use " + path + " (" + e.what() +
                       "; is another traxd running on it?)");
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

SqliteStorage::~SqliteStorage() {
  sqlite3_close(db_);
}

// Runs in one transaction: a failure at any step leaves the file at its old version, with no
// half-made tables. The inner block ends the reading statements before the tables change.
void SqliteStorage::Migrate() {
  Transaction t(db_);
  int version = 0;
  {
    Statement s(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?");
    s.Bind(1, std::string("schema_version"));
    if (s.Step()) {
      Statement v(db_, "SELECT version FROM schema_version");
      version = v.Step() ? static_cast<int>(v.Int(0)) : 0;
    } else {
      // A file of the first schema has its tables and no version.
      Statement first(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?");
      first.Bind(1, std::string("terminals"));
      version = first.Step() ? 1 : 0;
      Exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
      // Gives the UPDATE at the end a row to change. The 0 is never committed, since both belong
      // to the same transaction.
      Exec("INSERT INTO schema_version (version) VALUES (0)");
    }
  }
  if (version > kSchemaVersion)
    throw StorageError("the database's schema is version " + std::to_string(version) +
                       ", newer than this traxd's " + std::to_string(kSchemaVersion));
  if (version < 1) Exec(kSchema);
  // A new file (version 0) gets kSchema and then starts at 1, running kMigrations[0]; a version 1
  // file skips kSchema and runs the same migration; a version 2 file runs neither.
  for (int v = std::max(version, 1); v < kSchemaVersion; ++v) Exec(kMigrations[v - 1]);
  Statement up(db_, "UPDATE schema_version SET version = ?");
  up.Bind(1, std::int64_t{kSchemaVersion}).Step();
  t.Commit();
}

int SqliteStorage::SchemaVersion() {
  Statement s(db_, "SELECT version FROM schema_version");
  return s.Step() ? static_cast<int>(s.Int(0)) : 0;
}

std::vector<TerminalStateRow> SqliteStorage::States() {
  // The rows are filled by position, so the column order must follow the member order of
  // TerminalStateRow.
  Statement s(db_, "SELECT name, state, since, reason, firmware FROM terminals ORDER BY name");
  std::vector<TerminalStateRow> out;
  while (s.Step()) out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)});
  return out;
}

// Unlike Statement, which prepares only the first statement of its text, this runs all of them, as
// kSchema with its several tables needs.
void SqliteStorage::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "error";
    sqlite3_free(err);
    throw StorageError("SQLite: " + why);
  }
}

// Makes sure the UPDATE that follows in the callers finds a row. A new row starts with the column
// defaults (generation 0, next entry 0, phase none); an existing one is left as it is.
void SqliteStorage::EnsureTerminal(const std::string& terminal) {
  Statement s(db_, "INSERT OR IGNORE INTO terminals (name) VALUES (?)");
  s.Bind(1, terminal).Step();
}

// Opens no transaction, so StoreBatch and NewGeneration can call it inside theirs and see their
// own uncommitted changes. An unknown terminal gives a default LogCursor, and an unknown phase
// name counts as None.
LogCursor SqliteStorage::ReadCursor(const std::string& terminal) {
  Statement s(db_,
              "SELECT generation, next_entry, phase, phase_count FROM terminals WHERE name = ?");
  s.Bind(1, terminal);
  LogCursor c;
  if (s.Step()) {
    c.generation = s.Int(0);
    c.next = s.Int(1);
    c.phase = PhaseFromName(s.Text(2)).value_or(DeletePhase::None);
    c.phaseCount = s.Int(3);
  }
  return c;
}

LogCursor SqliteStorage::Cursor(const std::string& terminal) {
  return ReadCursor(terminal);
}

// Stores the rows and moves the cursor together, so the cursor never points past entries that were
// not committed. Storing a batch again is harmless: the unique key of terminal, generation and
// entry makes the insert skip rows already there.
LogCursor SqliteStorage::StoreBatch(const std::string& terminal, std::int64_t generation,
                                    const std::vector<LogRow>& rows) {
  Transaction t(db_);
  EnsureTerminal(terminal);
  Statement ins(db_,
                "INSERT OR IGNORE INTO log_entries (terminal, generation, entry, stored_at, "
                "result, number, function_key, log_id, operation, operation_result1, "
                "operation_result2, time_info, time, fingerprint_id) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  std::int64_t next = -1;
  for (const LogRow& r : rows) {
    ins.Bind(1, terminal)
        .Bind(2, generation)
        .Bind(3, r.entry)
        .Bind(4, r.storedAt)
        .Bind(5, r.result)
        .Bind(6, r.number)
        .Bind(7, r.functionKey)
        .Bind(8, r.logId)
        .Bind(9, r.operation)
        .Bind(10, r.operationResult1)
        .Bind(11, r.operationResult2)
        .Bind(12, r.timeInfo)
        .Bind(13, r.time)
        .Bind(14, r.fingerprintId);
    ins.Step();
    ins.Reset();
    // The cursor is one past the highest entry, whatever the order of the rows: entries 5, 7, 6
    // give 8. An empty batch leaves -1 and the cursor is not touched.
    if (r.entry + 1 > next) next = r.entry + 1;
  }
  if (next >= 0) {
    // MAX keeps the cursor from going back: with next_entry at 8, a repeated batch ending at entry
    // 5 offers 6 and 8 stays. A batch of another generation matches no row here and does not move
    // the cursor.
    Statement up(db_,
                 "UPDATE terminals SET next_entry = MAX(next_entry, ?) "
                 "WHERE name = ? AND generation = ?");
    up.Bind(1, next).Bind(2, terminal).Bind(3, generation).Step();
  }
  LogCursor c = ReadCursor(terminal);
  t.Commit();
  return c;
}

void SqliteStorage::SetPhase(const std::string& terminal, DeletePhase phase, std::int64_t count) {
  Transaction t(db_);
  EnsureTerminal(terminal);
  Statement s(db_, "UPDATE terminals SET phase = ?, phase_count = ? WHERE name = ?");
  s.Bind(1, std::string(PhaseName(phase))).Bind(2, count).Bind(3, terminal).Step();
  t.Commit();
}

// Changes generation, next entry and phase in one commit, so a restart sees either the old cursor
// or the new one. From generation 3 with next entry 120 it goes to generation 4 and entry 0; the
// new entry 0 does not collide with the old one, because the generation is part of the unique key.
// The phase text must match PhaseName.
LogCursor SqliteStorage::NewGeneration(const std::string& terminal) {
  Transaction t(db_);
  EnsureTerminal(terminal);
  Statement s(db_,
              "UPDATE terminals SET generation = generation + 1, next_entry = 0, "
              "phase = 'unlocking', phase_count = 0 WHERE name = ?");
  s.Bind(1, terminal).Step();
  LogCursor c = ReadCursor(terminal);
  t.Commit();
  return c;
}

namespace {

// ReadRow reads these columns by position, so both change together. The trailing space separates
// the WHERE that Log and Entry append.
constexpr const char* kLogColumns =
    "SELECT id, terminal, generation, entry, stored_at, result, number, function_key, log_id, "
    "operation, operation_result1, operation_result2, time_info, time, fingerprint_id "
    "FROM log_entries ";

}  // namespace

// The statement must stand on a row, that is, its last Step returned true.
LogRow SqliteStorage::ReadRow(const Statement& s) {
  LogRow r;
  r.id = s.Int(0);
  r.terminal = s.Text(1);
  r.generation = s.Int(2);
  r.entry = s.Int(3);
  r.storedAt = s.Text(4);
  r.result = static_cast<int>(s.Int(5));
  r.number = static_cast<int>(s.Int(6));
  r.functionKey = static_cast<int>(s.Int(7));
  r.logId = s.Text(8);
  r.operation = static_cast<int>(s.Int(9));
  r.operationResult1 = static_cast<int>(s.Int(10));
  r.operationResult2 = static_cast<int>(s.Int(11));
  r.timeInfo = s.Text(12);
  r.time = s.Text(13);
  r.fingerprintId = s.Text(14);
  return r;
}

std::vector<LogRow> SqliteStorage::Log(const LogQuery& q) {
  // The day is the date part of the entry's time ("YYYY-MM-DDTHH:MM:SS").
  const std::string sql = std::string(kLogColumns) +
                          "WHERE id > ? AND (? = 0 OR id < ?) AND (? = '' OR terminal = ?) "
                          "AND (? = '' OR substr(time, 1, 10) = ?) ORDER BY id " +
                          (q.newestFirst ? "DESC" : "ASC") + " LIMIT ?";
  Statement s(db_, sql.c_str());
  // Each optional filter is bound twice, once to test whether it is off (0 or empty) and once to
  // compare. Both id bounds are exclusive: after 10 and before 20 gives 11 to 19.
  s.Bind(1, q.after)
      .Bind(2, q.before)
      .Bind(3, q.before)
      .Bind(4, q.terminal)
      .Bind(5, q.terminal)
      .Bind(6, q.day)
      .Bind(7, q.day)
      .Bind(8, q.limit);
  std::vector<LogRow> out;
  while (s.Step()) out.push_back(ReadRow(s));
  return out;
}

std::optional<LogRow> SqliteStorage::Entry(const std::string& terminal, std::int64_t generation,
                                           std::int64_t entry) {
  const std::string sql =
      std::string(kLogColumns) + "WHERE terminal = ? AND generation = ? AND entry = ?";
  Statement s(db_, sql.c_str());
  s.Bind(1, terminal).Bind(2, generation).Bind(3, entry);
  if (!s.Step()) return std::nullopt;
  return ReadRow(s);
}

std::int64_t SqliteStorage::LogCount(const std::string& terminal) {
  Statement s(db_, "SELECT COUNT(*) FROM log_entries WHERE (? = '' OR terminal = ?)");
  s.Bind(1, terminal).Bind(2, terminal);
  return s.Step() ? s.Int(0) : 0;
}

void SqliteStorage::SaveState(const TerminalStateRow& row) {
  SaveStates({row});
}

// All rows are saved or none. It updates in place because the same table row holds the log cursor,
// which a replace would reset to its defaults.
void SqliteStorage::SaveStates(const std::vector<TerminalStateRow>& rows) {
  if (rows.empty()) return;
  Transaction t(db_);
  Statement s(db_,
              "UPDATE terminals SET state = ?, since = ?, reason = ?, firmware = ? WHERE name = ?");
  for (const TerminalStateRow& row : rows) {
    EnsureTerminal(row.name);
    s.Bind(1, row.state)
        .Bind(2, row.since)
        .Bind(3, row.reason)
        .Bind(4, row.firmware)
        .Bind(5, row.name)
        .Step();
    s.Reset();
  }
  t.Commit();
}

// Ids come from the caller, and a row with a known id is replaced, so a batch stored twice leaves
// one copy of each event. The rows must be in ascending id order, since both prunings take the
// last one as the newest. An empty batch prunes nothing.
void SqliteStorage::StoreEvents(const std::vector<EventRow>& rows, std::int64_t keepCount,
                                const std::string& keepSince) {
  if (rows.empty()) return;
  Transaction t(db_);
  Statement s(db_,
              "INSERT OR REPLACE INTO events (id, terminal, time, name, data) "
              "VALUES (?, ?, ?, ?, ?)");
  for (const EventRow& r : rows) {
    s.Bind(1, r.id).Bind(2, r.terminal).Bind(3, r.time).Bind(4, r.name).Bind(5, r.data);
    s.Step();
    s.Reset();
  }
  if (keepCount > 0) {
    Statement d(db_, "DELETE FROM events WHERE id <= ?");
    // With a last id of 1000 and keepCount 100, ids up to 900 go and 901 to 1000 stay.
    d.Bind(1, rows.back().id - keepCount).Step();
  }
  if (!keepSince.empty()) {
    // The ids follow the times (ISO 8601 texts of one length, ordered as the times): those
    // before the first one that is recent enough go, without a scan of the rest.
    Statement first(db_, "SELECT id FROM events WHERE time >= ? ORDER BY id LIMIT 1");
    first.Bind(1, keepSince);
    // If 46 is the first recent id, those up to 45 go. When no event is recent enough, the limit
    // lies past the last id and the new rows go too.
    const std::int64_t keepFrom = first.Step() ? first.Int(0) : rows.back().id + 1;
    Statement d(db_, "DELETE FROM events WHERE id < ?");
    d.Bind(1, keepFrom).Step();
  }
  t.Commit();
}

// The ids ascend and after is exclusive, so a caller continues with the last id it received.
std::vector<EventRow> SqliteStorage::Events(std::int64_t after, int limit) {
  Statement s(db_,
              "SELECT id, terminal, time, name, data FROM events WHERE id > ? ORDER BY id LIMIT ?");
  s.Bind(1, after).Bind(2, limit);
  std::vector<EventRow> out;
  while (s.Step()) out.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)});
  return out;
}

std::int64_t SqliteStorage::LastEventId() {
  // MAX over an empty table is NULL; COALESCE turns that into 0.
  Statement s(db_, "SELECT COALESCE(MAX(id), 0) FROM events");
  return s.Step() ? s.Int(0) : 0;
}

bool SqliteStorage::Allowed(const std::string& fpid) {
  Statement s(db_, "SELECT 1 FROM allowed_ids WHERE fpid = ?");
  s.Bind(1, fpid);
  return s.Step();
}

// Both statements take the id as their only parameter, so one Bind serves either. Repeating a call
// changes nothing, and a single statement commits by itself without a Transaction.
void SqliteStorage::Allow(const std::string& fpid, bool allowed) {
  Statement s(db_, allowed ? "INSERT OR IGNORE INTO allowed_ids (fpid) VALUES (?)"
                           : "DELETE FROM allowed_ids WHERE fpid = ?");
  s.Bind(1, fpid).Step();
}

void SqliteStorage::StoreDecision(const AccessDecision& d) {
  Statement s(db_,
              "INSERT INTO access_decisions (terminal, time, form, fpid, verdict, reason) "
              "VALUES (?, ?, ?, ?, ?, ?)");
  s.Bind(1, d.terminal)
      .Bind(2, d.time)
      .Bind(3, d.form)
      .Bind(4, d.fpid)
      .Bind(5, d.verdict)
      .Bind(6, d.reason)
      .Step();
}

// Newest first by order of storing, not by the time text; an empty terminal selects those of all
// terminals.
std::vector<AccessDecision> SqliteStorage::Decisions(const std::string& terminal, int limit) {
  Statement s(db_,
              "SELECT terminal, time, form, fpid, verdict, reason FROM access_decisions "
              "WHERE (? = '' OR terminal = ?) ORDER BY id DESC LIMIT ?");
  s.Bind(1, terminal).Bind(2, terminal).Bind(3, limit);
  std::vector<AccessDecision> out;
  while (s.Step())
    out.push_back(
        {s.Text(0), s.Text(1), s.Text(2), s.Text(3), static_cast<int>(s.Int(4)), s.Text(5)});
  return out;
}

}  // namespace traxd
