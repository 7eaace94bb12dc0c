// traxd's storage engines, configuration and helpers on their own: what "exactly once" rests on
// (the key of an entry and the cursor committed with it, the deletion's phases), kept across a
// reopening, on SQLite and on a PostgreSQL server of the test's own; the schema's versions;
// the leases by which instances sharing PostgreSQL split the terminals.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "tests/traxd/pg_cluster.h"
#include "tests/traxd/traxd_harness.h"
#include "tools/traxd/config.h"
#include "tools/traxd/events.h"
#include "tools/traxd/http.h"
#include "tools/traxd/pg_storage.h"
#include "tools/traxd/service.h"
#include "tools/traxd/sqlite_storage.h"
#include "tools/traxd/terminal.h"

namespace {

using namespace traxd;

// One PostgreSQL server for the cases of this process, a new database for each case.
traxd_test::PgCluster& Cluster() {
  static traxd_test::PgCluster cluster;
  return cluster;
}

std::vector<LogRow> Rows(std::int64_t from, std::int64_t to) {
  std::vector<LogRow> rows;
  for (std::int64_t e = from; e < to; ++e) {
    LogRow r;
    r.entry = e;
    r.logId = std::to_string(e);
    r.storedAt = "now";
    rows.push_back(r);
  }
  return rows;
}

// The same cases on each engine: a SQLite file, and a PostgreSQL database.
class StorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char name[] = "/tmp/traxd_storage_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    if (GetParam() == "postgresql") {
      ASSERT_TRUE(Cluster().up()) << Cluster().error();
      uri_ = Cluster().NewDatabase();
      ASSERT_FALSE(uri_.empty()) << Cluster().error();
    }
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path() const { return dir_ + "/t.db"; }
  // The engine on the test's database, opened anew (the one before closed first).
  std::unique_ptr<Storage> Open() {
    if (GetParam() == "postgresql") return std::make_unique<PgStorage>(uri_);
    return std::make_unique<SqliteStorage>(Path());
  }

  std::string dir_;
  std::string uri_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StorageTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

TEST_P(StorageTest, ABatchAndItsCursorAreStoredOnceAndSurviveAReopening) {
  {
    auto s = Open();
    EXPECT_EQ(s->Cursor("a").next, 0);
    LogCursor c = s->StoreBatch("a", 0, Rows(0, 5));
    EXPECT_EQ(c.next, 5);
    // The same entries again (a batch whose commit was not seen): nothing is stored twice, and
    // the cursor never goes back.
    c = s->StoreBatch("a", 0, Rows(3, 8));
    EXPECT_EQ(c.next, 8);
    c = s->StoreBatch("a", 0, Rows(0, 2));
    EXPECT_EQ(c.next, 8);
    EXPECT_EQ(s->LogCount("a"), 8);
    s->StoreBatch("b", 0, Rows(0, 3));
  }
  auto s = Open();
  EXPECT_EQ(s->Cursor("a").next, 8);
  EXPECT_EQ(s->LogCount("a"), 8);
  EXPECT_EQ(s->LogCount(""), 11);
  // Paged by the store's own order, one terminal or all.
  auto page = s->Log("a", 0, 3);
  ASSERT_EQ(page.size(), 3u);
  auto next = s->Log("a", page.back().id, 100);
  EXPECT_EQ(next.size(), 5u);
  EXPECT_EQ(next.front().entry, 3);
  EXPECT_EQ(s->Log("", 0, 100).size(), 11u);
  auto entry = s->Entry("a", 0, 4);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->logId, "4");
  EXPECT_FALSE(s->Entry("a", 0, 8));
  EXPECT_EQ(s->SchemaVersion(), kSchemaVersion);

  // Texts with what an array's or a row's syntax gives a meaning to come back as they were; one
  // with a NUL character (which a PostgreSQL text cannot hold) does not fail its batch.
  auto odd = Rows(8, 11);
  odd[0].fingerprintId = "a,\"b\" \\ {c} (d)";
  odd[0].timeInfo = "NULL";
  odd[1].time = "";
  odd[1].storedAt = "\"";
  odd[2].fingerprintId = std::string("ab\0cd", 5);
  EXPECT_EQ(s->StoreBatch("a", 0, odd).next, 11);
  for (const LogRow& r : odd) {
    auto back = s->Entry("a", 0, r.entry);
    ASSERT_TRUE(back) << r.entry;
    if (r.entry == 10) {
      EXPECT_EQ(back->fingerprintId.substr(0, 2), "ab");
      continue;
    }
    EXPECT_EQ(back->fingerprintId, r.fingerprintId);
    EXPECT_EQ(back->timeInfo, r.timeInfo);
    EXPECT_EQ(back->time, r.time);
    EXPECT_EQ(back->storedAt, r.storedAt);
  }
}

