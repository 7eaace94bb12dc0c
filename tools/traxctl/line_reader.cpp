#include "tools/traxctl/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <system_error>

namespace traxctl {

LineReader::LineReader(asio::io_context& io, LineHandler onLine, EndHandler onEnd)
    : io_(io), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {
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

bool LineReader::Deliver(std::string line) {
  std::unique_lock lock(mutex_);
  if (stopped_) return false;
  done_ = false;
  asio::post(io_, [this, line = std::move(line)]() mutable { onLine_(std::move(line)); });
  cv_.wait(lock, [this] { return done_ || stopped_; });
  return !stopped_;
}

void LineReader::Run() {
  std::string pending;
  char chunk[4096];
  bool end = false;
  while (true) {
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!Deliver(std::move(line))) return;
    }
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
