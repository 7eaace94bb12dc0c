// Helpers of the integration tests of the Asio platform: loopback sockets, a pseudo-terminal,
// a platform that records every notification on its way to the control, an event sink, and
// bounded runs of the loop. Everything talks to 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// After the standard headers: Asio's configuration reads theirs (aligned allocation).
#include <asio.hpp>

#include "control/core.h"
#include "control/events.h"
#include "control/traxiumctl.h"
#include "platform/asio_platform.h"
#include "platform/platform.h"
#include "tests/support/loopback_address.h"
#include "tests/support/run_loop.h"
#include "tests/support/tapped_platform.h"

namespace trax::asio_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of the whole process so far, in seconds.
inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using testing::RunFor;
using testing::RunUntil;

// ------------------------------------------------------------------------ loopback sockets

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

using testing::Loopback;

// A socket of the type bound to 127.0.0.1 on a free port of 20000 to 59999 (the control takes
// every port; half of these are above the signed 16-bit range). Each process walks the range
// from a place of its own, so that a port just freed is not handed out again at once.
inline Fd BindLoopback(int type, std::uint16_t& port) {
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::uint16_t p = static_cast<std::uint16_t>(20000 + next.fetch_add(37) % 40000);
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(p);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      port = p;
      return fd;
    }
  }
  throw std::runtime_error("no free loopback port");
}

// A port on which nothing listens now (a UDP or TCP socket may take it next).
inline std::uint16_t FreePort(int type) {
  std::uint16_t port = 0;
  BindLoopback(type, port);
  return port;
}

// Waits up to the limit for the events on fd; true when they came.
inline bool WaitFd(int fd, short events, Clock::duration limit) {
  pollfd p{fd, events, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  return ::poll(&p, 1, ms) == 1;
}

class TcpListener {
 public:
  explicit TcpListener(int backlog = 64) {
    fd_ = BindLoopback(SOCK_STREAM, port_);
    if (::listen(fd_.get(), backlog) != 0) throw std::runtime_error("listen");
  }
  std::uint16_t port() const { return port_; }
  Integer iport() const { return static_cast<Integer>(port_); }
  // The next connection, or an empty Fd when none came within the limit.
  Fd Accept(Clock::duration limit = 1s) {
    if (!WaitFd(fd_.get(), POLLIN, limit)) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  void Close() { fd_.Reset(); }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// A listener that never answers a connect: its accept queue (backlog 0) is full with
// connections that it never accepts, so the kernel drops every further SYN.
struct SilentListener {
  TcpListener listener{0};
  std::vector<Fd> fillers;
  SilentListener() {
    for (int i = 0; i < 2; ++i) {
      Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in a = Loopback(listener.port());
      ::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (i == 0) WaitFd(f.get(), POLLOUT, 500ms);  // the first one fills the queue
      fillers.push_back(std::move(f));
    }
  }
};

// Non-blocking client socket to 127.0.0.1:port, connected (or failed) within the limit.
inline Fd ConnectTcp(std::uint16_t port) {
  Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(port);
  if (::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return f;
}

// Writes everything to a socket or a pty master, waiting while its buffer is full.
inline void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());  // a pty
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && WaitFd(fd, POLLOUT, 1s)) continue;
      throw std::runtime_error("send failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads from a stream until n bytes have come, the peer closed, or the limit passed.
inline std::string ReadN(int fd, std::size_t n, Clock::duration limit = 1s) {
  std::string out;
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (out.size() < n) {
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero() || !WaitFd(fd, POLLIN, left)) break;
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// ------------------------------------------------------------------------- pseudo-terminal

// A pseudo-terminal pair: the control opens the slave by its path, the test plays the
// terminal on the master.
struct Pty {
  Fd master, slave;
  std::string path;
  Pty() {
    int m = -1, s = -1;
    char name[128] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    master = Fd(m);
    slave = Fd(s);
    path = name;
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  }
  termios SlaveAttributes() const {
    termios t{};
    ::tcgetattr(slave.get(), &t);
    return t;
  }
};

// --------------------------------------------------------------- recording the notifications

using tapped::LinkSink;
using tapped::Recorder;

// A control on the real Asio platform of io, whose notifications are recorded.
struct TappedControl : tapped::TappedControl {
  explicit TappedControl(asio::io_context& io, ControlOptions options = {})
      : tapped::TappedControl(platform::MakeAsioPlatform(io), std::move(options)) {}
};

}  // namespace trax::asio_test
