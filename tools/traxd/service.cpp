#include "tools/traxd/service.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "tools/shared/call_json.h"
#include "tools/traxd/terminal.h"

namespace traxd {

std::string NowText() {
  return TimeText(std::chrono::system_clock::now());
}

std::string TimeText(std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999 || ms < 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
  }
  // Written digit by digit: every event and every log entry takes its time from here.
  std::string out = "0000-00-00T00:00:00.000Z";
  auto put = [&out](std::size_t at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, tm.tm_mon + 1, 2);
  put(8, tm.tm_mday, 2);
  put(11, tm.tm_hour, 2);
  put(14, tm.tm_min, 2);
  put(17, tm.tm_sec, 2);
  put(20, static_cast<int>(ms), 3);
  return out;
}

Service::Service(asio::io_context& io, Config config, std::unique_ptr<Storage> storage)
    : io_(io),
      work_(asio::make_work_guard(io)),
      config_(std::move(config)),
      storage_(std::move(storage)),
      shared_(storage_->Shared()),
      leaseTimer_(io),
      leaseDeadline_(io) {
  events_.StartAfter(storage_->LastEventId(), storage_->EventIdStride(), storage_->EventIdOffset());
}

Service::~Service() {
  leaseTimer_.cancel();
  leaseDeadline_.cancel();
  events_.Close();
  for (auto& [name, t] : terminals_) t->Stop();
  terminals_.clear();
  hooks_.join();
  db_.join();
}

void Service::Start() {
  if (shared_) {
    for (const TerminalConfig& t : config_.terminals) known_[t.name] = t;
    asio::co_spawn(io_, LeaseLoop(), asio::detached);
    return;
  }
  for (const TerminalConfig& t : config_.terminals) {
    std::string why;
    Add(t, why);
  }
}

void Service::Stop() {
  stopping_ = true;
  leaseTimer_.cancel();
  leaseDeadline_.cancel();
  std::vector<std::string> served;
  for (auto& [name, t] : terminals_) {
    t->Stop();
    served.push_back(name);
  }
  terminals_.clear();
  // Stopped, their terminals are handed over at once rather than after the lease time.
  if (shared_ && !served.empty())
    asio::post(db_, [this, served] {
      try {
        storage_->Release(served);
      } catch (...) {
        // They run out by themselves.
      }
    });
  FlushEvents();
  events_.Close();
  work_.reset();
}

bool Service::Add(TerminalConfig config, std::string& why) {
  if (terminals_.count(config.name) || known_.count(config.name)) {
    why = "a terminal named " + config.name + " exists";
    return false;
  }
  // Shared: served from the next round of the leases on, here or by another instance.
  if (shared_) {
    known_[config.name] = std::move(config);
    return true;
  }
  return StartTerminal(config);
}

bool Service::StartTerminal(const TerminalConfig& config) {
  auto t = std::make_shared<Terminal>(*this, config);
  terminals_[t->config().name] = t;
  t->Start();
  return true;
}

void Service::StopTerminal(const std::string& name) {
  auto it = terminals_.find(name);
  if (it == terminals_.end()) return;
  it->second->Stop();
  terminals_.erase(it);
}

bool Service::Known(const std::string& name) const {
  return terminals_.count(name) || known_.count(name);
}

std::vector<std::string> Service::KnownNames() const {
  std::set<std::string> names;
  for (const auto& [name, t] : terminals_) names.insert(name);
  for (const auto& [name, t] : known_) names.insert(name);
  return {names.begin(), names.end()};
}

bool Service::Remove(const std::string& name) {
  if (shared_) {
    // Its lease is given up with the next round (it is no longer wanted).
    const bool known = known_.erase(name) > 0;
    StopTerminal(name);
    return known;
  }
  auto it = terminals_.find(name);
  if (it == terminals_.end()) return false;
  it->second->Stop();
  terminals_.erase(it);
  return true;
}

