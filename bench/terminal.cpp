// trax_bench_terminal: the terminal's side of the link benchmarks, as lean as it can be. It
// answers every command frame at once with a frame of the same operation code and no
// arguments, on one link kind:
//
//   trax_bench_terminal --tcp [--port P]   TCP server on 127.0.0.1, any number of connections
//   trax_bench_terminal --tcp --listeners N
//                                          the same on N ports at once, as N terminals would be
//   trax_bench_terminal --udp [--port P]   UDP socket on 127.0.0.1, answers each sender
//   trax_bench_terminal --pty              a pseudo-terminal, raw on both sides
//
// The first line on standard output is the port (TCP, UDP; with --listeners the N ports, each
// after a space) or the slave's path (pty). Without --port a port is a free one of 20000 to
// 59999 (the control takes every port). The terminal
// exits at the end of standard input (so it ends with the process that started it) or on SIGTERM.
// One thread, one epoll set, non-blocking descriptors.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "link/frame.h"
#include "tests/support/loopback_address.h"

namespace {

using trax::Byte;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "trax_bench_terminal: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail("fcntl");
}

// The answer to every operation code, as frame text and as datagram.
struct Answers {
  std::array<std::string, 256> text;
  std::array<std::string, 256> datagram;
  Answers() {
    for (int op = 0; op < 256; ++op) {
      text[op] = trax::link::BuildFrame(static_cast<Byte>(op), 0, {}, 0, false);
      datagram[op] = trax::link::FrameToDatagram(
          trax::link::BuildFrame(static_cast<Byte>(op), 0, {}, 0, true));
    }
  }
};

// Finds the frames of a byte stream: STX, the two digits of the operation code, anything up to
// ETX. The checksum is the control's business, not this terminal's.
class FrameFinder {
 public:
  // Appends the answer of every frame that ends within the bytes to out.
  void Feed(std::string_view bytes, const Answers& answers, std::string& out) {
    for (char c : bytes) {
      if (c == trax::link::STX) {
        digits_ = 0;
        op_ = 0;
        inFrame_ = true;
      } else if (!inFrame_) {
        continue;
      } else if (c == trax::link::ETX) {
        inFrame_ = false;
        if (digits_ == 2) out += answers.text[op_];
      } else if (digits_ < 2) {
        if (!trax::link::IsHexDigit(c)) {
          inFrame_ = false;
          continue;
        }
        op_ = op_ * 16 + static_cast<unsigned>(trax::link::HexValue(c));
        ++digits_;
      }
    }
  }

 private:
  bool inFrame_ = false;
  int digits_ = 0;
  unsigned op_ = 0;
};

// A byte stream (a TCP connection or the pty's master) with what it could not write yet.
struct Stream {
  int fd = -1;
  FrameFinder finder;
  std::string pending;
  bool watchingOut = false;
};

using trax::testing::Loopback;

// Binds a socket of the type to 127.0.0.1: the port given, or a free one of 20000 to 59999.
int BindLoopback(int type, int port, std::uint16_t& bound) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 59999);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    auto p = static_cast<std::uint16_t>(port > 0 ? port : pick(rng));
    sockaddr_in a = Loopback(p);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      bound = p;
      return fd;
    }
    if (port > 0) break;
  }
  Fail("bind");
}

