// Runs the traxctl binary as a child process for black-box tests, and plays the terminal on
// 127.0.0.1 (TCP and UDP sockets) or on a pseudo-terminal. Every wait has a time-out.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_address.h"

extern char** environ;

namespace traxctl_test {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr char kSTX = '\x02';
inline constexpr char kETX = '\x03';

inline long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

inline int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is readable; false at the deadline.
inline bool Readable(int fd, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The traxctl under test: the command that TRAX_TEST_TRAXCTL names (the Windows build under
// Wine, through a small script), else this build's own.
inline const char* TraxctlPath() {
  const char* path = std::getenv("TRAX_TEST_TRAXCTL");
  return path && *path ? path : TRAXCTL_PATH;
}

// Whether the traxctl under test is a Windows build (TRAX_TEST_TRAXCTL_SYSTEM=windows):
// its socket errors carry Winsock's numbers.
inline bool TraxctlOnWindows() {
  const char* system = std::getenv("TRAX_TEST_TRAXCTL_SYSTEM");
  return system && std::string_view(system) == "windows";
}

// Whether the traxctl under test drives the COM component (TRAX_TEST_TRAXCTL_COM=1): what
// only the control itself can tell (the endings of "await", the frame trace) is not there.
inline bool TraxctlOverCom() {
  const char* com = std::getenv("TRAX_TEST_TRAXCTL_COM");
  return com && std::string_view(com) == "1";
}

// The TCPError number of a refused connection.
inline int ConnectionRefusedNumber() {
  constexpr int kWinsockConnectionRefused = 10061;  // WSAECONNREFUSED
  return TraxctlOnWindows() ? kWinsockConnectionRefused : ECONNREFUSED;
}

// The options of the shell (no --json).
inline const std::vector<std::string> kShellMode{};

// A child process with its standard input, output and error on pipes (or standard input
// from stdinFd when one is given; in is then empty). pid is -1 when it could not start.
struct Child {
  pid_t pid = -1;
  Fd in, out, err;
};

inline Child Spawn(const char* path, const std::vector<std::string>& options, int stdinFd = -1) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that has gone must not kill the test
  Child c;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdinFd >= 0 ? stdinFd : in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> words{path};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&c.pid, path, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  c.in.Reset(in[1]);
  c.out.Reset(out[0]);
  c.err.Reset(err[0]);
  if (stdinFd >= 0) c.in.Reset();
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << path << ": " << std::strerror(rc);
    c.pid = -1;
  }
  return c;
}

// One traxctl process with its standard input, output and error on pipes.
class Traxctl {
 public:
  // stdinFd: a descriptor to give the child as its standard input instead of a pipe (a
  // pseudo-terminal); Send is then not available.
  explicit Traxctl(std::vector<std::string> options = {"--json"}, int stdinFd = -1)
      : options_(std::move(options)) {
    Child c = Spawn(TraxctlPath(), options_, stdinFd);
    pid_ = c.pid;
    in_ = std::move(c.in);
    out_ = std::move(c.out);
    err_ = std::move(c.err);
    if (pid_ < 0) exited_ = true;
  }

  // When the test has failed, what became of traxctl and what it wrote on standard error.
  ~Traxctl() {
    bool killed = false;
    if (!exited_) {
      in_.Reset();
      if (!ExitCode(2s)) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        exited_ = killed = true;
      }
    }
    if (pid_ < 0 || !::testing::Test::HasFailure()) return;
    std::string command = TraxctlPath();
    for (const std::string& o : options_) command += " " + o;
    std::string report = "[traxctl] " + command + ": " + readNote_;
    if (killed)
      report += (readNote_.empty() ? "" : "; ") +
                std::string("it still ran at the end of the test (killed)");
    else if (!noteHasExit_)
      report += (readNote_.empty() ? "" : "; then ") + std::string("exit code ") +
                std::to_string(status_);
    const std::string err = Stderr(killed ? 200ms : 1s);
    report += err.empty() ? "; nothing on standard error\n"
                          : "; its standard error:\n" + err + (err.ends_with('\n') ? "" : "\n");
    std::cerr << report << std::flush;
  }

  Traxctl(const Traxctl&) = delete;
  Traxctl& operator=(const Traxctl&) = delete;

