// The PostgreSQL engine of traxd's storage, through libpq: the same tables and guarantees as
// the SQLite one (each write one transaction), shared by several traxd instances, which split
// the terminals between them by leases (see Storage::Leases). A connection that fails is made
// again by the next call; a call while the server cannot be reached throws StorageError.
//
// The statements of the log and the events are prepared on each connection once it is made,
// and a write's statements go to the server together (libpq's pipeline mode): a log batch is
// one round trip, two while leases are in use (the lease is looked at before anything else is
// sent).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tools/traxd/storage.h"

struct pg_conn;
struct pg_result;

namespace traxd {

// A connection string with its password masked ("postgresql://u:***@h/db", "password=***"),
// for messages.
std::string MaskedConnection(const std::string& uri);
// True for a PostgreSQL connection string (postgresql:// or postgres://).
bool IsPostgresUri(const std::string& text);

class PgStorage final : public Storage {
 public:
  // Connects, creates or migrates the schema to kSchemaVersion (one instance at a time) and
  // takes this instance's number. Throws StorageError, whose text never holds the password.
  explicit PgStorage(const std::string& uri);
  ~PgStorage() override;
  PgStorage(const PgStorage&) = delete;
  PgStorage& operator=(const PgStorage&) = delete;

  LogCursor Cursor(const std::string& terminal) override;
  LogCursor StoreBatch(const std::string& terminal, std::int64_t generation,
                       const std::vector<LogRow>& rows) override;
  void SetPhase(const std::string& terminal, DeletePhase phase, std::int64_t count) override;
  LogCursor NewGeneration(const std::string& terminal) override;
  std::vector<LogRow> Log(const LogQuery& q) override;
  using Storage::Log;
  std::optional<LogRow> Entry(const std::string& terminal, std::int64_t generation,
                              std::int64_t entry) override;
  std::int64_t LogCount(const std::string& terminal) override;
  void SaveState(const TerminalStateRow& row) override;
  void SaveStates(const std::vector<TerminalStateRow>& rows) override;
  void StoreEvents(const std::vector<EventRow>& rows, std::int64_t keepCount,
                   const std::string& keepSince) override;
  std::vector<EventRow> Events(std::int64_t after, int limit) override;
  std::int64_t LastEventId() override;
  bool Allowed(const std::string& fpid) override;
  void Allow(const std::string& fpid, bool allowed) override;
  void StoreDecision(const AccessDecision& d) override;
  std::vector<AccessDecision> Decisions(const std::string& terminal, int limit) override;
  std::vector<TerminalStateRow> States() override;
  int SchemaVersion() override;

  bool Shared() const override { return true; }
  std::int64_t EventIdStride() const override { return kStride; }
  std::int64_t EventIdOffset() const override { return number_ % kStride; }
  LeaseRound Leases(const std::vector<std::string>& wanted, std::chrono::milliseconds ttl,
                    const std::string& address) override;
  void Release(const std::vector<std::string>& terminals) override;
  std::vector<LeaseRow> LeaseOwners() override;

  const std::string& instance() const { return instance_; }

 private:
  static constexpr std::int64_t kStride = std::int64_t{1} << 20;
  class Result;
  class Tx;
  class Pipeline;
  // The statements prepared on every connection (kPrepared in pg_storage.cpp, in this order).
  enum class Stmt {
    Fence,
    EnsureTerminal,
    ReadCursor,
    LogOrderLock,
    InsertLog,
    MoveCursor,
    InsertEvents,
    PruneEventsByCount,
    PruneEventsByTime,
  };
  pg_conn* Conn();
  // Prepares every Stmt on the connection just made.
  void Prepare(pg_conn* c);
  Result Exec(const std::string& sql, const std::vector<std::string>& params = {});
  Result Exec(Stmt stmt, const std::vector<std::string>& params);
  // The failed result (cleared) as a StorageError, marked unreachable when the same may succeed
  // later.
  StorageError Failure(pg_conn* c, pg_result* r) const;
  void Migrate();
  void EnsureTerminal(const std::string& terminal);
  // Inside a transaction: throws when leases are in use and another instance holds (or no one
  // holds) the terminal's; the row stays locked until the end, so that no lease changes hands
  // under the write.
  void Fence(const std::string& terminal);
  // Throws unless the result of Stmt::Fence names this instance.
  void CheckFence(const Result& lease, const std::string& terminal) const;
  static LogCursor CursorOf(const Result& r);
  LogCursor ReadCursor(const std::string& terminal);
  // The text with the connection's password, wherever it stands, masked.
  std::string Scrub(std::string text) const;

  std::string uri_;
  std::string masked_;
  std::string password_;
  bool inTx_ = false;
  std::chrono::steady_clock::time_point failedAt_{};
  std::string failedWhy_;
  pg_conn* conn_ = nullptr;
  bool migrated_ = false;  // the schema is there: a new connection prepares the statements
  std::string instance_;
  std::int64_t number_ = 0;
  bool fenced_ = false;  // leases are in use: writes need them
  std::chrono::steady_clock::time_point prunedByCount_{}, prunedByTime_{};
};

}  // namespace traxd