class Terminal {
 public:
  Terminal() : ep_(epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ < 0) Fail("epoll_create1");
    // The end of standard input ends the terminal. Input that cannot be watched (a regular
    // file, /dev/null) counts as ended.
    if (!Watch(STDIN_FILENO, EPOLLIN, &stdin_)) std::exit(0);
  }

  // Listens on the port, or on that many free ones.
  void OpenTcp(int port, int listeners) {
    listeners_.resize(static_cast<std::size_t>(listeners));
    std::string ports;
    for (int& fd : listeners_) {
      std::uint16_t bound = 0;
      fd = BindLoopback(SOCK_STREAM, port, bound);
      if (::listen(fd, SOMAXCONN) != 0) Fail("listen");
      if (!Watch(fd, EPOLLIN, &fd)) Fail("epoll_ctl");
      ports += (ports.empty() ? "" : " ") + std::to_string(bound);
    }
    Announce(ports);
  }

  void OpenUdp(int port) {
    std::uint16_t bound = 0;
    udp_ = BindLoopback(SOCK_DGRAM, port, bound);
    if (!Watch(udp_, EPOLLIN, &udp_)) Fail("epoll_ctl");
    Announce(std::to_string(bound));
  }

  void OpenPty() {
    int master = -1;
    char path[256] = {};
    if (openpty(&master, &slave_, path, nullptr, nullptr) != 0) Fail("openpty");
    for (int fd : {master, slave_}) {
      termios t{};
      if (tcgetattr(fd, &t) != 0) Fail("tcgetattr");
      cfmakeraw(&t);
      if (tcsetattr(fd, TCSANOW, &t) != 0) Fail("tcsetattr");
    }
    // The slave stays open here too, so that the master never reads EIO between two users.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    SetNonBlocking(master);
    auto s = std::make_unique<Stream>();
    s->fd = master;
    if (!Watch(master, EPOLLIN, s.get())) Fail("epoll_ctl");
    streams_.emplace(master, std::move(s));
    Announce(path);
  }

  void Run() {
    std::array<epoll_event, 256> events{};
    for (;;) {
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stdin_) {
          char b[256];
          ssize_t r = ::read(STDIN_FILENO, b, sizeof b);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
        } else if (IsListener(tag)) {
          Accept(*static_cast<int*>(tag));
        } else if (tag == &udp_) {
          Datagrams();
        } else {
          auto* s = static_cast<Stream*>(tag);
          if (events[i].events & EPOLLOUT) Flush(*s);
          if (streams_.count(s->fd) && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            Readable(*s);
        }
      }
    }
  }

 private:
  bool Watch(int fd, std::uint32_t what, void* tag) {
    epoll_event e{};
    e.events = what;
    e.data.ptr = tag;
    return epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) == 0;
  }

  bool IsListener(const void* tag) const {
    const int* first = listeners_.data();
    return std::less_equal<const void*>{}(first, tag) &&
           std::less<const void*>{}(tag, first + listeners_.size());
  }

  static void Announce(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  void Accept(int listener) {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection that went away before it was taken
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto s = std::make_unique<Stream>();
      s->fd = fd;
      if (!Watch(fd, EPOLLIN, s.get())) {
        ::close(fd);
        continue;
      }
      streams_.emplace(fd, std::move(s));
    }
  }

  void Drop(Stream& s) {
    int fd = s.fd;
    ::close(fd);  // also leaves the epoll set
    streams_.erase(fd);
  }

  void Readable(Stream& s) {
    char buf[16384];
    out_.clear();
    for (;;) {
      ssize_t r = ::read(s.fd, buf, sizeof buf);
      if (r > 0) {
        s.finder.Feed(std::string_view(buf, static_cast<std::size_t>(r)), answers_, out_);
        if (static_cast<std::size_t>(r) < sizeof buf) break;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      // The peer closed (0) or the link failed. The pty's own slave keeps its master alive.
      Drop(s);
      return;
    }
    Send(s, out_);
  }

  void Send(Stream& s, std::string_view bytes) {
    if (bytes.empty()) return;
    if (!s.pending.empty()) {
      s.pending.append(bytes);
      return;
    }
    ssize_t w = ::write(s.fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno != EAGAIN) return;  // the read side notices the failure
      w = 0;
    }
    if (static_cast<std::size_t>(w) == bytes.size()) return;
    s.pending.assign(bytes.substr(static_cast<std::size_t>(w)));
    WatchOut(s, true);
  }

  void Flush(Stream& s) {
    while (!s.pending.empty()) {
      ssize_t w = ::write(s.fd, s.pending.data(), s.pending.size());
      if (w < 0) {
        if (errno == EAGAIN) return;
        s.pending.clear();
        break;
      }
      s.pending.erase(0, static_cast<std::size_t>(w));
    }
    WatchOut(s, false);
  }

  void WatchOut(Stream& s, bool on) {
    if (s.watchingOut == on) return;
    s.watchingOut = on;
    epoll_event e{};
    e.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    e.data.ptr = &s;
    epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &e);
  }

  void Datagrams() {
    char buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t r = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or an error of an earlier send (ICMP): nothing to answer
      }
      if (r == 0) continue;
      const std::string& a = answers_.datagram[static_cast<unsigned char>(buf[0])];
      ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int ep_;
  int stdin_ = STDIN_FILENO;
  std::vector<int> listeners_;  // their elements are the epoll tags
  int udp_ = -1;
  int slave_ = -1;
  Answers answers_;
  std::string out_;
  std::unordered_map<int, std::unique_ptr<Stream>> streams_;
};

int Usage() {
  std::fprintf(stderr, "usage: trax_bench_terminal --tcp|--udp|--pty [--port P] [--listeners N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  int port = 0;
  int listeners = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tcp" || a == "--udp" || a == "--pty") {
      mode = a;
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
      if (port < 0 || port > 65535) return Usage();
    } else if (a == "--listeners" && i + 1 < argc) {
      listeners = std::atoi(argv[++i]);
      if (listeners < 1 || listeners > 20000) return Usage();
    } else {
      return Usage();
    }
  }
  if (mode.empty() || (listeners > 1 && (mode != "--tcp" || port != 0))) return Usage();
  RaiseFileLimit();
  std::signal(SIGPIPE, SIG_IGN);
  Terminal t;
  if (mode == "--tcp")
    t.OpenTcp(port, listeners);
  else if (mode == "--udp")
    t.OpenUdp(port);
  else
    t.OpenPty();
  t.Run();
  return 0;
}