  pid_t pid() const { return pid_; }

  void Send(std::string_view line) {
    std::string all(line);
    all.push_back('\n');
    std::size_t done = 0;
    while (done < all.size()) {
      ssize_t n = ::write(in_.get(), all.data() + done, all.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ADD_FAILURE() << "write to traxctl: " << std::strerror(errno);
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void SendJson(const Json& j) { Send(j.dump()); }
  void CloseInput() { in_.Reset(); }
  // Closes the reading end of traxctl's standard output: its next write fails.
  void CloseOutput() {
    out_.Reset();
    eof_ = true;
  }

  // The next line of standard output, without its line end; nullopt at the time-out or at
  // the end of output. Once a read has timed out the process counts as stuck, and later reads
  // do not wait again, so that a broken build fails fast.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 3s) {
    auto deadline = stuck_ ? Clock::now() : Clock::now() + timeout;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      if (!Readable(out_.get(), deadline)) {
        if (!stuck_) NoteRead("a read of standard output timed out");
        stuck_ = true;
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        wroteAny_ = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof_ = true;
        NoteRead("its standard output ended", 1s);
      }
    }
  }

  // Whether traxctl has ended (an early end) or still runs (a slow start, or stuck), as a
  // failed wait for its output reports it.
  std::string Situation(std::chrono::milliseconds wait = 0ms) {
    if (auto code = ExitCode(wait))
      return "traxctl has ended with exit code " + std::to_string(*code);
    return wroteAny_ ? "traxctl still runs" : "traxctl still runs and has written nothing yet";
  }

  // Everything on standard output until it ends (or the time-out).
  std::string ReadAll(std::chrono::milliseconds timeout = 3s) {
    auto deadline = Clock::now() + timeout;
    std::string all;
    while (auto line = ReadLine(std::chrono::milliseconds(RemainingMs(deadline))))
      all += *line + "\n";
    all += std::exchange(buf_, "");
    return all;
  }

  // Bytes waiting on standard output, without waiting for a line end.
  std::string ReadRaw(std::chrono::milliseconds timeout) {
    auto deadline = stuck_ ? Clock::now() : Clock::now() + timeout;
    if (buf_.empty() && !eof_ && !Readable(out_.get(), deadline)) stuck_ = true;
    if (buf_.empty() && !eof_ && !stuck_) {
      char chunk[4096];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
      if (n == 0) eof_ = true;
    }
    return std::exchange(buf_, "");
  }

  // The next output line as JSON; a line that is not JSON fails the test.
  std::optional<Json> ReadJson(std::chrono::milliseconds timeout = 3s) {
    auto line = ReadLine(timeout);
    if (!line) return std::nullopt;
    try {
      return Json::parse(*line);
    } catch (const Json::exception& e) {
      ADD_FAILURE() << "traxctl wrote a line that is not JSON: " << *line;
      return std::nullopt;
    }
  }

  struct Reply {
    Json answer;               // the answer (or error line) that carries the call's id
    std::vector<Json> before;  // the lines before it (events)
  };

  // Sends a call with an id of its own and reads up to its answer.
  Reply Call(const std::string& method, Json args = Json::array(),
             std::chrono::milliseconds timeout = 3s) {
    std::string id = "call-" + std::to_string(++calls_);
    Json request = Json::object();
    request["call"] = method;
    request["args"] = std::move(args);
    request["id"] = id;
    SendJson(request);
    return AnswerTo(id, timeout);
  }

  Reply AnswerTo(const Json& id, std::chrono::milliseconds timeout = 3s) {
    Reply r;
    auto deadline = Clock::now() + timeout;
    while (auto j = ReadJson(std::chrono::milliseconds(RemainingMs(deadline)))) {
      if (j->is_object() && !j->contains("event") && j->value("id", Json()) == id) {
        r.answer = *j;
        return r;
      }
      r.before.push_back(*j);
    }
    ADD_FAILURE() << "no answer with id " << id.dump() << " (" << Situation() << ")";
    return r;
  }

  // The event of that name among the lines that came before a call's answer (an answer may
  // come before the call's own line is written), or else the next one read.
  std::optional<Json> EventAfter(const Reply& r, const std::string& name,
                                 std::chrono::milliseconds timeout = 3s) {
    for (const Json& j : r.before)
      if (j.value("event", "") == name) return j;
    return WaitEvent(name, timeout);
  }

  // Reads up to the next event of that name; the lines before it go to *others.
  std::optional<Json> WaitEvent(const std::string& name, std::chrono::milliseconds timeout = 3s,
                                std::vector<Json>* others = nullptr) {
    auto deadline = Clock::now() + timeout;
    while (auto j = ReadJson(std::chrono::milliseconds(RemainingMs(deadline)))) {
      if (j->value("event", "") == name) return j;
      if (others) others->push_back(*j);
    }
    return std::nullopt;
  }

  // The exit status once the process has ended (128 + signal for a signal); nullopt at the
  // time-out.
  std::optional<int> ExitCode(std::chrono::milliseconds timeout = 3s) {
    if (exited_) return status_;
    auto deadline = Clock::now() + timeout;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // What the process wrote on standard error until now (until the end, once it has exited).
  std::string Stderr(std::chrono::milliseconds timeout = 1s) {
    auto deadline = Clock::now() + timeout;
    while (Readable(err_.get(), deadline)) {
      char chunk[4096];
      ssize_t n = ::read(err_.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      err_text_.append(chunk, static_cast<std::size_t>(n));
    }
    return err_text_;
  }

  // User plus system CPU time of the process, in clock ticks.
  long long CpuTicks() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields from the third (state) on: utime is the 14th field, stime the 15th.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
  }

 private:
  // The first time a read of standard output came back empty-handed: what it was, and what
  // traxctl was then.
  void NoteRead(const std::string& what, std::chrono::milliseconds wait = 0ms) {
    if (!readNote_.empty()) return;
    readNote_ = what + ": " + Situation(wait);
    noteHasExit_ = exited_;
  }

  std::vector<std::string> options_;
  pid_t pid_ = -1;
  Fd in_, out_, err_;
  std::string buf_;
  std::string err_text_;
  std::string readNote_;
  bool noteHasExit_ = false;
  bool eof_ = false;
  bool stuck_ = false;
  bool wroteAny_ = false;
  bool exited_ = false;
  int status_ = -1;
  int calls_ = 0;
};

// ---------------------------------------------------------------------- the terminal side

using trax::testing::Loopback;

// A socket bound to 127.0.0.1 on a free port of 10000 to 59999 (half of them above the signed
// 16-bit range; the control takes every port).
inline Fd BindLoopback(int type, std::uint16_t& port) {
  static unsigned next = 12000 + static_cast<unsigned>(::getpid()) * 37 % 48000;
  for (int attempt = 0; attempt < 4000; ++attempt) {
    auto p = static_cast<std::uint16_t>(10000 + (next++ - 10000) % 50000);
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(p);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      port = p;
      return fd;
    }
  }
  ADD_FAILURE() << "no free port on 127.0.0.1";
  return Fd();
}

inline Fd Listen(std::uint16_t& port, int backlog = 4) {
  Fd fd = BindLoopback(SOCK_STREAM, port);
  if (fd && ::listen(fd.get(), backlog) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
  return fd;
}

inline Fd Accept(int listener, std::chrono::milliseconds timeout = 2s) {
  if (!Readable(listener, Clock::now() + timeout)) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Reads from a stream until a byte `end` has arrived (or the time-out).
inline std::string ReadUntil(int fd, char end, std::chrono::milliseconds timeout = 2s) {
  auto deadline = Clock::now() + timeout;
  std::string got;
  while (got.find(end) == std::string::npos && Readable(fd, deadline)) {
    char chunk[1024];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// Splits what the control writes on a stream (TCP or serial) into frames: each one from its
// STX up to the ETX that ends it (the control's frames carry hex digits only).
class FrameReader {
 public:
  FrameReader() = default;
  explicit FrameReader(int fd) : fd_(fd) {}
  void Attach(int fd) {
    fd_ = fd;
    pending_.clear();
  }
  // The next frame, or "" at the time-out.
  std::string Next(std::chrono::milliseconds timeout = 2s) {
    auto deadline = Clock::now() + timeout;
    while (pending_.find(kETX) == std::string::npos && Readable(fd_, deadline)) {
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    auto end = pending_.find(kETX);
    if (end == std::string::npos) return "";
    std::string frame = pending_.substr(0, end + 1);
    pending_.erase(0, end + 1);
    return frame;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Splits a child's output into lines. Between reads (at least every 50 ms) it calls `idle`,
// which may drain the child's other stream so that the child never waits on a full pipe.
class LineReader {
 public:
  // The next line (without its newline), or nullopt at the time-out or the end.
  std::optional<std::string> Next(int fd, std::chrono::milliseconds timeout,
                                  const std::function<void()>& idle = {}) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (idle) idle();
      if (!Readable(fd, std::min(deadline, Clock::now() + 50ms))) {
        if (Clock::now() >= deadline) return std::nullopt;
        continue;
      }
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buf_;
};

// True when the peer of a stream socket closes it within the time-out.
inline bool SeesEnd(int fd, std::chrono::milliseconds timeout = 2s) {
  auto deadline = Clock::now() + timeout;
  while (Readable(fd, deadline)) {
    char chunk[256];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

inline void WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
}

inline std::optional<std::string> ReceiveDatagram(int fd, std::chrono::milliseconds timeout,
                                                  sockaddr_in* from = nullptr) {
  if (!Readable(fd, Clock::now() + timeout)) return std::nullopt;
  char buf[2048];
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (n < 0) return std::nullopt;
  if (from) *from = src;
  return std::string(buf, static_cast<std::size_t>(n));
}

inline void SendDatagram(int fd, std::uint16_t port, std::string_view bytes) {
  sockaddr_in to = Loopback(port);
  ASSERT_EQ(
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(bytes.size()));
}

// True when nothing holds the UDP port on any address.
inline bool UdpPortFree(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A terminal frame as text: STX, operation code, argument count and arguments in upper-case
// hex, the checksum of those digits' character codes, ETX.
inline std::string TextFrame(std::uint8_t opc, const std::vector<std::uint8_t>& args = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  auto put = [&](unsigned v) {
    digits.push_back(kHex[(v >> 4) & 0xF]);
    digits.push_back(kHex[v & 0xF]);
  };
  put(opc);
  put(static_cast<unsigned>(args.size() >> 8));
  put(static_cast<unsigned>(args.size() & 0xFF));
  for (auto b : args) put(b);
  unsigned sum = 0;
  for (char c : digits) sum += static_cast<unsigned char>(c);
  put(sum & 0xFF);  // the checksum follows the digits it covers
  return kSTX + digits + kETX;
}

// The same frame as a datagram: the bytes of its hex pairs.
inline std::string Datagram(std::uint8_t opc, const std::vector<std::uint8_t>& args = {}) {
  std::string text = TextFrame(opc, args);
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size() - 1; i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A scripted terminal on 127.0.0.1 with a TCP link from traxctl, and Model 1 chosen (its hot
// reset answered).
struct TcpTerminal {
  Fd listener;
  Fd peer;
  std::uint16_t port = 0;
  FrameReader frames;
};

// Opens a TCP link to a scripted terminal and chooses the model with a SetUp method, whose hot
// reset the terminal answers.
inline void ConnectWithModel(Traxctl& t, TcpTerminal& term, const char* setUp,
                             const Json& args = Json::array()) {
  term.listener = Listen(term.port);
  ASSERT_TRUE(term.listener);
  ASSERT_EQ(t.Call("OpenPortTCP", Json::array({"127.0.0.1", term.port})).answer["result"], 0);
  term.peer = Accept(term.listener.get());
  ASSERT_TRUE(term.peer);
  term.frames.Attach(term.peer.get());
  ASSERT_EQ(t.Call(setUp, args).answer["result"], 0);
  const std::string reset = term.frames.Next();
  ASSERT_FALSE(reset.empty());
  WriteAll(term.peer.get(), reset);
  ASSERT_TRUE(t.WaitEvent("AnsHotReset"));
}

inline void ConnectWithModel1(Traxctl& t, TcpTerminal& term) {
  ConnectWithModel(t, term, "SetUpORVANT");
}

}  // namespace traxctl_test
