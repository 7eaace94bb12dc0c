// The Win32 message loop of a thread as an Asio execution context, and its executor: a Windows
// host co_spawns its coroutines on the thread's loop and awaits the control's calls
// (control/async.h) there, with no io_context at all.
//
//   trax::platform::MessageLoop loop;  // on the thread whose message loop serves it
//   trax::TRAXIUMctl ctl(trax::platform::MakeWin32Platform());
//   asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
//     trax::Completion c = co_await trax::async::TestNodeLink(ctl, asio::use_awaitable);
//     ...
//   }, asio::detached);
//   // then the host's own GetMessage/DispatchMessage loop (or any wait of a control)
//
// MessageLoop::executor_type serves wherever Asio wants an asio::any_io_executor, with the
// properties that one requires:
// - context: the MessageLoop, an asio::execution_context.
// - blocking.never (asio::post, asio::defer, the control's completions to a coroutine on the
//   loop): the function runs later, as a message of the thread's window, never inside the
//   call. Posted on the loop's thread, functions run in the order they came, in line with the
//   controls' own posts on that thread (a plain callback's completion among them).
// - blocking.possibly (asio::dispatch): on the loop's thread the function runs at once, inside
//   the call, and what it throws reaches the caller; on another thread it is posted.
// - relationship.fork and relationship.continuation: both are kept and reported; they post
//   alike.
// - outstanding_work.tracked and .untracked: a tracked executor counts as work of the loop for
//   as long as it lives (co_spawn holds one for its coroutine, a call of the control in flight
//   one for its handler), as does a function that waits to run; outstanding_work() tells how
//   much there is. The loop holds the thread's window for its whole life, and work must not
//   outlive the loop: so the window is there while there is work, also when no control of the
//   thread is left, and a post from another thread always finds it.
//
// Threads: the loop belongs to the thread that made it. Its executors may be copied, destroyed
// and given functions on any thread; a function given on another thread is posted across to
// the loop's thread (in order with the others given from other threads) and runs from its
// message loop, never on the caller's thread.
//
// What runs on it: co_spawn of an asio::awaitable, asio::post, asio::dispatch and asio::defer,
// the control's completions to handlers of the loop (asio::use_awaitable in a coroutine on it,
// asio::experimental::deferred launched there), and what is built on those
// (asio::experimental::awaitable_operators, parallel groups). An asio::steady_timer on the loop
// works as well: Asio gives the context a timer service that waits on a thread of Asio's own
// (made with the loop's first timer), and the timer's completions come back to the loop as
// functions posted from that thread. Asio's sockets and other I/O objects would take their
// services the same way; the control needs none of them, and they are untried here.
//
// Lifetime: create the loop on its thread, and destroy it there once nothing awaits on it any
// more (outstanding_work() == 0 says so). Destroying it shuts its services down (the pending
// waits of its timers are destroyed unrun) and destroys unrun the functions that wait; a
// function given to one of its executors after that is destroyed at once, unrun, and a tracked
// executor may still let go of its work. Like an io_context, a loop that is gone must not be
// reached through query(context) any more. A thread that never dispatches its messages runs
// nothing that was posted to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include "win32_platform.h"

namespace trax::platform {

namespace detail {

// A function given to a loop's executor, waiting to run.
class LoopOp {
 public:
  virtual ~LoopOp() = default;
  virtual void Run() = 0;
};

template <class F>
class LoopOpFor final : public LoopOp {
 public:
  template <class G>
  explicit LoopOpFor(G&& f) : f_(std::forward<G>(f)) {}
  void Run() override { f_(); }

 private:
  F f_;
};

// What a loop shares with its executors and with the functions it has posted to the thread's
// window, so that they outlive it safely. Two queues: the functions posted on the loop's
// thread, and those posted from other threads; each function is run by one function posted to
// the thread's window, so that the loop's own functions keep their place among the controls'
// posts on that thread.
class LoopState : public std::enable_shared_from_this<LoopState> {
 public:
  // On the loop's thread.
  LoopState() : thread_(std::this_thread::get_id()), poster_(ThreadLoopPoster()) {}
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;

  bool OnLoopThread() const noexcept { return std::this_thread::get_id() == thread_; }
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  void WorkStarted() noexcept { work_.fetch_add(1, std::memory_order_relaxed); }
  void WorkFinished() noexcept { work_.fetch_sub(1, std::memory_order_acq_rel); }
  std::size_t Work() const noexcept { return work_.load(std::memory_order_acquire); }

  // From any thread: op runs later from the loop's thread; once closed, it is destroyed now.
  void Post(std::unique_ptr<LoopOp> op) {
    const bool local = OnLoopThread();
    std::unique_lock<std::mutex> lock(mutex_);
    if (Closed()) {
      lock.unlock();
      return;  // op goes here, unrun
    }
    auto& queue = local ? local_ : across_;
    queue.push_back(std::move(op));
    WorkStarted();
    try {
      poster_([self = shared_from_this(), local] { self->RunNext(local); });
    } catch (...) {
      op = std::move(queue.back());
      queue.pop_back();
      WorkFinished();
      lock.unlock();
      throw;
    }
  }

  // On the loop's thread: destroys unrun what waits and lets the thread's window go.
  void Close() noexcept {
    std::deque<std::unique_ptr<LoopOp>> local, across;
    std::function<void(std::function<void()>)> poster;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_.store(true, std::memory_order_release);
      local.swap(local_);
      across.swap(across_);
      poster.swap(poster_);
    }
    const std::size_t n = local.size() + across.size();
    local.clear();
    across.clear();
    work_.fetch_sub(n, std::memory_order_acq_rel);
  }