// The log as the page asks for it: between two ids, of one day of the entries' own time, newest
// first.
TEST_P(StorageTest, TheLogIsReadByDayBetweenIdsAndNewestFirst) {
  auto s = Open();
  auto rows = Rows(0, 6);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i].time = (i < 3 ? "2026-12-21T08:0" : "2026-12-22T08:0") + std::to_string(i) + ":00";
  s->StoreBatch("a", 0, rows);
  s->StoreBatch("b", 0, Rows(0, 2));  // no time
  auto entries = [&](LogQuery q) {
    std::vector<std::int64_t> out;
    for (const LogRow& r : s->Log(q)) out.push_back(r.entry);
    return out;
  };
  using V = std::vector<std::int64_t>;
  const std::int64_t third = s->Log("a", 0, 3).back().id;  // entry 2's id
  struct Case {
    const char* what;
    LogQuery q;
    V entries;
  } cases[] = {
      {"one day", {"a", 0, 0, "2026-12-22", false, 100}, {3, 4, 5}},
      {"one day, newest first", {"a", 0, 0, "2026-12-21", true, 100}, {2, 1, 0}},
      {"newest first, at most two", {"a", 0, 0, "", true, 2}, {5, 4}},
      {"before an id", {"a", 0, third, "", true, 100}, {1, 0}},
      {"after an id", {"a", third, 0, "", false, 100}, {3, 4, 5}},
      {"a day without entries", {"", 0, 0, "2026-12-23", false, 100}, {}},
      {"a terminal's entries without a time", {"b", 0, 0, "", false, 100}, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(entries(c.q), c.entries) << c.what;
}

TEST_P(StorageTest, TheDeletionPhasesAndANewGenerationAreCommitted) {
  {
    auto s = Open();
    s->StoreBatch("a", 0, Rows(0, 4));
    s->SetPhase("a", DeletePhase::Deleting, 4);
  }
  {
    auto s = Open();
    LogCursor c = s->Cursor("a");
    EXPECT_EQ(c.phase, DeletePhase::Deleting);
    EXPECT_EQ(c.phaseCount, 4);
    c = s->NewGeneration("a");
    EXPECT_EQ(c.generation, 1);
    EXPECT_EQ(c.next, 0);
    EXPECT_EQ(c.phase, DeletePhase::Unlocking);
    // The new generation's entry 0 is another entry than the old one's.
    c = s->StoreBatch("a", 1, Rows(0, 2));
    EXPECT_EQ(c.next, 2);
    // A batch of the old generation no longer moves the cursor.
    c = s->StoreBatch("a", 0, Rows(4, 6));
    EXPECT_EQ(c.next, 2);
    s->SetPhase("a", DeletePhase::None, 0);
  }
  auto s = Open();
  EXPECT_EQ(s->Cursor("a").phase, DeletePhase::None);
  EXPECT_EQ(s->LogCount("a"), 8);
}

TEST_P(StorageTest, EventsAreKeptUpToTheirCountAndAllowedIdsDecisionsAndStatesStored) {
  auto s = Open();
  std::vector<EventRow> rows;
  for (int i = 1; i <= 10; ++i) rows.push_back({i, "a", "2025-06-01T00:00:00.000Z", "OnKey", "{}"});
  rows.back().data = R"({"text":"a \"b\", \\ {c}","n":null})";
  s->StoreEvents(rows, 4, "");
  EXPECT_EQ(s->LastEventId(), 10);
  auto kept = s->Events(0, 100);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.front().id, 7);
  EXPECT_EQ(kept.back().data, rows.back().data);
  // ... and by their time.
  s->StoreEvents({{11, "a", "2026-01-02T00:00:00.000Z", "OnKey", "{}"},
                  {12, "a", "2026-01-03T00:00:00.000Z", "OnKey", "{}"}},
                 0, "2026-01-02T12:00:00.000Z");
  kept = s->Events(0, 100);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front().id, 12);

  EXPECT_FALSE(s->Allowed("1234"));
  s->Allow("1234", true);
  s->Allow("1234", true);
  EXPECT_TRUE(s->Allowed("1234"));
  s->Allow("1234", false);
  EXPECT_FALSE(s->Allowed("1234"));
  s->StoreDecision({"a", "t", "IdentificationRequest", "1234", 0, "not in the allowed ids"});
  s->StoreDecision({"a", "u", "IdentificationRequestV2", "5678", 1, "in the allowed ids"});
  auto d = s->Decisions("a", 10);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].reason, "in the allowed ids");  // the newest first
  EXPECT_EQ(d[1].reason, "not in the allowed ids");
  EXPECT_TRUE(s->Decisions("b", 10).empty());

  s->SaveState({"b", "online", "2026-01-01T00:00:00.000Z", "", "1.2"});
  s->SaveState({"a", "offline", "2026-01-01T00:00:01.000Z", "open failed", ""});
  auto states = s->States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].name, "a");
  EXPECT_EQ(states[0].reason, "open failed");
  EXPECT_EQ(states[1].firmware, "1.2");
}

