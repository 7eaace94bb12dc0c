// Several traxd instances sharing one PostgreSQL database (a server of the test's own): they
// split a fleet of simulated terminals by leases, any of them answers for the whole fleet, the
// terminals of one killed with SIGKILL are taken over by the others within the lease time and a
// reconnect, every log entry is stored exactly once; and PostgreSQL stopped for a while
// (TRAXD_PG_OUTAGE_SECONDS, 30 by default) leaves the terminals online, deletes no log and is
// caught up with when it is back.
#include "tests/traxd/traxd_harness.h"

#if defined(TRAXD_PATH) && defined(TRAXSIM_PATH)

#include <map>

namespace {

using namespace traxd_test;

int FromEnvironment(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The online terminals that the instances serve, together.
int Online(const std::vector<std::unique_ptr<Traxd>>& instances) {
  int n = 0;
  for (const auto& d : instances)
    if (d) n += static_cast<int>(std::max(0.0, d->Metric("traxd_terminals{state=\"online\"}")));
  return n;
}

TEST(TraxdShared, ThreeInstancesSplitAFleetAndTakeOverTheTerminalsOfOneKilled) {
  PgCluster pg;
  ASSERT_TRUE(pg.up()) << pg.error();
  const std::string db = pg.NewDatabase();
  ASSERT_FALSE(db.empty()) << pg.error();
  constexpr int kTerminals = 300, kEntries = 100;
  constexpr double kLease = 4;
  FleetSim sim(kTerminals, kEntries);
  Json terminals = Json::array();
  for (int i = 0; i < kTerminals; ++i)
    terminals.push_back(TerminalConfig("t" + std::to_string(i), sim.link(i),
                                       {{"logPollSeconds", 1}, {"deadPeerSeconds", 10}}));
  const Json config = {{"database", db}, {"leaseSeconds", kLease}, {"terminals", terminals}};
  TempDir dirs[3];
  std::vector<std::unique_ptr<Traxd>> d;
  for (TempDir& dir : dirs) {
    d.push_back(std::make_unique<Traxd>(dir, config));
    ASSERT_TRUE(d.back()->up()) << d.back()->Errors();
  }
  // Each serves a third, and all of them are online.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& i : d)
          if (i->Metric("traxd_leases_held") != kTerminals / 3) return false;
        return Online(d) == kTerminals;
      },
      30s))
      << d[0]->Metric("traxd_leases_held") << " " << d[1]->Metric("traxd_leases_held") << " "
      << d[2]->Metric("traxd_leases_held") << ", online " << Online(d);

  // Any instance answers for the whole fleet (the others' terminals as their state rows say,
  // written a moment after the change); a call to a terminal served by another is answered
  // with where it is served.
  Traxd::Answer fleet;
  const std::string second = "127.0.0.1:" + std::to_string(d[1]->port());
  std::string elsewhere;
  std::map<std::string, int> served;
  EXPECT_TRUE(WaitFor(
      [&] {
        fleet = d[0]->Get("/api/terminals");
        if (fleet.status != 200 || fleet.body.size() != static_cast<std::size_t>(kTerminals))
          return false;
        served.clear();
        for (const Json& t : fleet.body) {
          if (t["state"] != "online") return false;
          ++served[t.value("servedBy", "")];
          if (t["servedBy"] == second) elsewhere = t["name"];
        }
        return true;
      },
      10s))
      << fleet.text.substr(0, 2000);
  EXPECT_EQ(served.size(), 3u);
  ASSERT_FALSE(elsewhere.empty());
  auto call = d[0]->Post("/api/terminals/" + elsewhere + "/call", R"({"method": "TestNodeLink"})");
  EXPECT_EQ(call.status, 421) << call.text;
  EXPECT_EQ(call.body.value("servedBy", ""), second) << call.text;
  EXPECT_EQ(
      d[1]->Post("/api/terminals/" + elsewhere + "/call", R"({"method": "TestNodeLink"})").status,
      200);
  auto one = d[2]->Get("/api/terminals/" + elsewhere);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body.value("servedBy", ""), second) << one.text;
  EXPECT_EQ(d[0]->Get("/api/terminals/nobody").status, 404);

  // More entries while the second instance is killed: its terminals are taken over by the
  // others within the lease time, a round of the leases and a reconnect.
  sim.Command("@all log add 50");
  std::this_thread::sleep_for(300ms);
  const auto killed = Clock::now();
  d[1]->Stop(SIGKILL);
  d[1].reset();
  ASSERT_TRUE(WaitFor([&] { return Online(d) == kTerminals; }, 30s)) << Online(d);
  const auto takeover = Clock::now() - killed;
  std::cout << "[ shared ] " << kTerminals / 3 << " terminals taken over in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(takeover).count()
            << " ms (lease " << kLease << " s)\n";
  // The lease, a sixth of it until the next round, and a connect (its time-out 1 s), with room
  // for a loaded machine.
  EXPECT_LT(takeover, std::chrono::milliseconds(static_cast<int>(kLease * 1000 * 7 / 6)) + 1s + 3s);
  EXPECT_EQ(d[0]->Metric("traxd_leases_held") + d[2]->Metric("traxd_leases_held"), kTerminals);

  // Every entry exactly once: the count of each terminal, none twice, none in a generation of
  // its own (a takeover that took the log for another would store it again).
  const int expected = kTerminals * (kEntries + 50);
  std::string stored;
  EXPECT_TRUE(WaitFor(
      [&] {
        stored = pg.Query(db, "SELECT COUNT(*) FROM log_entries");
        return stored == std::to_string(expected);
      },
      30s))
      << stored << " of " << expected;
  EXPECT_EQ(pg.Query(db, "SELECT COUNT(DISTINCT (terminal, fingerprint_id)) FROM log_entries"),
            std::to_string(expected));
  EXPECT_EQ(pg.Query(db, "SELECT COUNT(*) FROM log_entries WHERE generation <> 0"), "0");
  EXPECT_EQ(pg.Query(db, "SELECT COUNT(DISTINCT terminal) FROM log_entries"),
            std::to_string(kTerminals));
}