 private:
  void RunNext(bool local) {
    struct Taken {
      LoopState& state;
      std::unique_ptr<LoopOp> op;
      ~Taken() {
        if (!op) return;
        op.reset();
        state.WorkFinished();
      }
    } taken{*this, nullptr};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& queue = local ? local_ : across_;
      if (queue.empty()) return;  // closed meanwhile
      taken.op = std::move(queue.front());
      queue.pop_front();
    }
    // What it throws is dropped by the window, which runs the next message as ever.
    taken.op->Run();
  }

  const std::thread::id thread_;
  std::mutex mutex_;
  std::function<void(std::function<void()>)> poster_;  // holds the thread's window
  std::deque<std::unique_ptr<LoopOp>> local_;
  std::deque<std::unique_ptr<LoopOp>> across_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> work_{0};
};

}  // namespace detail

class MessageLoop : public asio::execution_context {
 public:
  class executor_type;

  // For the calling thread's message loop (makes the thread's window if it has none).
  MessageLoop() : state_(std::make_shared<detail::LoopState>()) {}
  ~MessageLoop() {
    // Services first: what they destroy may still post to the loop.
    shutdown();
    destroy();
    state_->Close();
  }

  executor_type get_executor() noexcept;
  // True on the loop's own thread.
  bool running_in_this_thread() const noexcept { return state_->OnLoopThread(); }
  // Tracked executors alive plus functions waiting to run.
  std::size_t outstanding_work() const noexcept { return state_->Work(); }

 private:
  std::shared_ptr<detail::LoopState> state_;
};

class MessageLoop::executor_type {
 public:
  executor_type(const executor_type& other) noexcept
      : loop_(other.loop_), state_(other.state_), bits_(other.bits_) {
    Start();
  }
  executor_type(executor_type&& other) noexcept
      : loop_(other.loop_), state_(std::move(other.state_)), bits_(other.bits_) {}
  executor_type& operator=(const executor_type& other) noexcept {
    executor_type copy(other);
    Swap(copy);
    return *this;
  }
  executor_type& operator=(executor_type&& other) noexcept {
    executor_type taken(std::move(other));
    Swap(taken);
    return *this;
  }
  ~executor_type() { Finish(); }

  MessageLoop& query(asio::execution::context_t) const noexcept { return *loop_; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return (bits_ & kNever) ? asio::execution::blocking_t(asio::execution::blocking.never)
                            : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  asio::execution::relationship_t query(asio::execution::relationship_t) const noexcept {
    return (bits_ & kContinuation)
               ? asio::execution::relationship_t(asio::execution::relationship.continuation)
               : asio::execution::relationship_t(asio::execution::relationship.fork);
  }
  asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) const noexcept {
    return (bits_ & kTracked)
               ? asio::execution::outstanding_work_t(asio::execution::outstanding_work.tracked)
               : asio::execution::outstanding_work_t(asio::execution::outstanding_work.untracked);
  }

  executor_type require(asio::execution::blocking_t::never_t) const noexcept {
    return With(bits_ | kNever);
  }
  executor_type require(asio::execution::blocking_t::possibly_t) const noexcept {
    return With(bits_ & ~kNever);
  }
  executor_type require(asio::execution::relationship_t::fork_t) const noexcept {
    return With(bits_ & ~kContinuation);
  }
  executor_type require(asio::execution::relationship_t::continuation_t) const noexcept {
    return With(bits_ | kContinuation);
  }
  executor_type require(asio::execution::outstanding_work_t::tracked_t) const noexcept {
    return With(bits_ | kTracked);
  }
  executor_type require(asio::execution::outstanding_work_t::untracked_t) const noexcept {
    return With(bits_ & ~kTracked);
  }

  template <class F>
  void execute(F&& f) const {
    using Function = std::decay_t<F>;
    if (!(bits_ & kNever) && state_->OnLoopThread() && !state_->Closed()) {
      Function run(std::forward<F>(f));
      run();
      return;
    }
    state_->Post(std::make_unique<detail::LoopOpFor<Function>>(std::forward<F>(f)));
  }

  bool running_in_this_thread() const noexcept { return state_->OnLoopThread(); }

  // The same loop and the same blocking and relationship (tracked or not alike).
  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.loop_ == b.loop_ && (a.bits_ & ~kTracked) == (b.bits_ & ~kTracked);
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
    return !(a == b);
  }

 private:
  friend class MessageLoop;
  static constexpr unsigned kNever = 1;
  static constexpr unsigned kContinuation = 2;
  static constexpr unsigned kTracked = 4;

  executor_type(MessageLoop* loop, std::shared_ptr<detail::LoopState> state, unsigned bits) noexcept
      : loop_(loop), state_(std::move(state)), bits_(bits) {
    Start();
  }
  executor_type With(unsigned bits) const noexcept { return executor_type(loop_, state_, bits); }
  void Start() noexcept {
    if (state_ && (bits_ & kTracked)) state_->WorkStarted();
  }
  void Finish() noexcept {
    if (state_ && (bits_ & kTracked)) state_->WorkFinished();
  }
  void Swap(executor_type& other) noexcept {
    std::swap(loop_, other.loop_);
    state_.swap(other.state_);
    std::swap(bits_, other.bits_);
  }

  MessageLoop* loop_;
  std::shared_ptr<detail::LoopState> state_;  // empty once moved from
  unsigned bits_;
};

inline MessageLoop::executor_type MessageLoop::get_executor() noexcept {
  return executor_type(this, state_, 0);
}

static_assert(asio::execution::is_executor<MessageLoop::executor_type>::value);
static_assert(std::is_constructible_v<asio::any_io_executor, MessageLoop::executor_type>);

}  // namespace trax::platform