TEST_P(StorageTest, ADatabaseOfANewerSchemaIsRefused) {
  Open()->StoreBatch("a", 0, Rows(0, 1));
  const std::string newer =
      "UPDATE schema_version SET version = " + std::to_string(kSchemaVersion + 1);
  if (GetParam() == "postgresql") {
    Cluster().Query(uri_, newer);
  } else {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  try {
    Open();
    ADD_FAILURE() << "opened";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("newer than this traxd's"), std::string::npos) << e.what();
  }
}

TEST(SqliteStorage, TheFileIsHeldByOneProcessAtATime) {
  traxd_test::TempDir dir;
  auto first = std::make_unique<SqliteStorage>(dir / "t.db");
  first->StoreBatch("a", 0, Rows(0, 1));
  EXPECT_THROW(SqliteStorage(dir / "t.db", 50), StorageError);
  first.reset();
  SqliteStorage again(dir / "t.db", 50);
  EXPECT_EQ(again.LogCount("a"), 1);
}

TEST(SqliteStorage, AFileOfTheFirstSchemaIsMigratedWithItsRows) {
  // The tables as the first traxd made them, without a version, and an entry.
  traxd_test::TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "t.db").c_str(), &db), SQLITE_OK);
  const char* first = R"(
CREATE TABLE terminals (name TEXT PRIMARY KEY, state TEXT NOT NULL DEFAULT 'offline',
  since TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '',
  firmware TEXT NOT NULL DEFAULT '', generation INTEGER NOT NULL DEFAULT 0,
  next_entry INTEGER NOT NULL DEFAULT 0, phase TEXT NOT NULL DEFAULT 'none',
  phase_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE log_entries (id INTEGER PRIMARY KEY AUTOINCREMENT, terminal TEXT NOT NULL,
  generation INTEGER NOT NULL, entry INTEGER NOT NULL, stored_at TEXT NOT NULL,
  result INTEGER NOT NULL, number INTEGER NOT NULL, function_key INTEGER NOT NULL,
  log_id TEXT NOT NULL, operation INTEGER NOT NULL, operation_result1 INTEGER NOT NULL,
  operation_result2 INTEGER NOT NULL, time_info TEXT NOT NULL, time TEXT NOT NULL,
  fingerprint_id TEXT NOT NULL, UNIQUE (terminal, generation, entry));
CREATE TABLE events (id INTEGER PRIMARY KEY, terminal TEXT NOT NULL, time TEXT NOT NULL,
  name TEXT NOT NULL, data TEXT NOT NULL);
CREATE TABLE access_decisions (id INTEGER PRIMARY KEY AUTOINCREMENT, terminal TEXT NOT NULL,
  time TEXT NOT NULL, form TEXT NOT NULL, fpid TEXT NOT NULL, verdict INTEGER NOT NULL,
  reason TEXT NOT NULL);
CREATE TABLE allowed_ids (fpid TEXT PRIMARY KEY);
INSERT INTO terminals (name, generation, next_entry) VALUES ('a', 2, 1);
INSERT INTO log_entries (terminal, generation, entry, stored_at, result, number, function_key,
  log_id, operation, operation_result1, operation_result2, time_info, time, fingerprint_id)
  VALUES ('a', 2, 0, 'then', 0, 7, 0, '00000007', 0, 0, 0, '', '', '');
)";
  ASSERT_EQ(sqlite3_exec(db, first, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  {
    SqliteStorage s(dir / "t.db");
    EXPECT_EQ(s.SchemaVersion(), kSchemaVersion);
    EXPECT_EQ(s.Cursor("a").generation, 2);
    EXPECT_EQ(s.Cursor("a").next, 1);
    EXPECT_EQ(s.LogCount("a"), 1);
    EXPECT_EQ(s.StoreBatch("a", 2, Rows(1, 3)).next, 3);
  }
  // Migrated once: opened again, as it is.
  SqliteStorage s(dir / "t.db");
  EXPECT_EQ(s.SchemaVersion(), kSchemaVersion);
  EXPECT_EQ(s.LogCount("a"), 3);
}

TEST(PgStorage, TheConnectionsPasswordIsNeverInAMessage) {
  struct Case {
    const char* uri;
    const char* masked;
  } cases[] = {
      {"postgresql://u:s3cret@h:5432/db", "postgresql://u:***@h:5432/db"},
      {"postgresql://u:s3:cr@t@h/db?sslmode=off", "postgresql://u:***@h/db?sslmode=off"},
      {"postgres://h/db?user=u&password=s3cret&sslmode=off",
       "postgres://h/db?user=u&password=***&sslmode=off"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      {"host=h password=s3cret user=u", "host=h password=*** user=u"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskedConnection(c.uri), c.masked) << c.uri;

  ASSERT_TRUE(Cluster().up()) << Cluster().error();
  // A wrong password, and a server that is not there: refused, the password nowhere.
  const std::string wrong =
      "postgresql://postgres:Wr0ngPassw0rd@127.0.0.1:" + std::to_string(Cluster().port()) +
      "/postgres";
  const std::string away = "postgresql://postgres:Wr0ngPassw0rd@127.0.0.1:1/postgres";
  for (const std::string& uri : {wrong, away}) {
    try {
      PgStorage s(uri);
      ADD_FAILURE() << "connected";
    } catch (const StorageError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find("Wr0ngPassw0rd"), std::string::npos) << what;
      EXPECT_NE(what.find("postgres:***@127.0.0.1"), std::string::npos) << what;
      EXPECT_TRUE(e.unreachable()) << what;
    }
  }
}

TEST(PgStorage, LeasesSplitTheTerminalsAndFenceTheWritesOfOthers) {
  ASSERT_TRUE(Cluster().up()) << Cluster().error();
  const std::string uri = Cluster().NewDatabase();
  ASSERT_FALSE(uri.empty()) << Cluster().error();
  PgStorage a(uri), b(uri), c(uri);
  EXPECT_NE(a.EventIdOffset(), b.EventIdOffset());
  const std::vector<std::string> wanted{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
  const auto hour = std::chrono::milliseconds(3600000);
  // Registered first, then each takes its fair share of 8 between 3 (3, then what is left).
  for (PgStorage* s : {&a, &b, &c}) s->Leases({}, hour, "x");
  auto ra = a.Leases(wanted, hour, "127.0.0.1:1");
  auto rb = b.Leases(wanted, hour, "127.0.0.1:2");
  auto rc = c.Leases(wanted, hour, "127.0.0.1:3");
  EXPECT_EQ(ra.instances, 3);
  EXPECT_EQ(ra.share, 3);
  EXPECT_EQ(ra.held.size(), 3u);
  EXPECT_EQ(rb.held.size(), 3u);
  EXPECT_EQ(rc.held.size(), 2u);
  std::set<std::string> all;
  for (auto* r : {&ra, &rb, &rc}) all.insert(r->held.begin(), r->held.end());
  EXPECT_EQ(all.size(), wanted.size());
  // Renewed, each keeps its own.
  EXPECT_EQ(a.Leases(wanted, hour, "127.0.0.1:1").held, ra.held);
  EXPECT_EQ(a.LeaseOwners().size(), wanted.size());

  // A write needs the terminal's lease.
  const std::string mine = ra.held.front(), theirs = rb.held.front();
  EXPECT_EQ(a.StoreBatch(mine, 0, Rows(0, 2)).next, 2);
  EXPECT_THROW(a.StoreBatch(theirs, 0, Rows(0, 2)), StorageError);
  EXPECT_THROW(a.SetPhase(theirs, DeletePhase::Deleting, 2), StorageError);
  EXPECT_THROW(a.NewGeneration(theirs), StorageError);
  EXPECT_EQ(b.Cursor(theirs).next, 0);

  // b stops renewing (its leases run out 1 ms after this renewal): the others take them over,
  // and b can no longer write. An instance counts as live while it was seen within the lease
  // time: with one of 20 ms, a is alone and its share all of them.
  b.Leases(wanted, std::chrono::milliseconds(1), "127.0.0.1:2");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto after = a.Leases(wanted, std::chrono::milliseconds(20), "127.0.0.1:1");
  EXPECT_EQ(after.instances, 1);
  EXPECT_GT(after.held.size(), ra.held.size());
  auto afterC = c.Leases(wanted, hour, "127.0.0.1:3");
  EXPECT_EQ(after.held.size() + afterC.held.size(), wanted.size());
  EXPECT_THROW(b.StoreBatch(rb.held.front(), 0, Rows(0, 1)), StorageError);
  // Given up, a lease is free for the next.
  a.Release({mine});
  EXPECT_THROW(a.StoreBatch(mine, 0, Rows(2, 3)), StorageError);
}

// The statements are prepared on each connection: after the server restarts, the next write
// finds the old connection gone, and the one after it makes another and prepares them there
// again (every write through a prepared statement would fail otherwise). A batch the server
// refuses stores nothing and leaves the connection usable.
TEST(PgStorage, AfterARefusedBatchAndAServerRestartTheStoreGoesOn) {
  ASSERT_TRUE(Cluster().up()) << Cluster().error();
  const std::string uri = Cluster().NewDatabase();
  ASSERT_FALSE(uri.empty()) << Cluster().error();
  PgStorage s(uri);
  const auto hour = std::chrono::milliseconds(3600000);
  s.Leases({}, hour, "x");
  ASSERT_EQ(s.Leases({"a"}, hour, "x").held, std::vector<std::string>{"a"});
  EXPECT_EQ(s.StoreBatch("a", 0, Rows(0, 100)).next, 100);

  auto refused = Rows(100, 200);
  refused[50].fingerprintId = "\xff\xfe";  // not UTF-8
  try {
    s.StoreBatch("a", 0, refused);
    ADD_FAILURE() << "stored";
  } catch (const StorageError& e) {
    EXPECT_FALSE(e.unreachable()) << e.what();
  }
  EXPECT_EQ(s.Cursor("a").next, 100);
  EXPECT_EQ(s.LogCount("a"), 100);

  Cluster().Stop();
  ASSERT_TRUE(Cluster().Start()) << Cluster().error();
  // Each write at most once more than the first, which may find the connection gone.
  auto once = [](const char* what, auto write) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        write();
        return;
      } catch (const StorageError& e) {
        if (!e.unreachable() || attempt == 1) ADD_FAILURE() << what << ": " << e.what();
        if (!e.unreachable()) return;
      }
    }
  };
  once("a batch", [&] { EXPECT_EQ(s.StoreBatch("a", 0, Rows(100, 200)).next, 200); });
  once("events", [&] { s.StoreEvents({{1, "a", "t", "OnKey", "{}"}}, 10, ""); });
  once("a phase", [&] { s.SetPhase("a", DeletePhase::Locking, 0); });
  EXPECT_EQ(s.Cursor("a").next, 200);
  EXPECT_EQ(s.Cursor("a").phase, DeletePhase::Locking);
  EXPECT_EQ(s.LogCount("a"), 200);
  EXPECT_EQ(s.Events(0, 10).size(), 1u);
  // Still fenced on the new connection.
  EXPECT_THROW(s.StoreBatch("b", 0, Rows(0, 1)), StorageError);
}

