#include "tools/traxctl/line_reader.h"

#include <condition_variable>
#include <mutex>

namespace traxctl {

struct LineReader::State {
  Loop* loop;
  LineHandler onLine;
  EndHandler onEnd;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = true;
  bool stopped = false;
  StandardInput input;

  // Hands a line to the loop thread and waits until it is done; false once stopped. Nothing
  // is posted after Stop, so a reader left behind never reaches the loop.
  bool Deliver(std::string line) {
    std::unique_lock lock(mutex);
    if (stopped) return false;
    done = false;
    loop->Post([this, line = std::move(line)]() mutable { onLine(std::move(line)); });
    cv.wait(lock, [this] { return done || stopped; });
    return !stopped;
  }
};

LineReader::LineReader(Loop& loop, LineHandler onLine, EndHandler onEnd)
    : state_(std::make_shared<State>()) {
  state_->loop = &loop;
  state_->onLine = std::move(onLine);
  state_->onEnd = std::move(onEnd);
}

LineReader::~LineReader() {
  Stop();
  if (!thread_.joinable()) return;
  if (state_->input.Wakes())
    thread_.join();
  else
    thread_.detach();
}

void LineReader::Start() {
  thread_ = std::thread([state = state_] { Run(state); });
}

void LineReader::Next() {
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  state_->cv.notify_all();
}

void LineReader::Stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->cv.notify_all();
  state_->input.Wake();
}

void LineReader::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::string pending;
  char chunk[4096];
  bool end = false;
  while (true) {
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!s.Deliver(std::move(line))) return;
    }
    if (end) {
      if (!pending.empty() && !s.Deliver(std::move(pending))) return;
      std::lock_guard lock(s.mutex);
      if (!s.stopped) s.loop->Post([&s] { s.onEnd(); });
      return;
    }
    long n = s.input.Read(chunk, sizeof chunk);
    if (n < 0) return;  // stopped
    if (n == 0)
      end = true;
    else
      pending.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace traxctl
