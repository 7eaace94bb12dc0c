// traxd killed (SIGKILL) at random moments while it collects and deletes a long log that
// keeps growing: after a last start every entry the terminal recorded is stored exactly once,
// the log is deleted and the terminal is unlocked. TRAXD_KILL_ROUNDS and TRAXD_KILL_ENTRIES
// make the run longer (and TRAXD_KILL_SEED repeats one).
#include "tests/traxd/traxd_harness.h"

#if defined(TRAXD_PATH) && defined(TRAXSIM_PATH)

#include <map>
#include <random>

namespace {

using namespace traxd_test;

int FromEnvironment(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

TEST(TraxdKill, EveryEntryIsStoredExactlyOnceThroughKillsAtRandomMoments) {
  const int rounds = FromEnvironment("TRAXD_KILL_ROUNDS", 8);
  const int entries = FromEnvironment("TRAXD_KILL_ENTRIES", 1500);
  const auto seed = static_cast<unsigned>(
      FromEnvironment("TRAXD_KILL_SEED", static_cast<int>(std::random_device{}() & 0x7FFFFFFF)));
  std::mt19937 rng(seed);
  SCOPED_TRACE("TRAXD_KILL_SEED=" + std::to_string(seed));

  TempDir dir;
  LogTerminal terminal(entries);
  terminal.GrowEvery(10ms);
  Json config = {
      {"terminals",
       {TerminalConfig("log", "udp://127.0.0.1:" + std::to_string(terminal.port()),
                       {{"localPort", 0}, {"deleteLog", true}, {"logPollSeconds", 0.1}})}}};
  // Somewhere in the opening, the reads, the stores, the lock, the deletion and the unlock.
  std::uniform_int_distribution<int> moment(50, 1500);
  std::uniform_int_distribution<int> atCommand(0, 6);
  int killedLocked = 0, killedInSequence = 0;
  for (int round = 0; round < rounds; ++round) {
    Traxd d(dir, config);
    ASSERT_TRUE(d.up()) << d.Errors();
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
    } else {
      // Between the lock and the unlock, at a command of the sequence (the lock, the count,
      // the last reads, the deletion, the unlock), before it is done or just after its answer.
      terminal.KillAtLock(d.pid(), atCommand(rng), atCommand(rng) % 2 == 1);
      EXPECT_TRUE(WaitFor([&] { return terminal.killed(); }, 10s))
          << "no deletion in round " << round;
      killedInSequence += terminal.killed();
    }
    d.Stop(SIGKILL);
    terminal.KillAtLock(0, 0, false);
    killedLocked += terminal.locked();
  }
  terminal.GrowEvery(0ms);

  Traxd d(dir, config);
  ASSERT_TRUE(d.up()) << d.Errors();
  std::vector<Json> all;
  const bool settled = WaitFor(
      [&] {
        if (terminal.held() != 0 || terminal.locked()) return false;
        all = d.Log("log");
        return all.size() >= static_cast<std::size_t>(terminal.recorded());
      },
      60s);
  EXPECT_TRUE(settled) << "held " << terminal.held() << ", locked " << terminal.locked()
                       << ", stored " << all.size() << " of " << terminal.recorded();
  std::map<unsigned long, int> times;
  for (const Json& e : all) ++times[std::stoul(e["logId"].get<std::string>(), nullptr, 16)];
  EXPECT_EQ(all.size(), static_cast<std::size_t>(terminal.recorded()));
  EXPECT_EQ(times.size(), static_cast<std::size_t>(terminal.recorded()));
  for (const auto& [serial, n] : times) {
    EXPECT_EQ(n, 1) << "entry " << serial << " stored " << n << " times";
    EXPECT_GE(serial, 1u);
    EXPECT_LE(serial, static_cast<unsigned long>(terminal.recorded()));
  }
  EXPECT_FALSE(terminal.locked());
  std::cout << "[ kill test ] " << rounds << " kills (" << killedInSequence
            << " inside the deletion sequence, " << killedLocked
            << " leaving the terminal locked), " << terminal.recorded() << " entries\n";
}

TEST(TraxdLog, ALogDeletedElsewhereAndFilledAgainIsANewGeneration) {
  TempDir dir;
  LogTerminal terminal(10);
  Json config = {{"terminals",
                  {TerminalConfig("log", "udp://127.0.0.1:" + std::to_string(terminal.port()),
                                  {{"localPort", 0}, {"logPollSeconds", 0.1}})}}};
  Traxd d(dir, config);
  ASSERT_TRUE(d.up()) << d.Errors();
  ASSERT_TRUE(WaitFor([&] { return d.Log("log").size() == 10; }, 5s));
  // More entries than were stored, none of them the same: all of them are new.
  terminal.Replace(15);
  EXPECT_TRUE(WaitFor([&] { return d.Log("log").size() == 25; }, 5s));
  std::this_thread::sleep_for(300ms);
  auto all = d.Log("log");
  ASSERT_EQ(all.size(), 25u);
  std::set<std::string> ids;
  for (const Json& e : all) ids.insert(e["logId"].get<std::string>());
  EXPECT_EQ(ids.size(), 25u);
  EXPECT_EQ(all.back()["generation"], 1);
  EXPECT_EQ(all.back()["entry"], 14);
}

// A log polled while nothing is added is only counted: its last stored entry is compared
// with the terminal's when new entries come (and once a minute), so a log deleted elsewhere
// and grown back to the count that was stored is still noticed when it grows.
TEST(TraxdLog, AnUnchangedLogIsCountedAndReadOnlyWhenItGrows) {
  TempDir dir;
  LogTerminal terminal(10);
  Json config = {{"terminals",
                  {TerminalConfig("log", "udp://127.0.0.1:" + std::to_string(terminal.port()),
                                  {{"localPort", 0}, {"logPollSeconds", 0.05}})}}};
  Traxd d(dir, config);
  ASSERT_TRUE(d.up()) << d.Errors();
  ASSERT_TRUE(WaitFor([&] { return d.Log("log").size() == 10; }, 5s));
  const int reads = terminal.reads();
  const double commands = d.Metric("traxd_commands_total");
  ASSERT_TRUE(WaitFor([&] { return d.Metric("traxd_commands_total") >= commands + 10; }, 5s));
  EXPECT_EQ(terminal.reads(), reads) << "an unchanged log was read again";

  terminal.Replace(10);  // deleted elsewhere, and as many entries recorded again
  terminal.Add(1);
  EXPECT_TRUE(WaitFor([&] { return d.Log("log").size() == 21; }, 5s));
  auto all = d.Log("log");
  std::set<std::string> ids;
  for (const Json& e : all) ids.insert(e["logId"].get<std::string>());
  EXPECT_EQ(ids.size(), all.size());
  EXPECT_EQ(all.back()["generation"], 1);
}

// Over a slow line a batch is stored before it is full: what was read is not held back for
// the hundredth entry.
TEST(TraxdLog, ASlowLineStoresWhatItReadWithinASecond) {
  TempDir dir;
  LogTerminal terminal(150);
  terminal.DelayAnswers(20ms);  // 150 entries take 3 s or more to read
  Json config = {
      {"terminals",
       {TerminalConfig("log", "udp://127.0.0.1:" + std::to_string(terminal.port()),
                       {{"localPort", 0}, {"logPollSeconds", 0.1}, {"retryTicks", 20}})}}};
  Traxd d(dir, config);
  ASSERT_TRUE(d.up()) << d.Errors();
  std::size_t first = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        first = d.Log("log").size();
        return first > 0;
      },
      10s));
  EXPECT_LT(first, 100u) << "the first entries were stored only with a full batch";
  EXPECT_TRUE(WaitFor([&] { return d.Log("log").size() == 150; }, 20s));
}

}  // namespace

#endif