TEST(TraxdConfig, BadTerminalsAreRefusedWithTheReason) {
  struct Case {
    const char* json;
    const char* why;
  } cases[] = {
      {R"({"name": "a b", "link": "tcp://127.0.0.1:1"})", "\"name\""},
      {R"({"name": "a", "link": "tcp://127.0.0.1"})", "\"link\""},
      {R"({"name": "a", "link": "tcp://127.0.0.1:70000"})", "\"link\""},
      {R"({"name": "a", "link": "ftp://x:1"})", "\"link\""},
      {R"({"name": "a", "link": "tcp://127.0.0.1:1", "model": "Nothing"})", "unknown \"model\""},
      {R"({"name": "a", "link": "tcp://127.0.0.1:1", "model": "ORVANT", "variant": 1})",
       "takes no variant"},
      {R"({"name": "a", "link": "tcp://127.0.0.1:1", "model": "Lintaro"})", "needs a \"variant\""},
      {R"({"name": "a", "link": "tcp://127.0.0.1:1", "retries": "3"})", "\"retries\""},
      {R"({"name": "a", "link": "tcp://127.0.0.1:1", "access": {"mode": "webhook",
          "url": "http://10.0.0.1:80/v"}})",
       "127.0.0.1"},
      {R"({"name": "a", "link": "tcp://127.0.0.1:1", "access": {"fallback": "maybe"}})",
       "\"fallback\""},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ReadTerminal(Json::parse(c.json), why)) << c.json;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.json << " -> " << why;
  }
  std::string why;
  auto t = ReadTerminal(Json::parse(R"({"name": "door-1.a_b", "link": "udp://127.0.0.1:5500",
      "localPort": 0, "access": {"mode": "webhook", "url": "http://127.0.0.1:9/v", "fallback":
      "allow"}})"),
                        why);
  ASSERT_TRUE(t) << why;
  EXPECT_EQ(t->kind, TerminalConfig::Kind::Udp);
  EXPECT_EQ(t->access.webhookPort, 9);
  EXPECT_EQ(t->access.webhookPath, "/v");
  EXPECT_TRUE(t->access.fallbackAllow);

  EXPECT_FALSE(ReadConfig(R"({"terminals": [{"name": "a", "link": "tcp://127.0.0.1:1"},
      {"name": "a", "link": "tcp://127.0.0.1:2"}]})",
                          why));
  EXPECT_NE(why.find("two terminals"), std::string::npos);
  EXPECT_FALSE(ReadConfig(std::string(40, '[') + std::string(40, ']'), why));
}