void Service::Reload(const Config& config) {
  std::map<std::string, const TerminalConfig*> wanted;
  for (const TerminalConfig& t : config.terminals) wanted[t.name] = &t;
  if (shared_) {
    // The same rule on the terminals configured; a changed one is started again by the next
    // round, which finds its lease held and the terminal not running.
    std::vector<std::string> gone;
    for (auto& [name, t] : known_) {
      auto w = wanted.find(name);
      if (w == wanted.end() ? !t.fromApi : w->second->source != t.source || t.fromApi)
        gone.push_back(name);
    }
    for (const std::string& name : gone) Remove(name);
    for (const TerminalConfig& t : config.terminals)
      if (!known_.count(t.name)) known_[t.name] = t;
    config_.terminals = config.terminals;
    return;
  }
  std::vector<std::string> gone;
  for (auto& [name, t] : terminals_) {
    auto w = wanted.find(name);
    // Those added through the API stay unless the file now names them.
    if (w == wanted.end() ? !t->config().fromApi
                          : w->second->source != t->config().source || t->config().fromApi)
      gone.push_back(name);
  }
  for (const std::string& name : gone) Remove(name);
  for (const TerminalConfig& t : config.terminals) {
    std::string why;
    if (!terminals_.count(t.name)) Add(t, why);
  }
  config_.terminals = config.terminals;
}

std::shared_ptr<Terminal> Service::Find(const std::string& name) const {
  auto it = terminals_.find(name);
  return it == terminals_.end() ? nullptr : it->second;
}

Json Service::TerminalsJson() const {
  Json a = Json::array();
  for (const auto& [name, t] : terminals_) a.push_back(t->ToJson());
  return a;
}

std::map<std::string, int> Service::StateCounts() const {
  std::map<std::string, int> counts;
  for (State s : {State::Offline, State::Connecting, State::SettingUp, State::Online})
    counts[StateName(s)] = 0;
  for (const auto& [name, t] : terminals_) ++counts[StateName(t->state())];
  return counts;
}

namespace {

// Writes kept while the database cannot be reached, at most.
constexpr std::size_t kKeptWrites = 100000;

}  // namespace

void Service::DbPost(std::function<void(Storage&)> f) {
  asio::post(db_, [this, f = std::move(f)]() mutable {
    auto keep = [&] {
      kept_.push_back(std::move(f));
      if (kept_.size() > kKeptWrites) kept_.pop_front();
    };
    if (!DrainKept(*storage_)) return keep();
    try {
      f(*storage_);
    } catch (const StorageError& e) {
      ++metrics_.storageErrors;
      if (e.unreachable()) keep();
    } catch (...) {
      // A write that failed otherwise (the disk is full): the service goes on; the state rows
      // are written again with the next change.
    }
  });
}

bool Service::DrainKept(Storage& s) {
  while (!kept_.empty()) {
    try {
      kept_.front()(s);
    } catch (const StorageError& e) {
      if (e.unreachable()) return false;
    } catch (...) {
    }
    kept_.pop_front();
  }
  return true;
}

