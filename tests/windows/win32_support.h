// Helpers of the integration tests of the Windows platform: loopback sockets on 127.0.0.1
// (the test plays the terminal on them, from the test's own thread between turns of the
// message loop), a platform that records every notification on its way to the control, an
// event sink, and bounded runs of the thread's message loop.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/core.h"
#include "control/events.h"
#include "control/traxiumctl.h"
#include "platform/platform.h"
#include "platform/win32_platform.h"
#include "tests/support/tapped_platform.h"

namespace trax::win32_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of the whole process so far, in seconds.
inline double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto value = [](const FILETIME& f) {
    return (static_cast<unsigned long long>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 1e7;
  };
  return value(kernel) + value(user);
}

// ------------------------------------------------------------------------- the message loop

// Dispatches the thread's messages until pred() holds or the limit has passed, blocking
// between them; true when pred() held.
template <class Pred>
bool RunUntil(Pred pred, Clock::duration limit = 3s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    MSG m;
    bool any = false;
    while (!pred() && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      any = true;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (pred()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    if (!any)
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
  }
  return true;
}

inline void RunFor(Clock::duration d) {
  RunUntil([] { return false; }, d);
}

// ------------------------------------------------------------------------ loopback sockets

struct Winsock {
  Winsock() {
    WSADATA d;
    if (WSAStartup(MAKEWORD(2, 2), &d) != 0) throw std::runtime_error("WSAStartup");
  }
  ~Winsock() { WSACleanup(); }
};

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket that closes itself.
class Sock {
 public:
  Sock() = default;
  explicit Sock(SOCKET s) : s_(s) {}
  Sock(Sock&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  Sock& operator=(Sock&& o) noexcept {
    if (this != &o) {
      Reset();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  ~Sock() { Reset(); }
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }
  void Reset() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// A socket of the type bound to 127.0.0.1 on a free port below 32768 (the control's port
// parameters are 16-bit Integers).
inline Sock BindLoopback(int type, std::uint16_t& port) {
  static unsigned next = 20000 + GetCurrentProcessId() * 7919u % 9000;
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto p = static_cast<std::uint16_t>(20000 + (next += 37) % 12000);
    Sock s(socket(AF_INET, type, 0));
    if (!s) throw std::runtime_error("socket");
    BOOL exclusive = TRUE;
    setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in a = Loopback(p);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      port = p;
      return s;
    }
  }
  throw std::runtime_error("no free loopback port");
}

inline std::uint16_t FreePort(int type) {
  std::uint16_t port = 0;
  BindLoopback(type, port);
  return port;
}

// Waits up to the limit until the socket is readable (or, write, writable).
inline bool Ready(SOCKET s, Clock::duration limit, bool write = false) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
  return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv) == 1;
}

class TcpListener {
 public:
  explicit TcpListener(int backlog = 64) {
    s_ = BindLoopback(SOCK_STREAM, port_);
    if (listen(s_.get(), backlog) != 0) throw std::runtime_error("listen");
  }
  std::uint16_t port() const { return port_; }
  Integer iport() const { return static_cast<Integer>(port_); }
  // The next connection, or an empty Sock when none came within the limit.
  Sock Accept(Clock::duration limit = 1s) {
    if (!Ready(s_.get(), limit)) return Sock();
    return Sock(accept(s_.get(), nullptr, nullptr));
  }

 private:
  Sock s_;
  std::uint16_t port_ = 0;
};

inline void SendAll(SOCKET s, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads from a stream until n bytes have come, the peer closed, or the limit passed.
inline std::string ReadN(SOCKET s, std::size_t n, Clock::duration limit = 1s) {
  std::string out;
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (out.size() < n) {
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero() || !Ready(s, left)) break;
    int r = recv(s, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// True when the peer of a stream ends it within the limit.
inline bool SeesEnd(SOCKET s, Clock::duration limit = 1s) {
  const auto end = Clock::now() + limit;
  char buf[256];
  while (true) {
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero() || !Ready(s, left)) return false;
    int r = recv(s, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

// --------------------------------------------------------------- recording the notifications

using tapped::LinkSink;
using tapped::Recorder;

// A control on the real Windows platform of this thread, whose notifications are recorded.
struct TappedControl : tapped::TappedControl {
  explicit TappedControl(ControlOptions options = {})
      : tapped::TappedControl(platform::MakeWin32Platform(), std::move(options)) {}
};

}  // namespace trax::win32_test
