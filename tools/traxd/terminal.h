// One terminal of the fleet: a state machine over the control's async API (offline,
// connecting, setting up, online) with its back-off, its dead-peer test, its log collector and
// its access validation. Everything here runs on the loop thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "control/surface.h"
#include "control/traxiumctl.h"
#include "tools/traxd/config.h"
#include "tools/traxd/storage.h"

namespace traxd {

class Service;

enum class State { Offline, Connecting, SettingUp, Online };
const char* StateName(State s);

// The back-off before a terminal that failed is opened again: exponential with jitter, from
// 1 s doubling to 60 s. The delay is half to all of the step; NextBackoff is the step after it.
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{60000};
std::chrono::milliseconds BackoffDelay(std::chrono::milliseconds step, std::mt19937& rng);
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds step);

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  Terminal(Service& service, TerminalConfig config);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Starts the terminal's coroutine on the loop.
  void Start();
  // Ends it: the link is closed, the control destroyed, pending calls dropped.
  void Stop();

  const TerminalConfig& config() const { return config_; }
  State state() const { return state_; }
  Json ToJson() const;

  // Reads the log now (on demand), if the terminal is online.
  void CollectNow();

  // The control, while a link is open (null otherwise); for the API's calls.
  trax::TRAXIUMctl* control() { return state_ == State::Online ? ctl_.get() : nullptr; }
  // The control's detail of its last failure.
  std::string LastDetail() const;

 private:
  asio::awaitable<void> Run();
  // One session: open, set up, serve while online. Returns the reason it ended.
  asio::awaitable<std::string> Session();
  asio::awaitable<std::string> Serve();
  // The log: count, read what is not stored, store it; the deletion when it is configured (or
  // a deletion that a restart left unfinished). Returns an empty text, or why it failed.
  asio::awaitable<std::string> Collect();
  asio::awaitable<std::string> ReadAndStore(LogCursor& cursor, std::int64_t count);
  asio::awaitable<std::string> DeleteSequence(LogCursor cursor);
  // Waits for the timer (or a wake-up); false when the terminal is stopping.
  asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d);
  void Wake();

  void SetState(State s, std::string reason = {});
  void OnEvent(const trax::EventInfo& e, std::vector<trax::Value>& params);
  void Validate(const std::string& form, const std::string& fpid);
  void SendVerdict(const std::string& form, const std::string& fpid, int verdict,
                   std::string reason);
  bool Gone() const { return stopping_ || !ctl_; }

  Service& svc_;
  TerminalConfig config_;
  std::unique_ptr<trax::EventAdapter> sink_;
  std::unique_ptr<trax::TRAXIUMctl> ctl_;
  asio::steady_timer timer_;
  State state_ = State::Offline;
  std::string reason_;
  std::string since_;
  std::string firmware_;
  std::string lost_;  // set by an event that ends the session (the terminal closed the link)
  bool stopping_ = false;
  bool collectWanted_ = false;
  bool running_ = false;
  bool locked_ = false;   // a lock of the deletion was sent and not undone
  bool deleted_ = false;  // the deletion was sent and its new generation is not yet stored
  std::chrono::steady_clock::time_point lastTraffic_;
  std::chrono::steady_clock::time_point nextCollect_;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  std::mt19937 rng_;
  std::int64_t storedCount_ = 0;
  // The log cursor as the last collection left it: read from the store once a session, then
  // moved by this terminal alone (each move as the store gives it back); empty when unknown.
  std::optional<LogCursor> cursor_;
  // When the last stored entry was last compared with the terminal's.
  std::chrono::steady_clock::time_point verified_;
  std::uint64_t reconnects_ = 0;
};

}  // namespace traxd
