#include "tools/traxd/terminal.h"

#include <httplib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <utility>

#include "control/async.h"
#include "control/errors.h"
#include "tools/shared/call_json.h"
#include "tools/traxd/service.h"

namespace traxd {

namespace {

constexpr auto kToken = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kAttempts = 3;         // of a log command that fails or is retired by another frame
constexpr std::size_t kBatch = 100;  // log entries stored in one transaction
constexpr auto kBatchWait = std::chrono::seconds(1);  // the longest an entry read waits unstored
// How often the last stored entry is compared with the terminal's while its count stays.
constexpr auto kVerifyEvery = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;
using trax::Byte;

// TCPError's number and description, as "110 Connection timed out".
std::string ErrorText(const std::vector<trax::Value>& params) {
  std::string text;
  if (!params.empty())
    if (const auto* n = std::get_if<trax::Integer>(&params[0])) text = std::to_string(*n);
  if (params.size() > 1)
    if (const auto* d = std::get_if<trax::String>(&params[1]))
      text += (text.empty() ? "" : " ") + *d;
  return text;
}

std::string Hex(const std::array<Byte, 4>& bytes) {
  std::string out;
  char buf[3];
  for (Byte b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

std::string CivilText(const std::optional<std::chrono::local_seconds>& t) {
  if (!t) return {};
  const auto days = std::chrono::floor<std::chrono::days>(*t);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{*t - days};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// An entry's fields as the row stores them.
LogRow RowOf(const trax::answers::LogEntry& entry) {
  LogRow r;
  r.result = entry.result;
  r.number = entry.number;
  r.functionKey = entry.functionKey;
  r.logId = Hex(entry.logId);
  r.operation = entry.operation;
  r.operationResult1 = entry.operationResult1;
  r.operationResult2 = entry.operationResult2;
  r.timeInfo = entry.timeInfo;
  r.time = CivilText(entry.time);
  r.fingerprintId = entry.fingerprintId;
  return r;
}

// The same entry by everything the terminal says of it.
bool SameEntry(const LogRow& a, const LogRow& b) {
  return a.number == b.number && a.functionKey == b.functionKey && a.logId == b.logId &&
         a.operation == b.operation && a.operationResult1 == b.operationResult1 &&
         a.operationResult2 == b.operationResult2 && a.timeInfo == b.timeInfo &&
         a.fingerprintId == b.fingerprintId;
}

// A command asked again while it fails (timed out, retired by another kind of frame, dropped):
// its error and answer as the last attempt gave them.
// Not asked again once gone() (the control is destroyed).
template <class Start, class Gone>
auto Ask(Start start, Metrics& metrics, Gone gone)
    -> asio::awaitable<typename decltype(start())::value_type> {
  typename decltype(start())::value_type r;
  for (int attempt = 0; attempt < kAttempts && !gone(); ++attempt) {
    ++metrics.commands;
    r = co_await start();
    const std::error_code ec = std::get<0>(r);
    if (ec == trax::errc::timed_out) ++metrics.timeouts;
    if (ec != trax::errc::timed_out && ec != trax::errc::other_kind && ec != trax::errc::dropped &&
        ec != trax::errc::incomplete)
      break;
  }
  co_return r;
}

}  // namespace

std::chrono::milliseconds BackoffDelay(std::chrono::milliseconds step, std::mt19937& rng) {
  std::uniform_int_distribution<long long> jitter(step.count() / 2, step.count());
  return std::chrono::milliseconds(jitter(rng));
}

std::chrono::milliseconds NextBackoff(std::chrono::milliseconds step) {
  return std::min(step * 2, kMaxBackoff);
}

const char* StateName(State s) {
  switch (s) {
    case State::Offline:
      return "offline";
    case State::Connecting:
      return "connecting";
    case State::SettingUp:
      return "setting up";
    case State::Online:
      return "online";
  }
  return "offline";
}

Terminal::Terminal(Service& service, TerminalConfig config)
    : svc_(service),
      config_(std::move(config)),
      timer_(service.io()),
      since_(NowText()),
      rng_(std::random_device{}()) {}

Terminal::~Terminal() = default;

void Terminal::Start() {
  if (running_) return;
  running_ = true;
  asio::co_spawn(
      svc_.io(),
      [](std::shared_ptr<Terminal> self) -> asio::awaitable<void> {
        co_await self->Run();
      }(shared_from_this()),
      asio::detached);
}

void Terminal::Stop() {
  stopping_ = true;
  timer_.cancel();
  // Every call still waiting completes as dropped; the coroutine sees stopping_ and ends.
  ctl_.reset();
  sink_.reset();
}

std::string Terminal::LastDetail() const {
  return ctl_ ? ctl_->LastResultDetail() : std::string();
}

void Terminal::CollectNow() {
  collectWanted_ = true;
  Wake();
}

void Terminal::Wake() {
  timer_.cancel();
}

asio::awaitable<bool> Terminal::Sleep(Clock::duration d) {
  if (stopping_) co_return false;
  timer_.expires_after(d);
  co_await timer_.async_wait(kToken);
  co_return !stopping_;
}

void Terminal::SetState(State s, std::string reason) {
  if (s == state_ && reason.empty()) return;
  state_ = s;
  if (!reason.empty()) reason_ = std::move(reason);
  since_ = NowText();
  svc_.SaveState(TerminalStateRow{config_.name, StateName(s), since_, reason_, firmware_});
  Json data = Json::object();
  data["state"] = StateName(s);
  data["reason"] = reason_;
  svc_.Publish(config_.name, "StateChanged", std::move(data));
}

Json Terminal::ToJson() const {
  Json j = Json::object();
  j["name"] = config_.name;
  j["link"] = config_.link;
  j["model"] = config_.model;
  if (config_.hasVariant) j["variant"] = config_.variant;
  j["state"] = StateName(state_);
  j["since"] = since_;
  j["lastFailure"] = reason_;
  j["firmware"] = firmware_;
  j["reconnects"] = reconnects_;
  j["logStored"] = storedCount_;
  return j;
}

asio::awaitable<void> Terminal::Run() {
  auto count = [n = config_.name](Storage& s) { return s.LogCount(n); };
  try {
    storedCount_ = co_await svc_.Db(std::move(count));
  } catch (const std::exception&) {
    // The database cannot be reached: the count starts from what this run stores.
  }
  while (!stopping_) {
    std::string why = co_await Session();
    if (stopping_) break;
    ctl_.reset();
    sink_.reset();
    ++reconnects_;
    ++svc_.metrics().reconnects;
    SetState(State::Offline, why);
    const auto delay = BackoffDelay(backoff_, rng_);
    backoff_ = NextBackoff(backoff_);
    if (!co_await Sleep(delay)) break;
  }
  running_ = false;
}

asio::awaitable<std::string> Terminal::Session() {
  auto gone = [this] { return Gone(); };
  lost_.clear();
  cursor_.reset();
  verified_ = {};
  SetState(State::Connecting);
  trax::ControlOptions options;
  options.codePage = config_.codePage;
  if (config_.kind == TerminalConfig::Kind::Serial) options.serialDevices[1] = config_.host;
  // A TCP terminal that vanishes is given up by the connection's keepalive probes within the
  // dead-peer time, whether the link is idle or a command waits for its acknowledgement.
  if (config_.kind == TerminalConfig::Kind::Tcp) options.tcpKeepAlive = KeepAliveFor(config_);
  try {
    ctl_ = std::make_unique<trax::TRAXIUMctl>(svc_.io(), options);
  } catch (const std::exception& e) {
    co_return std::string("the control refused the options: ") + e.what();
  }
  sink_ = std::make_unique<trax::EventAdapter>(
      [this](const trax::EventInfo& e, std::vector<trax::Value>& params) { OnEvent(e, params); });
  ctl_->SetEventSink(sink_.get());
  trax::TRAXIUMctl& ctl = *ctl_;
  ctl.SetConfigOCX("PAR_TCP_TOUT", static_cast<trax::Integer>(config_.connectTicks));
  if (config_.retries >= 0)
    ctl.SetConfigOCX("PAR_RETRY_NUM", static_cast<trax::Integer>(config_.retries));
  if (config_.retryTicks >= 0)
    ctl.SetConfigOCX("PAR_RETRY_TOUT", static_cast<trax::Integer>(config_.retryTicks));

  using Port = trax::CppType<trax::ParamType::Port>;
  std::error_code ec;
  trax::MethodId open = trax::MethodId::OpenPortTCP;
  switch (config_.kind) {
    case TerminalConfig::Kind::Tcp: {
      const std::string host = config_.host;
      const Port port = config_.port;
      const Port local = 0;
      std::tie(ec) = co_await trax::async::OpenPortTCP(ctl, host, port, local, kToken);
      break;
    }
    case TerminalConfig::Kind::Udp: {
      open = trax::MethodId::OpenPortUDP;
      const std::string host = config_.host;
      const Port local =
          config_.localPort < 0 ? Port{trax::kDefaultUdpLocalPort} : Port{config_.localPort};
      const Port port = config_.port;
      std::tie(ec) = co_await trax::async::OpenPortUDP(ctl, host, port, local, kToken);
      break;
    }
    case TerminalConfig::Kind::Serial: {
      open = trax::MethodId::OpenPortCom;
      const std::string settings = config_.serial;
      const Byte portNo = 1;  // the device of serialDevices[1]
      std::tie(ec) = co_await trax::async::OpenPortCom(ctl, portNo, settings, kToken);
      break;
    }
  }
  if (Gone()) co_return std::string("stopped");
  if (ec)
    co_return "open failed: " + std::string(trax::ResultText(open, static_cast<Byte>(ec.value()))) +
        " (" + ctl.LastResultDetail() + ")";

  SetState(State::SettingUp);
  const std::string setUp = "SetUp" + config_.model;
  std::vector<trax::Value> args;
  if (config_.hasVariant) args.emplace_back(static_cast<Byte>(config_.variant));
  ++svc_.metrics().commands;
  trax::Completion c = co_await trax::AsyncInvoke(ctl, setUp, args, asio::use_awaitable);
  if (Gone()) co_return std::string("stopped");
  using Ending = trax::Completion::Ending;
  if (c.ending == Ending::TimedOut) ++svc_.metrics().timeouts;
  if (c.ending != Ending::Answered && c.ending != Ending::Done)
    co_return setUp + " failed: " + traxtools::DumpLine(traxtools::CompletionToJson(c));

  auto [fwError, fw] = co_await Ask([&] { return trax::async::GetFirmwareVersion(ctl, kToken); },
                                    svc_.metrics(), gone);
  if (Gone()) co_return std::string("stopped");
  if (!fwError) firmware_ = std::to_string(fw.Code1) + "." + std::to_string(fw.Code2);

  backoff_ = kFirstBackoff;
  SetState(State::Online);
  co_return co_await Serve();
}

asio::awaitable<std::string> Terminal::Serve() {
  auto gone = [this] { return Gone(); };
  locked_ = deleted_ = false;
  lastTraffic_ = Clock::now();
  nextCollect_ = Clock::now();
  const auto idle = std::chrono::milliseconds(config_.deadPeerSeconds * 500);
  const auto poll = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(config_.logPollSeconds));
  while (!Gone()) {
    if (!lost_.empty()) co_return lost_;
    const auto now = Clock::now();
    if (collectWanted_ || (poll.count() > 0 && now >= nextCollect_)) {
      collectWanted_ = false;
      std::string why;
      bool unstored = false;
      try {
        why = co_await Collect();
      } catch (const std::exception&) {
        unstored = true;  // the database failed (cannot be reached)
      }
      if (Gone()) break;
      if (unstored) {
        // The terminal stays online and its log where it is; read again a second later. A lock
        // is undone unless the log was deleted and its new generation is not yet stored: then
        // the terminal stays locked (recording nothing) until it is, so that the deletion is
        // still known by the count.
        ++svc_.metrics().storageErrors;
        if (locked_ && !deleted_) {
          auto [unlockError, unlock] = co_await Ask(
              [&] { return trax::async::LockTerminal(*ctl_, trax::Boolean{false}, kToken); },
              svc_.metrics(), gone);
          if (Gone()) break;
          if (!unlockError) locked_ = false;
        }
        nextCollect_ = Clock::now() + std::chrono::seconds(1);
        continue;
      }
      if (!lost_.empty()) co_return lost_;
      if (!why.empty()) co_return why;
      nextCollect_ = Clock::now() + poll;
      continue;
    }
    // A link without traffic for half the dead-peer time is tested: on UDP and serial nothing
    // else would notice a terminal that vanished, and on TCP the keepalive probes notice a
    // peer whose system is gone but not a terminal that keeps the connection and answers
    // nothing.
    const auto idleDue = lastTraffic_ + idle;
    if (now >= idleDue) {
      trax::TRAXIUMctl& ctl = *ctl_;
      ++svc_.metrics().commands;
      auto [ec, answer] = co_await trax::async::TestNodeLink(ctl, kToken);
      if (Gone()) break;
      if (ec == trax::errc::timed_out) {
        ++svc_.metrics().timeouts;
        co_return std::string("dead peer: no answer to TestNodeLink");
      }
      if (ec && ec != trax::errc::other_kind) co_return "TestNodeLink failed: " + ec.message();
      lastTraffic_ = Clock::now();
      continue;
    }
    auto wake = idleDue;
    if (poll.count() > 0) wake = std::min(wake, nextCollect_);
    if (!co_await Sleep(wake - now)) break;
  }
  co_return std::string("stopped");
}

asio::awaitable<std::string> Terminal::Collect() {
  auto gone = [this] { return Gone(); };
  const std::string name = config_.name;
  // The GCC 12 coroutines want a lambda that captures outside the co_await expression.
  auto read = [name](Storage& s) { return s.Cursor(name); };
  // The cursor stays known only through a collection that ends well: any failure on the way
  // leaves it to be read from the store again.
  std::optional<LogCursor> known = std::exchange(cursor_, std::nullopt);
  LogCursor cursor = known ? *known : co_await svc_.Db(read);
  if (Gone()) co_return std::string();
  if (cursor.phase != DeletePhase::None) {
    // A deletion that did not finish (traxd stopped inside it): finish it first.
    std::string why = co_await DeleteSequence(cursor);
    if (!why.empty() || Gone()) co_return why;
    cursor = co_await svc_.Db(read);
    if (Gone()) co_return std::string();
  }
  trax::TRAXIUMctl& ctl = *ctl_;
  auto [ec, count] =
      co_await Ask([&] { return trax::async::GetTALogCount(ctl, kToken); }, svc_.metrics(), gone);
  if (Gone()) co_return std::string();
  if (ec) co_return "GetTALogCount failed: " + ec.message();
  const std::int64_t n = count.MSByte * 256 + count.LSByte;
  bool replaced = n < cursor.next;
  // The last entry stored must still be where it was: otherwise the log was deleted elsewhere
  // and has grown again since, and its entries from the first on are new. Compared before new
  // entries are read, and once a minute while the count stays (a log that was deleted and grew
  // back to the same count is noticed then, or when it grows).
  const auto now = Clock::now();
  const bool verify = n > cursor.next || now - verified_ >= kVerifyEvery;
  if (!replaced && cursor.next > 0 && verify) {
    verified_ = now;
    const std::int64_t last = cursor.next - 1;
    const Byte ms = static_cast<Byte>(last >> 8);
    const Byte ls = static_cast<Byte>(last & 0xFF);
    auto [entryError, entry] = co_await Ask(
        [&] { return trax::async::GetTALog(ctl, ms, ls, kToken); }, svc_.metrics(), gone);
    if (Gone()) co_return std::string();
    if (entryError && entryError != trax::errc::refused_by_terminal)
      co_return "GetTALog " + std::to_string(last) + " failed: " + entryError.message();
    auto look = [name, generation = cursor.generation, last](Storage& s) {
      return s.Entry(name, generation, last);
    };
    auto stored = co_await svc_.Db(std::move(look));
    if (Gone()) co_return std::string();
    replaced = !entry.exists || !stored || !SameEntry(*stored, RowOf(entry));
  }
  if (replaced) {
    // The log holds fewer entries than were stored, or others: it was deleted elsewhere. What
    // it holds now is a new generation.
    auto restart = [name](Storage& s) {
      s.NewGeneration(name);
      s.SetPhase(name, DeletePhase::None, 0);
      return s.Cursor(name);
    };
    cursor = co_await svc_.Db(std::move(restart));
    if (Gone()) co_return std::string();
    Json data = Json::object();
    data["generation"] = cursor.generation;
    svc_.Publish(name, "LogGenerationStarted", std::move(data));
  }
  const std::int64_t before = cursor.next;
  std::string why = co_await ReadAndStore(cursor, n);
  if (!why.empty() || Gone()) co_return why;
  if (config_.deleteLog && n > 0) co_return co_await DeleteSequence(cursor);
  if (cursor.next > before) verified_ = now;  // the last stored entry was read just now
  cursor_ = cursor;
  co_return std::string();
}

asio::awaitable<std::string> Terminal::ReadAndStore(LogCursor& cursor, std::int64_t count) {
  auto gone = [this] { return Gone(); };
  const std::string name = config_.name;
  std::vector<LogRow> rows;
  Clock::time_point firstRead;
  auto store = [&]() -> asio::awaitable<void> {
    if (rows.empty()) co_return;
    const std::int64_t generation = cursor.generation;
    std::vector<LogRow> batch = std::move(rows);
    rows.clear();
    const auto stored = static_cast<std::int64_t>(batch.size());
    auto write = [name, generation, batch = std::move(batch)](Storage& s) {
      return s.StoreBatch(name, generation, batch);
    };
    cursor = co_await svc_.Db(std::move(write));
    storedCount_ += stored;
    svc_.metrics().logStored += static_cast<std::uint64_t>(stored);
    // For the stream's clients (the page's table and log): what came, and the terminal's count.
    Json data = Json::object();
    data["stored"] = stored;
    data["total"] = storedCount_;
    svc_.Publish(name, "LogStored", std::move(data));
  };
  for (std::int64_t e = cursor.next; e < count && !Gone(); ++e) {
    trax::TRAXIUMctl& ctl = *ctl_;
    const Byte ms = static_cast<Byte>(e >> 8);
    const Byte ls = static_cast<Byte>(e & 0xFF);
    auto [ec, entry] = co_await Ask([&] { return trax::async::GetTALog(ctl, ms, ls, kToken); },
                                    svc_.metrics(), gone);
    if (Gone()) break;
    if (ec == trax::errc::refused_by_terminal || (!ec && !entry.exists)) break;  // no such entry
    if (ec) {
      co_await store();
      co_return "GetTALog " + std::to_string(e) + " failed: " + ec.message();
    }
    LogRow r = RowOf(entry);
    r.terminal = name;
    r.generation = cursor.generation;
    r.entry = e;
    r.storedAt = NowText();
    if (rows.empty()) firstRead = Clock::now();
    rows.push_back(std::move(r));
    // A batch is stored when it is full, or when its first entry has waited a second (a slow
    // link, with answers that come only after retries, still stores as it reads).
    if (rows.size() >= kBatch || Clock::now() - firstRead >= kBatchWait) co_await store();
  }
  co_await store();
  co_return std::string();
}

// The deletion never loses an entry: each step on the terminal follows the commit that names
// it, so a restart after any step knows what may have happened. The terminal is locked while
// its log is read for the last time and deleted (a locked terminal records nothing), so after
// a deletion whose answer was lost the count tells whether it took place: lower than the count
// that was stored, it did.
asio::awaitable<std::string> Terminal::DeleteSequence(LogCursor cursor) {
  auto gone = [this] { return Gone(); };
  const std::string name = config_.name;
  DeletePhase phase = cursor.phase;
  auto setPhase = [&](DeletePhase p, std::int64_t count) -> asio::awaitable<void> {
    auto write = [name, p, count](Storage& s) {
      s.SetPhase(name, p, count);
      return true;
    };
    co_await svc_.Db(std::move(write));
    phase = p;
  };
  if (phase == DeletePhase::None) co_await setPhase(DeletePhase::Locking, 0);
  if (Gone()) co_return std::string();
  if (phase != DeletePhase::Unlocking) {
    trax::TRAXIUMctl& ctl = *ctl_;
    locked_ = true;
    auto [lockError, lock] =
        co_await Ask([&] { return trax::async::LockTerminal(ctl, trax::Boolean{true}, kToken); },
                     svc_.metrics(), gone);
    if (Gone()) co_return std::string();
    if (lockError) co_return "LockTerminal failed: " + lockError.message();
    auto [countError, count] =
        co_await Ask([&] { return trax::async::GetTALogCount(ctl, kToken); }, svc_.metrics(), gone);
    if (Gone()) co_return std::string();
    if (countError) co_return "GetTALogCount failed: " + countError.message();
    const std::int64_t n = count.MSByte * 256 + count.LSByte;
    bool deleted = phase == DeletePhase::Deleting && n < cursor.phaseCount;
    if (!deleted) {
      std::string why = co_await ReadAndStore(cursor, n);
      if (!why.empty() || Gone()) co_return why;
      bool refused = false;
      if (n > 0 && cursor.next >= n) {
        co_await setPhase(DeletePhase::Deleting, n);
        if (Gone()) co_return std::string();
        deleted_ = true;
        auto [delError, del] = co_await Ask([&] { return trax::async::DelAllTALog(ctl, kToken); },
                                            svc_.metrics(), gone);
        if (Gone()) co_return std::string();
        if (delError == trax::errc::refused_by_terminal || (!delError && del.Result != 0)) {
          refused = true;
          deleted_ = false;
        } else if (delError)
          co_return "DelAllTALog failed: " + delError.message();
        else
          deleted = true;
      }
      if (!deleted) {
        // Nothing to delete, an entry the terminal would not give, or a refusal: the log stays
        // as it is, in its generation.
        if (refused) svc_.Publish(name, "LogDeleteRefused", Json::object());
        co_await setPhase(DeletePhase::Unlocking, 0);
        if (Gone()) co_return std::string();
      }
    }
    if (deleted) {
      auto next = [name](Storage& s) { return s.NewGeneration(name); };
      cursor = co_await svc_.Db(std::move(next));
      deleted_ = false;
      phase = DeletePhase::Unlocking;
      if (Gone()) co_return std::string();
      Json data = Json::object();
      data["generation"] = cursor.generation;
      svc_.Publish(name, "LogGenerationStarted", std::move(data));
    }
  }
  trax::TRAXIUMctl& ctl = *ctl_;
  auto [unlockError, unlock] =
      co_await Ask([&] { return trax::async::LockTerminal(ctl, trax::Boolean{false}, kToken); },
                   svc_.metrics(), gone);
  if (Gone()) co_return std::string();
  if (unlockError) co_return "LockTerminal (unlock) failed: " + unlockError.message();
  locked_ = false;
  co_await setPhase(DeletePhase::None, 0);
  co_return std::string();
}

void Terminal::OnEvent(const trax::EventInfo& e, std::vector<trax::Value>& params) {
  lastTraffic_ = Clock::now();
  const std::string_view name = e.name;
  if (name == "TCPClose") {
    lost_ = "the terminal closed the connection";
    Wake();
  } else if (name == "TCPError" && config_.kind == TerminalConfig::Kind::Tcp &&
             state_ != State::Connecting) {
    // The connection failed after it was made (the keepalive probes found the peer dead, a
    // reset): it carries nothing any more. A failed connect ends the open itself, and a UDP
    // receive error does not end the link.
    lost_ = "the connection failed: " + ErrorText(params);
    Wake();
  }
  Json data = Json::object();
  data["dispid"] = e.dispid;
  Json args = Json::array();
  for (std::size_t i = 0; i < e.paramCount && i < params.size(); ++i)
    args.push_back(traxtools::ToJson(e.params[i].type, params[i]));
  data["args"] = std::move(args);
  svc_.Publish(config_.name, std::string(name), std::move(data));
  if ((name == "IdentificationRequest" || name == "IdentificationRequestV2") && !params.empty())
    if (const auto* fpid = std::get_if<trax::String>(&params[0]))
      Validate(std::string(name), *fpid);
}

void Terminal::Validate(const std::string& form, const std::string& fpid) {
  const AccessConfig& a = config_.access;
  std::weak_ptr<Terminal> weak = weak_from_this();
  if (a.mode == AccessConfig::Mode::Table) {
    asio::co_spawn(
        svc_.io(),
        [](std::weak_ptr<Terminal> weak, Service& svc, std::string form,
           std::string fpid) -> asio::awaitable<void> {
          bool allowed = false;
          std::string reason;
          try {
            auto look = [fpid](Storage& s) { return s.Allowed(fpid); };
            allowed = co_await svc.Db(std::move(look));
            reason = allowed ? "in the allowed ids" : "not in the allowed ids";
          } catch (const std::exception& e) {
            reason = std::string("the allowed ids could not be read: ") + e.what();
          }
          if (auto self = weak.lock())
            self->SendVerdict(form, fpid,
                              allowed ? self->config_.access.allow : self->config_.access.deny,
                              reason);
        }(weak, svc_, form, fpid),
        asio::detached);
    return;
  }
  // The webhook, on a thread of the pool, with a deadline on the loop: whichever comes first
  // decides.
  struct Decision {
    bool done = false;
    asio::steady_timer deadline;
    explicit Decision(asio::io_context& io) : deadline(io) {}
  };
  auto d = std::make_shared<Decision>(svc_.io());
  d->deadline.expires_after(std::chrono::milliseconds(a.deadlineMs));
  d->deadline.async_wait([weak, d, form, fpid](const std::error_code&) {
    if (d->done) return;
    d->done = true;
    if (auto self = weak.lock()) {
      const AccessConfig& ac = self->config_.access;
      self->SendVerdict(form, fpid, ac.fallbackAllow ? ac.allow : ac.deny,
                        std::string("the webhook did not answer in time: fallback ") +
                            (ac.fallbackAllow ? "allow" : "deny"));
    }
  });
  Json body = Json::object();
  body["terminal"] = config_.name;
  body["form"] = form;
  body["fpid"] = fpid;
  body["time"] = NowText();
  asio::post(svc_.hooks(), [weak, d, a, form, fpid, body = traxtools::DumpLine(body),
                            &io = svc_.io()]() {
    int verdict = -1;
    std::string reason;
    try {
      httplib::Client client(a.webhookHost, a.webhookPort);
      const auto limit = std::chrono::milliseconds(a.deadlineMs);
      client.set_connection_timeout(limit);
      client.set_read_timeout(limit);
      client.set_write_timeout(limit);
      auto res = client.Post(a.webhookPath.c_str(), body, "application/json");
      if (!res) {
        reason = "the webhook failed: " + httplib::to_string(res.error());
      } else if (res->status != 200) {
        reason = "the webhook answered HTTP " + std::to_string(res->status);
      } else {
        Json j = Json::parse(res->body.size() <= 65536 ? res->body : std::string("x"));
        if (j.is_object() && j.contains("allow") && j["allow"].is_boolean()) {
          verdict = j["allow"].get<bool>() ? a.allow : a.deny;
          reason = std::string("the webhook ") + (j["allow"].get<bool>() ? "allowed" : "denied");
        } else if (j.is_object() && j.contains("verdict") && j["verdict"].is_number_integer() &&
                   j["verdict"].get<long long>() >= 0 && j["verdict"].get<long long>() <= 255) {
          verdict = j["verdict"].get<int>();
          reason = "the webhook's verdict";
        } else {
          reason = "the webhook's answer has no \"allow\" or \"verdict\"";
        }
      }
    } catch (const std::exception& e) {
      reason = std::string("the webhook's answer is not JSON: ") + e.what();
    }
    asio::post(io, [weak, d, verdict, reason, form, fpid] {
      if (d->done) return;
      d->done = true;
      d->deadline.cancel();
      if (auto self = weak.lock()) {
        const AccessConfig& ac = self->config_.access;
        const int v = verdict >= 0 ? verdict : (ac.fallbackAllow ? ac.allow : ac.deny);
        self->SendVerdict(
            form, fpid, v,
            verdict >= 0 ? reason : reason + ": fallback " + (ac.fallbackAllow ? "allow" : "deny"));
      }
    });
  });
}

void Terminal::SendVerdict(const std::string& form, const std::string& fpid, int verdict,
                           std::string reason) {
  if (ctl_) {
    ++svc_.metrics().commands;
    std::vector<trax::Value> args{trax::Value{static_cast<Byte>(verdict)}};
    const std::string method = "AccessValidation";
    trax::AsyncInvoke(*ctl_, method, args, [](trax::Completion&&) {});
  } else {
    reason += " (not sent: the terminal is offline)";
  }
  ++svc_.metrics().accessDecisions;
  AccessDecision d{config_.name, NowText(), form, fpid, verdict, reason};
  svc_.DbPost([d](Storage& s) { s.StoreDecision(d); });
  Json data = Json::object();
  data["form"] = form;
  data["fpid"] = fpid;
  data["verdict"] = verdict;
  data["allowed"] = verdict == config_.access.allow && verdict != config_.access.deny;
  data["reason"] = d.reason;
  svc_.Publish(config_.name, "AccessDecision", std::move(data));
}

}  // namespace traxd
