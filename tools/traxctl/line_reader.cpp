#include "tools/traxctl/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <system_error>

namespace traxctl {

LineReader::LineReader(asio::io_context& io, LineHandler onLine, EndHandler onOverlong,
                       EndHandler onEnd)
    : io_(io),
      onLine_(std::move(onLine)),
      onOverlong_(std::move(onOverlong)),
      onEnd_(std::move(onEnd)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
}

LineReader::~LineReader() {
  Stop();
  if (thread_.joinable()) thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LineReader::Start() {
  thread_ = std::thread([this] { Run(); });
}

void LineReader::Next() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

void LineReader::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  char c = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
}

bool LineReader::Post(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (stopped_) return false;
  done_ = false;
  asio::post(io_, std::move(handler));
  cv_.wait(lock, [this] { return done_ || stopped_; });
  return !stopped_;
}

bool LineReader::Deliver(std::string line) {
  return Post([this, line = std::move(line)]() mutable { onLine_(std::move(line)); });
}

bool LineReader::DeliverOverlong() {
  return Post([this] { onOverlong_(); });
}

void LineReader::Run() {
  // pending holds the bytes of the lines not yet delivered; scanned, how far it has been
  // searched for a line end, so that every byte is looked at once. A line that grows beyond
  // kMaxLine is dropped (skipping) up to its line end.
  std::string pending;
  std::size_t scanned = 0;
  bool skipping = false;
  char chunk[65536];
  bool end = false;
  while (true) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = pending.find('\n', scanned);
      if (nl == std::string::npos) break;
      const std::size_t length = nl - start;
      bool ok = true;
      if (skipping) {
        skipping = false;
      } else if (length > kMaxLine) {
        ok = DeliverOverlong();
      } else {
        std::string line = pending.substr(start, length);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ok = Deliver(std::move(line));
      }
      if (!ok) return;
      start = scanned = nl + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (!skipping && pending.size() > kMaxLine) {
      if (!DeliverOverlong()) return;
      skipping = true;
    }
    if (skipping) pending.clear(), scanned = 0;
    if (end) {
      if (!pending.empty() && !Deliver(std::move(pending))) return;
      std::lock_guard lock(mutex_);
      if (!stopped_) asio::post(io_, [this] { onEnd_(); });
      return;
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      end = true;
      continue;
    }
    if (fds[1].revents != 0) return;  // stopped
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      pending.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      end = true;
    }
  }
}

}  // namespace traxctl