TEST(TraxdShared, WhileTheDatabaseIsDownTheTerminalsStayOnlineAndNoLogIsDeleted) {
  const int outage = FromEnvironment("TRAXD_PG_OUTAGE_SECONDS", 30);
  PgCluster pg;
  ASSERT_TRUE(pg.up()) << pg.error();
  const std::string db = pg.NewDatabase();
  ASSERT_FALSE(db.empty()) << pg.error();
  // Two terminals that delete their logs once stored, and whose logs grow all the time; a fleet
  // beside them. The lease outlasts the outage.
  LogTerminal a(200), b(200);
  a.GrowEvery(20ms);
  b.GrowEvery(20ms);
  FleetSim sim(20, 10);
  Json terminals = Json::array();
  for (LogTerminal* t : {&a, &b})
    terminals.push_back(
        TerminalConfig(t == &a ? "log-a" : "log-b", "udp://127.0.0.1:" + std::to_string(t->port()),
                       {{"localPort", 0}, {"deleteLog", true}, {"logPollSeconds", 0.2}}));
  for (int i = 0; i < 20; ++i)
    terminals.push_back(TerminalConfig("t" + std::to_string(i), sim.link(i),
                                       {{"logPollSeconds", 1}, {"deadPeerSeconds", 4}}));
  const Json config = {
      {"database", db}, {"leaseSeconds", outage * 2 + 10}, {"terminals", terminals}};
  TempDir dirs[2];
  std::vector<std::unique_ptr<Traxd>> d;
  for (TempDir& dir : dirs) {
    d.push_back(std::make_unique<Traxd>(dir, config));
    ASSERT_TRUE(d.back()->up()) << d.back()->Errors();
  }
  ASSERT_TRUE(WaitFor([&] { return Online(d) == 22; }, 30s)) << Online(d);
  // Deleted at least once each before the outage.
  ASSERT_TRUE(WaitFor([&] { return a.recorded() > 200 && a.held() < 100 && b.held() < 100; }, 20s));
  const double held[2] = {d[0]->Metric("traxd_leases_held"), d[1]->Metric("traxd_leases_held")};
  const double lost[2] = {d[0]->Metric("traxd_leases_lost_total"),
                          d[1]->Metric("traxd_leases_lost_total")};

  pg.Stop();
  const auto down = Clock::now();
  // The logs only grow (none is deleted while it cannot be stored), and every terminal stays
  // online, looked at all through the outage.
  std::size_t lastA = a.held(), lastB = b.held();
  bool shrank = false;
  int minOnline = 22;
  while (Clock::now() - down < std::chrono::seconds(outage)) {
    std::this_thread::sleep_for(250ms);
    shrank = shrank || a.held() < lastA || b.held() < lastB;
    lastA = a.held();
    lastB = b.held();
    if (Clock::now() - down > 3s) minOnline = std::min(minOnline, Online(d));
  }
  EXPECT_FALSE(shrank) << "a log was deleted while the database was down";
  EXPECT_EQ(minOnline, 22);
  EXPECT_FALSE(a.locked() && b.locked());
  EXPECT_GT(d[0]->Metric("traxd_storage_errors_total"), 0);
  ASSERT_TRUE(pg.Start()) << pg.error();

  // Caught up: every entry recorded stored exactly once, the logs deleted again, and the same
  // instances serve the same terminals.
  a.GrowEvery(0ms);
  b.GrowEvery(0ms);
  auto count = [&](const char* name) {
    return pg.Query(db, std::string("SELECT COUNT(DISTINCT log_id) FROM log_entries WHERE "
                                    "terminal = '") +
                            name + "'");
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return count("log-a") == std::to_string(a.recorded()) &&
               count("log-b") == std::to_string(b.recorded()) && a.held() == 0 && b.held() == 0;
      },
      30s))
      << count("log-a") << " of " << a.recorded() << ", " << count("log-b") << " of "
      << b.recorded();
  EXPECT_EQ(pg.Query(db, "SELECT COUNT(*) FROM log_entries WHERE terminal LIKE 'log-%'"),
            std::to_string(a.recorded() + b.recorded()));
  EXPECT_FALSE(a.locked());
  EXPECT_FALSE(b.locked());
  EXPECT_EQ(Online(d), 22);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(d[i]->Metric("traxd_leases_held"), held[i]);
    EXPECT_EQ(d[i]->Metric("traxd_leases_lost_total"), lost[i]);
  }
  // The state rows written while it was down are there.
  EXPECT_EQ(pg.Query(db, "SELECT COUNT(*) FROM terminals WHERE state = 'online'"), "22")
      << pg.Query(db,
                  "SELECT string_agg(name || ' ' || state || ' ' || since, ', ') FROM terminals "
                  "WHERE state <> 'online'");
  // What traxd said of the outage names the server, never its password.
  for (const auto& i : d) {
    const std::string said = i->Errors();
    EXPECT_NE(said.find("the leases cannot be renewed"), std::string::npos) << said;
    EXPECT_NE(said.find("postgres:***@127.0.0.1"), std::string::npos) << said;
    EXPECT_EQ(said.find(pg.password()), std::string::npos) << said;
  }
}

}  // namespace

#endif
