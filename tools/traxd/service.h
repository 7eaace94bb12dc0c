// traxd's service: one loop thread (the io_context that main runs) owns every terminal and
// every control; the storage runs on a thread of its own, webhook calls on a small pool, and
// the HTTP server on threads of its own. They meet only by posting: work goes to the storage
// thread and its result comes back to the loop, an HTTP request posts into the loop and waits
// for its answer on its own thread.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include "tools/traxd/config.h"
#include "tools/traxd/events.h"
#include "tools/traxd/storage.h"

namespace traxd {

class Terminal;

struct Metrics {
  std::atomic<std::uint64_t> commands{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> logStored{0};
  std::atomic<std::uint64_t> accessDecisions{0};
  std::atomic<std::uint64_t> storageErrors{0};
  std::atomic<std::uint64_t> leasesTaken{0};
  std::atomic<std::uint64_t> leasesLost{0};
  std::atomic<int> leasesHeld{0};
};

// The UTC time as ISO 8601 with milliseconds.
std::string NowText();
std::string TimeText(std::chrono::system_clock::time_point t);

class Service {
 public:
  Service(asio::io_context& io, Config config, std::unique_ptr<Storage> storage);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // On the loop: starts every terminal of the configuration (with a shared database, those whose
  // leases this instance takes).
  void Start();
  // The HTTP address stored with this instance's leases; before Start.
  void SetAddress(std::string address) { address_ = std::move(address); }
  const std::string& address() const { return address_; }
  // True with a database that several instances share (terminals served by leases).
  bool shared() const { return shared_; }
  // On the loop: stops every terminal (closing its link) and lets the loop run out.
  void Stop();

  // On the loop. Add: false with the reason when the name is taken. Remove: false when there
  // is no such terminal.
  bool Add(TerminalConfig config, std::string& why);
  bool Remove(const std::string& name);
  // On the loop: terminals that are new in the file are added, those gone from it removed,
  // those changed restarted; the rest, and those added through the API, go on untouched.
  void Reload(const Config& config);

  std::shared_ptr<Terminal> Find(const std::string& name) const;
  // On the loop: whether a terminal of that name is configured (served here or elsewhere).
  bool Known(const std::string& name) const;
  std::vector<std::string> KnownNames() const;
  Json TerminalsJson() const;  // on the loop
  // Terminals by state, for the metrics; on the loop.
  std::map<std::string, int> StateCounts() const;

  asio::io_context& io() { return io_; }
  EventHub& events() { return events_; }
  Metrics& metrics() { return metrics_; }
  const Config& config() const { return config_; }
  asio::thread_pool& hooks() { return hooks_; }

  // Runs f(storage) on the storage thread; the coroutine resumes on its own executor with the
  // result, or the exception f threw.
  template <class F>
  asio::awaitable<std::invoke_result_t<F, Storage&>> Db(F f) {
    using R = std::invoke_result_t<F, Storage&>;
    auto ex = co_await asio::this_coro::executor;
    auto initiate = [this, ex](auto handler, F fn) mutable {
      // The loop keeps running until the result is back (also while the service stops).
      auto work = asio::make_work_guard(ex);
      asio::post(db_, [this, ex, work = std::move(work), fn = std::move(fn),
                       handler = std::move(handler)]() mutable {
        std::exception_ptr e;
        R r{};
        try {
          r = fn(*storage_);
        } catch (...) {
          e = std::current_exception();
        }
        asio::post(ex, [handler = std::move(handler), e, r = std::move(r)]() mutable {
          std::move(handler)(e, std::move(r));
        });
        work.reset();
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(std::exception_ptr, R)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
  }
  // Runs f(storage) on the storage thread, later. A write that fails because the database cannot
  // be reached is kept (up to a bound, the oldest dropped first) and made again, in order,
  // before the next one; any other failure is dropped.
  void DbPost(std::function<void(Storage&)> f);
  // From a thread other than the loop's or the storage's: runs f(storage) and waits for it.
  template <class F>
  std::invoke_result_t<F, Storage&> DbWait(F f) {
    std::packaged_task<std::invoke_result_t<F, Storage&>()> task(
        [this, f = std::move(f)]() mutable { return f(*storage_); });
    auto future = task.get_future();
    asio::post(db_, std::move(task));
    return future.get();
  }

  // An event of a terminal: numbered, streamed and stored.
  void Publish(const std::string& terminal, const std::string& name, Json data);
  // A terminal's state, stored with the events of the same 100 ms (only its latest state).
  void SaveState(TerminalStateRow row);

 private:
  // Stores what was published and saved since the last flush, later (within 100 ms).
  void QueueFlush();
  void FlushEvents();
  bool StartTerminal(const TerminalConfig& config);
  void StopTerminal(const std::string& name);
  asio::awaitable<void> LeaseLoop();
  void ApplyLeases(const LeaseRound& round);
  void LeasesExpired();
  // On the storage thread: the writes kept while the database could not be reached.
  bool DrainKept(Storage& s);

  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Config config_;
  std::unique_ptr<Storage> storage_;
  asio::thread_pool db_{1};
  asio::thread_pool hooks_{4};
  std::map<std::string, std::shared_ptr<Terminal>> terminals_;
  // Shared database: every terminal configured (those of terminals_ are served here).
  bool shared_ = false;
  bool stopping_ = false;
  std::map<std::string, TerminalConfig> known_;
  std::string address_;
  std::chrono::steady_clock::time_point leaseValid_{};  // until then this instance's leases hold
  asio::steady_timer leaseTimer_;
  asio::steady_timer leaseDeadline_;
  // The storage thread's own: writes that wait for the database.
  std::deque<std::function<void(Storage&)>> kept_;
  EventHub events_;
  Metrics metrics_;
  std::vector<EventRow> unstored_;
  std::map<std::string, TerminalStateRow> unsavedStates_;
  bool flushQueued_ = false;
};

}  // namespace traxd
