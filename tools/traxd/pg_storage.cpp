#include "tools/traxd/pg_storage.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

namespace traxd {

namespace {

// Serialises the schema's creation and migration between instances starting at once.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7304151)";

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS terminals (
  name TEXT PRIMARY KEY,
  state TEXT NOT NULL DEFAULT 'offline',
  since TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  firmware TEXT NOT NULL DEFAULT '',
  generation BIGINT NOT NULL DEFAULT 0,
  next_entry BIGINT NOT NULL DEFAULT 0,
  phase TEXT NOT NULL DEFAULT 'none',
  phase_count BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS log_entries (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  terminal TEXT NOT NULL,
  generation BIGINT NOT NULL,
  entry BIGINT NOT NULL,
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
  id BIGINT PRIMARY KEY,
  terminal TEXT NOT NULL,
  time TEXT NOT NULL,
  name TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_time ON events (time);
CREATE TABLE IF NOT EXISTS access_decisions (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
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

// Migration i brings version i to i + 1. Version 2: the leases, the instances that hold them
// and the numbers the instances take.
constexpr const char* kMigrations[] = {
    R"(
CREATE TABLE leases (
  terminal TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  address TEXT NOT NULL,
  expires TIMESTAMPTZ NOT NULL
);
CREATE INDEX leases_owner ON leases (owner);
CREATE TABLE instances (
  id TEXT PRIMARY KEY,
  address TEXT NOT NULL,
  seen TIMESTAMPTZ NOT NULL
);
CREATE SEQUENCE instance_numbers;
)",
};
static_assert(std::size(kMigrations) + 1 == kSchemaVersion);

// The statements prepared on every connection, in the order of PgStorage::Stmt. A batch of log
// entries or events is one statement whatever its length: each column of its rows is one array
// parameter, unnested into rows in their order (so the ids follow the entries).
struct Prepared {
  const char* name;
  const char* sql;
};
constexpr Prepared kPrepared[] = {
    {"fence", "SELECT owner FROM leases WHERE terminal = $1 FOR UPDATE"},
    {"ensure_terminal", "INSERT INTO terminals (name) VALUES ($1) ON CONFLICT (name) DO NOTHING"},
    {"read_cursor",
     "SELECT generation, next_entry, phase, phase_count FROM terminals WHERE name = $1"},
    // Held by each log batch until its commit, so that the ids of log_entries are given in the
    // order of the commits: a client paging by id never skips a batch that committed after a
    // later-numbered one.
    {"log_order_lock", "SELECT pg_advisory_xact_lock(7304152)"},
    {"insert_log",
     "INSERT INTO log_entries (terminal, generation, entry, stored_at, result, number, "
     "function_key, log_id, operation, operation_result1, operation_result2, time_info, time, "
     "fingerprint_id) "
     "SELECT $1::text, $2::bigint, e.* FROM unnest($3::bigint[], $4::text[], $5::integer[], "
     "$6::integer[], $7::integer[], $8::text[], $9::integer[], $10::integer[], $11::integer[], "
     "$12::text[], $13::text[], $14::text[]) AS e "
     "ON CONFLICT (terminal, generation, entry) DO NOTHING"},
    {"move_cursor",
     "UPDATE terminals SET next_entry = GREATEST(next_entry, $1::bigint) "
     "WHERE name = $2 AND generation = $3::bigint"},
    {"insert_events",
     "INSERT INTO events (id, terminal, time, name, data) "
     "SELECT * FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[], $5::text[]) "
     "ON CONFLICT (id) DO UPDATE SET terminal = EXCLUDED.terminal, time = EXCLUDED.time, "
     "name = EXCLUDED.name, data = EXCLUDED.data"},
    {"prune_events_by_count",
     "DELETE FROM events WHERE id <= "
     "(SELECT id FROM events ORDER BY id DESC OFFSET $1::bigint LIMIT 1)"},
    {"prune_events_by_time", "DELETE FROM events WHERE time < $1"},
};

void IgnoreNotice(void*, const char*) {}

// An array in PostgreSQL's literal form ("{1,2}", "{\"a\",\"b\"}"), each text quoted. A text
// ends at a NUL character, as a text parameter does (a text value cannot hold one).
class ArrayLiteral {
 public:
  void Add(std::int64_t v) {
    Next();
    out_ += std::to_string(v);
  }
  void Add(std::string_view v) {
    Next();
    out_ += '"';
    for (char c : v) {
      if (c == '\0') break;
      if (c == '"' || c == '\\') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }
  std::string Done() { return std::move(out_) + "}"; }

 private:
  void Next() { out_ += out_.size() > 1 ? "," : ""; }
  std::string out_ = "{";
};

std::string TextArray(const std::vector<std::string>& items) {
  ArrayLiteral a;
  for (const std::string& i : items) a.Add(i);
  return a.Done();
}

std::vector<const char*> Values(const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  return values;
}

// The password a connection string holds (as written), if it holds one.
std::string PasswordOf(const std::string& uri) {
  std::string found;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
  if (options) {
    for (PQconninfoOption* o = options; o->keyword; ++o)
      if (std::string(o->keyword) == "password" && o->val) found = o->val;
    PQconninfoFree(options);
  }
  return found;
}

}  // namespace

bool IsPostgresUri(const std::string& text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::string MaskedConnection(const std::string& uri) {
  std::string out = uri;
  auto maskFrom = [&](std::size_t from, const std::string& stops) {
    std::size_t end = out.find_first_of(stops, from);
    if (end == std::string::npos) end = out.size();
    out.replace(from, end - from, "***");
  };
  const std::size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    // postgresql://user:password@host/...: the text between the first ':' and the last '@' of
    // the authority.
    const std::size_t start = scheme + 3;
    std::size_t end = out.find_first_of("/?", start);
    if (end == std::string::npos) end = out.size();
    const std::size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... as a query parameter or a keyword.
  for (std::size_t p = 0; (p = out.find("password=", p)) != std::string::npos; p += 9) {
    if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&' && out[p - 1] != ' ') continue;
    maskFrom(p + 9, scheme != std::string::npos ? "&" : " ");
  }
  return out;
}

// A result, cleared with its scope.
class PgStorage::Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result& operator=(Result&&) = delete;
  int Rows() const { return PQntuples(r_); }
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col),
                       static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }
  std::int64_t Int(int row, int col) const {
    const char* v = PQgetvalue(r_, row, col);
    return v && *v ? std::stoll(v) : 0;
  }

 private:
  PGresult* r_;
};

// A transaction that rolls back unless committed; a connection is not made again inside one.
class PgStorage::Tx {
 public:
  explicit Tx(PgStorage& s) : s_(s) {
    s_.Exec("BEGIN");
    s_.inTx_ = true;
  }
  // One whose BEGIN and COMMIT go in a pipeline (made after it, so gone before it rolls back):
  // the connection is made first.
  struct InPipeline {};
  Tx(PgStorage& s, InPipeline) : s_(s) {
    s_.Conn();
    s_.inTx_ = true;
  }
  ~Tx() {
    s_.inTx_ = false;
    if (!done_ && s_.conn_ && PQstatus(s_.conn_) == CONNECTION_OK)
      PQclear(PQexec(s_.conn_, "ROLLBACK"));
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void Commit() {
    s_.Exec("COMMIT");
    done_ = true;
  }
  // Its COMMIT was run in a pipeline.
  void Committed() { done_ = true; }

 private:
  PgStorage& s_;
  bool done_ = false;
};

// Statements sent one after another without waiting for their answers (libpq's pipeline mode):
// Run sends what was added and reads the result of each, in order. A pipeline not run to its
// end (the connection failed, or its answers were not what they must be) leaves the connection
// to be made again.
class PgStorage::Pipeline {
 public:
  explicit Pipeline(PgStorage& s) : s_(s), c_(s.Conn()) {
    if (!PQenterPipelineMode(c_)) throw s_.Failure(c_, nullptr);
  }
  ~Pipeline() {
    if (s_.conn_ != c_) return;
    if (!clean_ || !PQexitPipelineMode(c_)) {
      PQfinish(c_);
      s_.conn_ = nullptr;
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void Add(const char* sql) {
    Sent(PQsendQueryParams(c_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0));
  }
  void Add(Stmt stmt, const std::vector<std::string>& params) {
    const std::vector<const char*> values = Values(params);
    Sent(PQsendQueryPrepared(c_, kPrepared[static_cast<int>(stmt)].name,
                             static_cast<int>(params.size()), values.data(), nullptr, nullptr, 0));
  }
  // The results of the statements added since the last run; the first failure is thrown once
  // every answer up to the sync is read.
  std::vector<Result> Run() {
    if (!PQpipelineSync(c_)) throw s_.Failure(c_, nullptr);
    std::vector<Result> out;
    std::optional<StorageError> failed;
    for (int i = 0; i < pending_; ++i) {
      PGresult* r = PQgetResult(c_);
      if (!r) throw s_.Failure(c_, nullptr);  // the connection failed: nothing more comes
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        out.emplace_back(r);
      } else if (st == PGRES_PIPELINE_ABORTED) {
        PQclear(r);  // not run: one before it failed
      } else {
        StorageError e = s_.Failure(c_, r);
        if (!failed) failed = std::move(e);
      }
      // Each statement's results end with a null.
      if (PGresult* more = PQgetResult(c_)) {
        PQclear(more);
        throw StorageError("PostgreSQL: an answer of the pipeline came out of order", true);
      }
    }
    PGresult* sync = PQgetResult(c_);
    const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced) throw s_.Failure(c_, nullptr);
    pending_ = 0;
    clean_ = true;
    if (failed) throw *failed;
    return out;
  }

