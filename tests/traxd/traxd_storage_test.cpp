// traxd's storage engine, configuration and helpers on their own: what "exactly once" rests on
// (the key of an entry and the cursor committed with it, the deletion's phases), kept across a
// reopening of the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "tools/traxd/config.h"
#include "tools/traxd/events.h"
#include "tools/traxd/http.h"
#include "tools/traxd/sqlite_storage.h"
#include "tools/traxd/terminal.h"

namespace {

using namespace traxd;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/traxd_storage_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path() const { return dir_ + "/t.db"; }

  static std::vector<LogRow> Rows(std::int64_t from, std::int64_t to) {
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

  std::string dir_;
};

TEST_F(StorageTest, ABatchAndItsCursorAreStoredOnceAndSurviveAReopening) {
  {
    SqliteStorage s(Path());
    EXPECT_EQ(s.Cursor("a").next, 0);
    LogCursor c = s.StoreBatch("a", 0, Rows(0, 5));
    EXPECT_EQ(c.next, 5);
    // The same entries again (a batch whose commit was not seen): nothing is stored twice, and
    // the cursor never goes back.
    c = s.StoreBatch("a", 0, Rows(3, 8));
    EXPECT_EQ(c.next, 8);
    c = s.StoreBatch("a", 0, Rows(0, 2));
    EXPECT_EQ(c.next, 8);
    EXPECT_EQ(s.LogCount("a"), 8);
    s.StoreBatch("b", 0, Rows(0, 3));
  }
  SqliteStorage s(Path());
  EXPECT_EQ(s.Cursor("a").next, 8);
  EXPECT_EQ(s.LogCount("a"), 8);
  EXPECT_EQ(s.LogCount(""), 11);
  // Paged by the store's own order, one terminal or all.
  auto page = s.Log("a", 0, 3);
  ASSERT_EQ(page.size(), 3u);
  auto next = s.Log("a", page.back().id, 100);
  EXPECT_EQ(next.size(), 5u);
  EXPECT_EQ(next.front().entry, 3);
  EXPECT_EQ(s.Log("", 0, 100).size(), 11u);
}

TEST_F(StorageTest, TheFileIsHeldByOneProcessAtATime) {
  auto first = std::make_unique<SqliteStorage>(Path());
  first->StoreBatch("a", 0, Rows(0, 1));
  EXPECT_THROW(SqliteStorage(Path(), 50), StorageError);
  first.reset();
  SqliteStorage again(Path(), 50);
  EXPECT_EQ(again.LogCount("a"), 1);
}

TEST_F(StorageTest, TheDeletionPhasesAndANewGenerationAreCommitted) {
  {
    SqliteStorage s(Path());
    s.StoreBatch("a", 0, Rows(0, 4));
    s.SetPhase("a", DeletePhase::Deleting, 4);
  }
  {
    SqliteStorage s(Path());
    LogCursor c = s.Cursor("a");
    EXPECT_EQ(c.phase, DeletePhase::Deleting);
    EXPECT_EQ(c.phaseCount, 4);
    c = s.NewGeneration("a");
    EXPECT_EQ(c.generation, 1);
    EXPECT_EQ(c.next, 0);
    EXPECT_EQ(c.phase, DeletePhase::Unlocking);
    // The new generation's entry 0 is another entry than the old one's.
    c = s.StoreBatch("a", 1, Rows(0, 2));
    EXPECT_EQ(c.next, 2);
    // A batch of the old generation no longer moves the cursor.
    c = s.StoreBatch("a", 0, Rows(4, 6));
    EXPECT_EQ(c.next, 2);
    s.SetPhase("a", DeletePhase::None, 0);
  }
  SqliteStorage s(Path());
  EXPECT_EQ(s.Cursor("a").phase, DeletePhase::None);
  EXPECT_EQ(s.LogCount("a"), 8);
}

TEST_F(StorageTest, EventsAreKeptUpToTheirCountAndAllowedIdsAndDecisionsStored) {
  SqliteStorage s(Path());
  std::vector<EventRow> rows;
  for (int i = 1; i <= 10; ++i) rows.push_back({i, "a", "2025-06-01T00:00:00.000Z", "OnKey", "{}"});
  s.StoreEvents(rows, 4, "");
  EXPECT_EQ(s.LastEventId(), 10);
  auto kept = s.Events(0, 100);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.front().id, 7);
  // ... and by their time.
  s.StoreEvents({{11, "a", "2026-01-02T00:00:00.000Z", "OnKey", "{}"},
                 {12, "a", "2026-01-03T00:00:00.000Z", "OnKey", "{}"}},
                0, "2026-01-02T12:00:00.000Z");
  kept = s.Events(0, 100);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front().id, 12);

  EXPECT_FALSE(s.Allowed("1234"));
  s.Allow("1234", true);
  EXPECT_TRUE(s.Allowed("1234"));
  s.Allow("1234", false);
  EXPECT_FALSE(s.Allowed("1234"));
  s.StoreDecision({"a", "t", "IdentificationRequest", "1234", 0, "not in the allowed ids"});
  auto d = s.Decisions("a", 10);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "not in the allowed ids");
  EXPECT_TRUE(s.Decisions("b", 10).empty());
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
}

}  // namespace
