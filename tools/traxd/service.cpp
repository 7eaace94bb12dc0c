#include "tools/traxd/service.h"

#include <asio/steady_timer.hpp>
#include <cstdio>
#include <ctime>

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
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

Service::Service(asio::io_context& io, Config config, std::unique_ptr<Storage> storage)
    : io_(io),
      work_(asio::make_work_guard(io)),
      config_(std::move(config)),
      storage_(std::move(storage)) {
  events_.StartAfter(storage_->LastEventId());
}

Service::~Service() {
  events_.Close();
  for (auto& [name, t] : terminals_) t->Stop();
  terminals_.clear();
  hooks_.join();
  db_.join();
}

void Service::Start() {
  for (const TerminalConfig& t : config_.terminals) {
    std::string why;
    Add(t, why);
  }
}

void Service::Stop() {
  for (auto& [name, t] : terminals_) t->Stop();
  terminals_.clear();
  FlushEvents();
  events_.Close();
  work_.reset();
}

bool Service::Add(TerminalConfig config, std::string& why) {
  if (terminals_.count(config.name)) {
    why = "a terminal named " + config.name + " exists";
    return false;
  }
  auto t = std::make_shared<Terminal>(*this, std::move(config));
  terminals_[t->config().name] = t;
  t->Start();
  return true;
}

bool Service::Remove(const std::string& name) {
  auto it = terminals_.find(name);
  if (it == terminals_.end()) return false;
  it->second->Stop();
  terminals_.erase(it);
  return true;
}

void Service::Reload(const Config& config) {
  std::map<std::string, const TerminalConfig*> wanted;
  for (const TerminalConfig& t : config.terminals) wanted[t.name] = &t;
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

void Service::DbPost(std::function<void(Storage&)> f) {
  asio::post(db_, [this, f = std::move(f)] {
    try {
      f(*storage_);
    } catch (...) {
      // A write that failed (the disk is full): the service goes on; the state rows are
      // written again with the next change.
    }
  });
}

void Service::Publish(const std::string& terminal, const std::string& name, Json data) {
  EventRow row;
  row.terminal = terminal;
  row.time = NowText();
  row.name = name;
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