TEST(TraxdConfig, ATcpTerminalsKeepAliveFitsItsDeadPeerTime) {
  struct Case {
    int deadPeer, idle, interval, probes;
  } cases[] = {
      {30, 15, 5, 3},
      {31, 15, 5, 3},
      {7, 3, 1, 3},
      {5, 2, 1, 3},
      {3, 1, 1, 2},
      {2, 1, 1, 1},
      {1, 1, 1, 1},                // the shortest that whole seconds can keep
      {1000000, 32767, 10922, 3},  // the longest idle time the system takes
  };
  for (const Case& c : cases) {
    std::string why;
    auto t = ReadTerminal(
        Json{{"name", "a"}, {"link", "tcp://127.0.0.1:4001"}, {"deadPeerSeconds", c.deadPeer}},
        why);
    ASSERT_TRUE(t) << why;
    const trax::TcpKeepAlive k = KeepAliveFor(*t);
    EXPECT_TRUE(k.enabled);
    EXPECT_EQ(k.idleSeconds, c.idle) << c.deadPeer;
    EXPECT_EQ(k.intervalSeconds, c.interval) << c.deadPeer;
    EXPECT_EQ(k.probes, c.probes) << c.deadPeer;
    EXPECT_LE(k.DeadAfterSeconds(), std::max(c.deadPeer, 2)) << c.deadPeer;
    EXPECT_EQ(trax::platform::CheckTcpKeepAlive(k), "") << c.deadPeer;
  }
}

