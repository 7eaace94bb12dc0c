// The SQLite engine of traxd's storage: one database file in WAL mode, every write one
// transaction committed with a full sync, so that nothing committed is lost when the process or
// the machine stops.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "tools/traxd/storage.h"

namespace traxd {

class SqliteStorage final : public Storage {
 public:
  // Opens (creating it when missing) the database file, creates or migrates its tables to
  // kSchemaVersion (a file of the first schema, without a version table, is version 1), and
  // holds it for this
  // process alone: a second traxd on the same file would read the same terminals' logs.
  // Throws StorageError (also when another process holds the file after waitMs).
  explicit SqliteStorage(const std::string& path, int waitMs = 5000);
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  LogCursor Cursor(const std::string& terminal) override;
  LogCursor StoreBatch(const std::string& terminal, std::int64_t generation,
                       const std::vector<LogRow>& rows) override;
  void SetPhase(const std::string& terminal, DeletePhase phase, std::int64_t count) override;
  LogCursor NewGeneration(const std::string& terminal) override;
  using Storage::Log;
  std::vector<LogRow> Log(const LogQuery& q) override;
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

 private:
  void Migrate();
  class Statement;
  void Exec(const char* sql);
  void EnsureTerminal(const std::string& terminal);
  LogCursor ReadCursor(const std::string& terminal);
  static LogRow ReadRow(const Statement& s);

  sqlite3* db_ = nullptr;
};

}  // namespace traxd