 private:
  void Sent(int ok) {
    clean_ = false;
    if (!ok) throw s_.Failure(c_, nullptr);
    ++pending_;
  }
  PgStorage& s_;
  pg_conn* c_;
  int pending_ = 0;
  bool clean_ = true;
};

PgStorage::PgStorage(const std::string& uri) : uri_(uri), masked_(MaskedConnection(uri)) {
  password_ = PasswordOf(uri);
  try {
    Migrate();
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  instance_ = std::string(host) + "-" + std::to_string(::getpid()) + "-" + std::to_string(number_);
}

PgStorage::~PgStorage() {
  if (conn_) PQfinish(conn_);
}

std::string PgStorage::Scrub(std::string text) const {
  if (password_.size() >= 1)
    for (std::size_t p; (p = text.find(password_)) != std::string::npos;)
      text.replace(p, password_.size(), "***");
  return text;
}

pg_conn* PgStorage::Conn() {
  if (conn_ && PQstatus(conn_) == CONNECTION_OK) return conn_;
  if (inTx_) throw StorageError("PostgreSQL at " + masked_ + ": the connection was lost", true);
  // After a failed connect the next is tried a second later: while the server cannot be
  // reached, the writes that wait for it do not hold up the storage thread each in turn.
  const auto now = std::chrono::steady_clock::now();
  if (!failedWhy_.empty() && now - failedAt_ < std::chrono::seconds(1))
    throw StorageError(failedWhy_, true);
  if (conn_) PQfinish(conn_);
  // A server that does not answer holds up the storage thread for 5 s at the most (the
  // connection string may say otherwise); the keepalives give up a dead one within ~20 s.
  const char* keys[] = {"connect_timeout",  "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "dbname",          nullptr};
  const char* values[] = {"5", "10", "3", "3", uri_.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    std::string why = conn_ ? PQerrorMessage(conn_) : "out of memory";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    failedAt_ = now;
    failedWhy_ = "cannot connect to PostgreSQL at " + masked_ + ": " + Scrub(why);
    throw StorageError(failedWhy_, true);
  }
  failedWhy_.clear();
  PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
  PQclear(PQexec(conn_, "SET client_min_messages = warning"));
  if (migrated_) {
    try {
      Prepare(conn_);
    } catch (const StorageError& e) {
      PQfinish(conn_);
      conn_ = nullptr;
      failedAt_ = now;
      failedWhy_ = e.what();
      throw;
    }
  }
  return conn_;
}

void PgStorage::Prepare(pg_conn* c) {
  static_assert(std::size(kPrepared) == static_cast<std::size_t>(Stmt::PruneEventsByTime) + 1);
  for (const Prepared& p : kPrepared) {
    PGresult* r = PQprepare(c, p.name, p.sql, 0, nullptr);
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) throw Failure(c, r);
    PQclear(r);
  }
}

StorageError PgStorage::Failure(pg_conn* c, PGresult* r) const {
  std::string why = r ? PQresultErrorMessage(r) : "";
  if (why.empty()) why = PQerrorMessage(c);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  // Worth trying again later: the connection is gone, or the server said it is going (its
  // answer can come before the connection is seen closed), or could not do it now.
  const char* code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const std::string state = code ? code : "";
  const bool later = PQstatus(c) != CONNECTION_OK || state.empty() || state.rfind("08", 0) == 0 ||
                     state.rfind("57P", 0) == 0 || state.rfind("53", 0) == 0 || state == "40001" ||
                     state == "40P01";
  PQclear(r);
  return StorageError("PostgreSQL: " + Scrub(why), later);
}

PgStorage::Result PgStorage::Exec(const std::string& sql, const std::vector<std::string>& params) {
  pg_conn* c = Conn();
  PGresult* r;
  if (params.empty()) {
    r = PQexec(c, sql.c_str());
  } else {
    const std::vector<const char*> values = Values(params);
    r = PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                     nullptr, nullptr, 0);
  }
  const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw Failure(c, r);
  return Result(r);
}

PgStorage::Result PgStorage::Exec(Stmt stmt, const std::vector<std::string>& params) {
  pg_conn* c = Conn();
  const std::vector<const char*> values = Values(params);
  PGresult* r = PQexecPrepared(c, kPrepared[static_cast<int>(stmt)].name,
                               static_cast<int>(params.size()), values.data(), nullptr, nullptr, 0);
  const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw Failure(c, r);
  return Result(r);
}

void PgStorage::Migrate() {
  Tx t(*this);
  Exec(kMigrationLock);
  Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  Result v = Exec("SELECT version FROM schema_version");
  int version = 0;
  if (v.Rows() > 0) {
    version = static_cast<int>(v.Int(0, 0));
  } else {
    Exec("INSERT INTO schema_version (version) VALUES (0)");
  }
  if (version > kSchemaVersion)
    throw StorageError("the database's schema is version " + std::to_string(version) +
                       ", newer than this traxd's " + std::to_string(kSchemaVersion));
  if (version < 1) Exec(kSchema);
  for (int i = std::max(version, 1); i < kSchemaVersion; ++i) Exec(kMigrations[i - 1]);
  Exec("UPDATE schema_version SET version = $1::integer", {std::to_string(kSchemaVersion)});
  number_ = Exec("SELECT nextval('instance_numbers')").Int(0, 0);
  t.Commit();
  // From here on every connection prepares the statements once it is made (this one now).
  migrated_ = true;
  Prepare(Conn());
}

int PgStorage::SchemaVersion() {
  Result r = Exec("SELECT version FROM schema_version");
  return r.Rows() ? static_cast<int>(r.Int(0, 0)) : 0;
}

void PgStorage::EnsureTerminal(const std::string& terminal) {
  Exec(Stmt::EnsureTerminal, {terminal});
}

void PgStorage::CheckFence(const Result& lease, const std::string& terminal) const {
  if (lease.Rows() == 0 || lease.Text(0, 0) != instance_)
    throw StorageError("the lease of " + terminal + " is not held by this instance");
}

void PgStorage::Fence(const std::string& terminal) {
  if (fenced_) CheckFence(Exec(Stmt::Fence, {terminal}), terminal);
}

LogCursor PgStorage::CursorOf(const Result& r) {
  LogCursor c;
  if (r.Rows() > 0) {
    c.generation = r.Int(0, 0);
    c.next = r.Int(0, 1);
    c.phase = PhaseFromName(r.Text(0, 2)).value_or(DeletePhase::None);
    c.phaseCount = r.Int(0, 3);
  }
  return c;
}

LogCursor PgStorage::ReadCursor(const std::string& terminal) {
  return CursorOf(Exec(Stmt::ReadCursor, {terminal}));
}

LogCursor PgStorage::Cursor(const std::string& terminal) {
  return ReadCursor(terminal);
}

LogCursor PgStorage::StoreBatch(const std::string& terminal, std::int64_t generation,
                                const std::vector<LogRow>& rows) {
  Tx t(*this, Tx::InPipeline{});
  Pipeline p(*this);
  p.Add("BEGIN");
  // The lease is looked at (its row locked) before anything is written.
  if (fenced_) {
    p.Add(Stmt::Fence, {terminal});
    CheckFence(p.Run().back(), terminal);
  }
  p.Add(Stmt::EnsureTerminal, {terminal});
  if (!rows.empty()) {
    // One array a column, the terminal and the generation beside them.
    ArrayLiteral cols[12];
    std::int64_t next = -1;
    for (const LogRow& r : rows) {
      cols[0].Add(r.entry);
      cols[1].Add(r.storedAt);
      cols[2].Add(r.result);
      cols[3].Add(r.number);
      cols[4].Add(r.functionKey);
      cols[5].Add(r.logId);
      cols[6].Add(r.operation);
      cols[7].Add(r.operationResult1);
      cols[8].Add(r.operationResult2);
      cols[9].Add(r.timeInfo);
      cols[10].Add(r.time);
      cols[11].Add(r.fingerprintId);
      next = std::max(next, r.entry + 1);
    }
    std::vector<std::string> params{terminal, std::to_string(generation)};
    for (ArrayLiteral& c : cols) params.push_back(c.Done());
    p.Add(Stmt::LogOrderLock, {});
    p.Add(Stmt::InsertLog, params);
    p.Add(Stmt::MoveCursor, {std::to_string(next), terminal, std::to_string(generation)});
  }
  p.Add(Stmt::ReadCursor, {terminal});
  p.Add("COMMIT");
  const std::vector<Result> r = p.Run();
  t.Committed();
  return CursorOf(r[r.size() - 2]);
}

void PgStorage::SetPhase(const std::string& terminal, DeletePhase phase, std::int64_t count) {
  Tx t(*this);
  Fence(terminal);
  EnsureTerminal(terminal);
  Exec("UPDATE terminals SET phase = $1, phase_count = $2::bigint WHERE name = $3",
       {PhaseName(phase), std::to_string(count), terminal});
  t.Commit();
}

LogCursor PgStorage::NewGeneration(const std::string& terminal) {
  Tx t(*this);
  Fence(terminal);
  EnsureTerminal(terminal);
  Exec(
      "UPDATE terminals SET generation = generation + 1, next_entry = 0, phase = 'unlocking', "
      "phase_count = 0 WHERE name = $1",
      {terminal});
  LogCursor c = ReadCursor(terminal);
  t.Commit();
  return c;
}

namespace {

constexpr const char* kLogColumns =
    "SELECT id, terminal, generation, entry, stored_at, result, number, function_key, log_id, "
    "operation, operation_result1, operation_result2, time_info, time, fingerprint_id "
    "FROM log_entries ";

}  // namespace

std::vector<LogRow> PgStorage::Log(const LogQuery& q) {
  // The day is the date part of the entry's time ("YYYY-MM-DDTHH:MM:SS").
  Result r = Exec(std::string(kLogColumns) +
                      "WHERE id > $1::bigint AND ($2::bigint = 0 OR id < $2::bigint) "
                      "AND ($3::text = '' OR terminal = $3::text) "
                      "AND ($4::text = '' OR substr(time, 1, 10) = $4::text) ORDER BY id " +
                      (q.newestFirst ? "DESC" : "ASC") + " LIMIT $5::integer",
                  {std::to_string(q.after), std::to_string(q.before), q.terminal, q.day,
                   std::to_string(q.limit)});
  std::vector<LogRow> out;
  for (int i = 0; i < r.Rows(); ++i) {
    LogRow row;
    row.id = r.Int(i, 0);
    row.terminal = r.Text(i, 1);
    row.generation = r.Int(i, 2);
    row.entry = r.Int(i, 3);
    row.storedAt = r.Text(i, 4);
    row.result = static_cast<int>(r.Int(i, 5));
    row.number = static_cast<int>(r.Int(i, 6));
    row.functionKey = static_cast<int>(r.Int(i, 7));
    row.logId = r.Text(i, 8);
    row.operation = static_cast<int>(r.Int(i, 9));
    row.operationResult1 = static_cast<int>(r.Int(i, 10));
    row.operationResult2 = static_cast<int>(r.Int(i, 11));
    row.timeInfo = r.Text(i, 12);
    row.time = r.Text(i, 13);
    row.fingerprintId = r.Text(i, 14);
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<LogRow> PgStorage::Entry(const std::string& terminal, std::int64_t generation,
                                       std::int64_t entry) {
  Result r = Exec(
      "SELECT id FROM log_entries WHERE terminal = $1 AND generation = $2::bigint AND "
      "entry = $3::bigint",
      {terminal, std::to_string(generation), std::to_string(entry)});
  if (r.Rows() == 0) return std::nullopt;
  auto rows = Log(terminal, r.Int(0, 0) - 1, 1);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::int64_t PgStorage::LogCount(const std::string& terminal) {
  return Exec("SELECT COUNT(*) FROM log_entries WHERE ($1::text = '' OR terminal = $1::text)",
              {terminal})
      .Int(0, 0);
}

void PgStorage::SaveState(const TerminalStateRow& row) {
  Tx t(*this);
  Fence(row.name);
  EnsureTerminal(row.name);
  Exec("UPDATE terminals SET state = $1, since = $2, reason = $3, firmware = $4 WHERE name = $5",
       {row.state, row.since, row.reason, row.firmware, row.name});
  t.Commit();
}

void PgStorage::SaveStates(const std::vector<TerminalStateRow>& rows) {
  if (rows.empty()) return;
  Tx t(*this);
  for (const TerminalStateRow& row : rows) {
    // The state of a terminal whose lease has gone to another instance (it was stopped here
    // while its last state waited to be written) is the other's to write.
    if (fenced_) {
      Result r = Exec(Stmt::Fence, {row.name});
      if (r.Rows() == 0 || r.Text(0, 0) != instance_) continue;
    }
    EnsureTerminal(row.name);
    Exec("UPDATE terminals SET state = $1, since = $2, reason = $3, firmware = $4 WHERE name = $5",
         {row.state, row.since, row.reason, row.firmware, row.name});
  }
  t.Commit();
}

void PgStorage::StoreEvents(const std::vector<EventRow>& rows, std::int64_t keepCount,
                            const std::string& keepSince) {
  if (rows.empty()) return;
  Tx t(*this, Tx::InPipeline{});
  Pipeline p(*this);
  p.Add("BEGIN");
  // A statement takes at most a chunk of them (an id given twice in one fails it).
  constexpr std::size_t kChunk = 1000;
  for (std::size_t from = 0; from < rows.size(); from += kChunk) {
    ArrayLiteral ids, terminals, times, names, data;
    for (std::size_t i = from; i < rows.size() && i < from + kChunk; ++i) {
      ids.Add(rows[i].id);
      terminals.Add(rows[i].terminal);
      times.Add(rows[i].time);
      names.Add(rows[i].name);
      data.Add(rows[i].data);
    }
    p.Add(Stmt::InsertEvents,
          {ids.Done(), terminals.Done(), times.Done(), names.Done(), data.Done()});
  }
  // The pruning looks at the whole table: at most once a second.
  const auto now = std::chrono::steady_clock::now();
  const bool byCount = keepCount > 0 && now - prunedByCount_ >= std::chrono::seconds(1);
  const bool byTime = !keepSince.empty() && now - prunedByTime_ >= std::chrono::seconds(1);
  if (byCount) p.Add(Stmt::PruneEventsByCount, {std::to_string(keepCount)});
  if (byTime) p.Add(Stmt::PruneEventsByTime, {keepSince});
  p.Add("COMMIT");
  p.Run();
  t.Committed();
  if (byCount) prunedByCount_ = now;
  if (byTime) prunedByTime_ = now;
}

std::vector<EventRow> PgStorage::Events(std::int64_t after, int limit) {
  Result r = Exec(
      "SELECT id, terminal, time, name, data FROM events WHERE id > $1::bigint ORDER BY id "
      "LIMIT $2::integer",
      {std::to_string(after), std::to_string(limit)});
  std::vector<EventRow> out;
  for (int i = 0; i < r.Rows(); ++i)
    out.push_back({r.Int(i, 0), r.Text(i, 1), r.Text(i, 2), r.Text(i, 3), r.Text(i, 4)});
  return out;
}

std::int64_t PgStorage::LastEventId() {
  return Exec("SELECT COALESCE(MAX(id), 0) FROM events").Int(0, 0);
}

bool PgStorage::Allowed(const std::string& fpid) {
  return Exec("SELECT 1 FROM allowed_ids WHERE fpid = $1", {fpid}).Rows() > 0;
}

void PgStorage::Allow(const std::string& fpid, bool allowed) {
  Exec(allowed ? "INSERT INTO allowed_ids (fpid) VALUES ($1) ON CONFLICT (fpid) DO NOTHING"
               : "DELETE FROM allowed_ids WHERE fpid = $1",
       {fpid});
}

void PgStorage::StoreDecision(const AccessDecision& d) {
  Exec(
      "INSERT INTO access_decisions (terminal, time, form, fpid, verdict, reason) "
      "VALUES ($1, $2, $3, $4, $5::integer, $6)",
      {d.terminal, d.time, d.form, d.fpid, std::to_string(d.verdict), d.reason});
}

std::vector<AccessDecision> PgStorage::Decisions(const std::string& terminal, int limit) {
  Result r = Exec(
      "SELECT terminal, time, form, fpid, verdict, reason FROM access_decisions "
      "WHERE ($1::text = '' OR terminal = $1::text) ORDER BY id DESC LIMIT $2::integer",
      {terminal, std::to_string(limit)});
  std::vector<AccessDecision> out;
  for (int i = 0; i < r.Rows(); ++i)
    out.push_back({r.Text(i, 0), r.Text(i, 1), r.Text(i, 2), r.Text(i, 3),
                   static_cast<int>(r.Int(i, 4)), r.Text(i, 5)});
  return out;
}

std::vector<TerminalStateRow> PgStorage::States() {
  Result r = Exec("SELECT name, state, since, reason, firmware FROM terminals ORDER BY name");
  std::vector<TerminalStateRow> out;
  for (int i = 0; i < r.Rows(); ++i)
    out.push_back({r.Text(i, 0), r.Text(i, 1), r.Text(i, 2), r.Text(i, 3), r.Text(i, 4)});
  return out;
}

LeaseRound PgStorage::Leases(const std::vector<std::string>& wanted, std::chrono::milliseconds ttl,
                             const std::string& address) {
  fenced_ = true;
  const std::string ms = std::to_string(ttl.count());
  const std::string names = TextArray(wanted);
  Tx t(*this);
  Exec(
      "INSERT INTO instances (id, address, seen) VALUES ($1, $2, now()) "
      "ON CONFLICT (id) DO UPDATE SET address = EXCLUDED.address, seen = EXCLUDED.seen",
      {instance_, address});
  Exec("DELETE FROM instances WHERE seen < now() - interval '1 day'");
  Exec("DELETE FROM leases WHERE owner = $1 AND NOT (terminal = ANY($2::text[]))",
       {instance_, names});
  // The expiry is the database's time when the transaction began plus the lease time: no
  // earlier than the moment this instance asked, which its own deadline counts from.
  Exec(
      "UPDATE leases SET expires = now() + $2::bigint * interval '1 millisecond', address = $3 "
      "WHERE owner = $1",
      {instance_, ms, address});
  LeaseRound round;
  round.instances = static_cast<int>(
      Exec("SELECT COUNT(*) FROM instances WHERE seen > now() - $1::bigint * interval "
           "'1 millisecond'",
           {ms})
          .Int(0, 0));
  round.instances = std::max(round.instances, 1);
  const auto total = static_cast<std::int64_t>(wanted.size());
  round.share = static_cast<int>((total + round.instances - 1) / round.instances);
  const std::int64_t held =
      Exec("SELECT COUNT(*) FROM leases WHERE owner = $1", {instance_}).Int(0, 0);
  if (held < round.share) {
    // Free ones, or those whose holder stopped renewing; in a random order, so that instances
    // taking at once mostly take different ones. One that another instance takes first (or
    // renews) stays its own: the conflict's condition is looked at again after its commit.
    Exec(
        "INSERT INTO leases (terminal, owner, address, expires) "
        "SELECT c.t, $1, $3, now() + $4::bigint * interval '1 millisecond' FROM ("
        "  SELECT w.t FROM unnest($2::text[]) AS w(t) LEFT JOIN leases l ON l.terminal = w.t "
        "  WHERE l.terminal IS NULL OR l.expires < now() ORDER BY random() LIMIT $5::bigint) c "
        "ON CONFLICT (terminal) DO UPDATE SET owner = EXCLUDED.owner, address = "
        "EXCLUDED.address, expires = EXCLUDED.expires WHERE leases.expires < now()",
        {instance_, names, address, ms, std::to_string(round.share - held)});
  }
  Result mine = Exec("SELECT terminal FROM leases WHERE owner = $1 ORDER BY terminal", {instance_});
  for (int i = 0; i < mine.Rows(); ++i) round.held.push_back(mine.Text(i, 0));
  t.Commit();
  return round;
}

void PgStorage::Release(const std::vector<std::string>& terminals) {
  if (terminals.empty()) return;
  Exec("DELETE FROM leases WHERE owner = $1 AND terminal = ANY($2::text[])",
       {instance_, TextArray(terminals)});
}

std::vector<LeaseRow> PgStorage::LeaseOwners() {
  Result r = Exec("SELECT terminal, owner, address FROM leases WHERE expires > now() ORDER BY 1");
  std::vector<LeaseRow> out;
  for (int i = 0; i < r.Rows(); ++i) out.push_back({r.Text(i, 0), r.Text(i, 1), r.Text(i, 2)});
  return out;
}

}  // namespace traxd