// The leases, when the database is shared. The safety rule: this instance serves a terminal
// only while its lease cannot have run out. A lease's expiry is the database's time at the
// start of the renewing transaction plus the lease time; that start comes after the moment
// `asked` this instance sent the renewal, so the lease holds in the database at least until
// asked + ttl (by the database's clock, which alone says when it has run out: another instance
// takes a lease only when the database's now() is past its expiry). This instance stops
// serving at asked + ttl - margin by its own monotonic clock, the margin covering the two
// clocks' drift and the time the stop takes. While the database cannot be reached nobody can
// take a lease, and this instance keeps its terminals online until its deadline: an outage
// shorter than the lease time (less the time since the last renewal, at most a sixth of it)
// is ridden out; after a longer one the terminals stop here and are taken again, by this
// instance or another, once the database is back.
asio::awaitable<void> Service::LeaseLoop() {
  using Clock = std::chrono::steady_clock;
  const auto ttl = std::chrono::milliseconds(static_cast<long long>(config_.leaseSeconds * 1000));
  const Clock::duration period = std::min<Clock::duration>(ttl / 6, std::chrono::seconds(5));
  const Clock::duration retry = std::min<Clock::duration>(period, std::chrono::seconds(1));
  const auto margin = ttl / 5;
  // The first round registers this instance only, so that instances started together see each
  // other before they take their shares.
  bool registered = false, failing = false;
  while (!stopping_) {
    std::vector<std::string> wanted;
    if (registered)
      for (const auto& [name, t] : known_) wanted.push_back(name);
    const auto asked = Clock::now();
    std::optional<LeaseRound> round;
    std::string why;
    try {
      auto renew = [wanted, ttl, address = address_](Storage& s) {
        return s.Leases(wanted, ttl, address);
      };
      round = co_await Db(std::move(renew));
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (stopping_) break;
    if (round) {
      if (failing) std::cerr << "traxd: the database can be reached again" << std::endl;
      failing = false;
      leaseValid_ = asked + ttl - margin;
      leaseDeadline_.expires_at(leaseValid_);
      leaseDeadline_.async_wait([this](const std::error_code& ec) {
        if (!ec) LeasesExpired();
      });
      if (registered) ApplyLeases(*round);
      registered = true;
    } else {
      ++metrics_.storageErrors;
      if (!failing) std::cerr << "traxd: the leases cannot be renewed: " << why << std::endl;
      failing = true;
    }
    leaseTimer_.expires_after(round ? period : retry);
    co_await leaseTimer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void Service::ApplyLeases(const LeaseRound& round) {
  std::set<std::string> held(round.held.begin(), round.held.end());
  // Served here without a lease: stopped.
  std::vector<std::string> lost;
  for (const auto& [name, t] : terminals_)
    if (!held.count(name)) lost.push_back(name);
  for (const std::string& name : lost) {
    StopTerminal(name);
    ++metrics_.leasesLost;
  }
  // More than the fair share (another instance has come): some are given up, stopped first.
  std::vector<std::string> release;
  for (auto it = held.rbegin();
       it != held.rend() && static_cast<int>(held.size() - release.size()) > round.share; ++it)
    release.push_back(*it);
  for (const std::string& name : release) {
    StopTerminal(name);
    held.erase(name);
  }
  if (!release.empty())
    asio::post(db_, [this, release] {
      try {
        storage_->Release(release);
      } catch (...) {
        // Not made again: a late release could give up a lease taken anew since. It runs out.
      }
    });
  for (const std::string& name : held) {
    auto k = known_.find(name);
    if (k == known_.end() || terminals_.count(name)) continue;
    StartTerminal(k->second);
    ++metrics_.leasesTaken;
  }
  metrics_.leasesHeld = static_cast<int>(terminals_.size());
}

void Service::LeasesExpired() {
  if (stopping_ || std::chrono::steady_clock::now() < leaseValid_ || terminals_.empty()) return;
  std::cerr << "traxd: the leases ran out before they could be renewed: " << terminals_.size()
            << " terminals stopped until the database can be reached" << std::endl;
  std::vector<std::string> names;
  for (const auto& [name, t] : terminals_) names.push_back(name);
  for (const std::string& name : names) StopTerminal(name);
  metrics_.leasesLost += names.size();
  metrics_.leasesHeld = 0;
}

void Service::Publish(const std::string& terminal, const std::string& name, Json data) {
  EventRow row;
  row.terminal = terminal;
  row.time = NowText();
  row.name = name;
  // Room for the three members added: an object that grows copies its members (their names
  // are const), the arguments with them.
  if (data.is_object()) data.get_ref<Json::object_t&>().reserve(data.size() + 3);
  data["terminal"] = terminal;
  data["event"] = name;
  data["time"] = row.time;
  row.data = traxtools::DumpLine(data);
  row = events_.Add(std::move(row));
  unstored_.push_back(std::move(row));
  QueueFlush();
}

void Service::SaveState(TerminalStateRow row) {
  std::string name = row.name;
  unsavedStates_.insert_or_assign(std::move(name), std::move(row));
  QueueFlush();
}

void Service::QueueFlush() {
  // Stored in batches: what came within 100 ms goes in one transaction (a terminal that
  // reopens every second writes no transaction of its own for each of its states).
  if (flushQueued_) return;
  flushQueued_ = true;
  auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
  timer->async_wait([this, timer](const std::error_code&) { FlushEvents(); });
}

void Service::FlushEvents() {
  flushQueued_ = false;
  if (!unsavedStates_.empty()) {
    std::vector<TerminalStateRow> states;
    states.reserve(unsavedStates_.size());
    for (auto& [name, row] : unsavedStates_) states.push_back(std::move(row));
    unsavedStates_.clear();
    DbPost([states = std::move(states)](Storage& s) { s.SaveStates(states); });
  }
  if (unstored_.empty()) return;
  std::vector<EventRow> rows = std::move(unstored_);
  unstored_.clear();
  const long long keep = config_.eventsKept;
  std::string since;
  if (config_.eventsKeptHours > 0)
    since = TimeText(std::chrono::system_clock::now() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::duration<double, std::ratio<3600>>(config_.eventsKeptHours)));
  DbPost([rows = std::move(rows), keep, since](Storage& s) { s.StoreEvents(rows, keep, since); });
}

}  // namespace traxd