TEST(TraxdHelpers, TheBackoffDoublesTo60SecondsWithJitter) {
  std::mt19937 rng(7);
  std::vector<long long> steps;
  std::chrono::milliseconds step = kFirstBackoff;
  std::set<long long> delays;
  for (int i = 0; i < 10; ++i) {
    steps.push_back(step.count());
    for (int k = 0; k < 20; ++k) {
      const auto d = BackoffDelay(step, rng);
      EXPECT_GE(d, step / 2);
      EXPECT_LE(d, step);
      delays.insert(d.count());
    }
    step = NextBackoff(step);
  }
  EXPECT_EQ(steps, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000,
                                           60000, 60000}));
  // Spread, so that a fleet that dropped at once does not come back at once.
  EXPECT_GT(delays.size(), 150u);
}

TEST(TraxdHelpers, TimesAreWrittenAsUtcWithMilliseconds) {
  using std::chrono::milliseconds;
  struct Case {
    long long ms;  // since 1970
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1767225600007, "2026-01-01T00:00:00.007Z"},
      {1798761599999, "2026-12-31T23:59:59.999Z"},
      {951782400050, "2000-02-29T00:00:00.050Z"},
      {4102444799990, "2099-12-31T23:59:59.990Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TimeText(std::chrono::system_clock::time_point(milliseconds(c.ms))), c.text) << c.ms;
}

TEST(TraxdHelpers, SecretsCompareWholeAndTheHubResumes) {
  EXPECT_TRUE(SameSecret("abcdef", "abcdef"));
  EXPECT_FALSE(SameSecret("abcdef", "abcdeg"));
  EXPECT_FALSE(SameSecret("abcdef", "abcde"));
  EXPECT_FALSE(SameSecret("", "a"));

  EventHub hub(3);
  hub.StartAfter(10);
  for (int i = 0; i < 5; ++i) hub.Add({0, "a", "t", "OnKey", "{}"});
  EXPECT_EQ(hub.Last(), 15);
  std::vector<EventRow> out;
  EXPECT_TRUE(hub.Since(12, out, 10));  // 13, 14, 15 are held
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.front().id, 13);
  out.clear();
  EXPECT_FALSE(hub.Since(11, out, 10));  // 12 is gone: from the storage
  EXPECT_TRUE(hub.Since(15, out, 10));
  EXPECT_TRUE(out.empty());

  // An instance's ids among several: above those stored, a stride apart, its offset modulo it.
  EventHub strided(3);
  strided.StartAfter(1234, 100, 7);
  for (int i = 0; i < 4; ++i) strided.Add({0, "a", "t", "OnKey", "{}"});
  EXPECT_EQ(strided.Last(), 1607);
  out.clear();
  EXPECT_TRUE(strided.Since(1450, out, 10));  // another instance's id: 1507 and 1607
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front().id, 1507);
  EXPECT_FALSE(strided.Since(1306, out, 10));  // 1307 is gone
}

}  // namespace
