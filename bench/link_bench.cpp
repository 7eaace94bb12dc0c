// trax_bench_link: round trips of the control over real links, against trax_bench_terminal
// (started as a child process, which answers every command at once), beside a plain blocking
// ping-pong of the same bytes; and many controls on one io_context.
//
//   trax_bench_link --link tcp|udp|pty [--count N] [--warmup W] [--repeat R]
//       N library round trips (TestNodeLink, the next one called from the handler of each
//       answer) and N blocking ping-pongs, R times; prints JSON: rate and latency p50/p99 of
//       each side, from the repeat with the median ratio of the rates.
//   trax_bench_link --link tcp --count N --no-latency
//       just N library round trips, nothing timed and nothing printed but the count: the run
//       that callgrind counts.
//   trax_bench_link --scale N [--busy-seconds S] [--idle-seconds S]
//       N controls, each with its own TCP link to one terminal: busy (one command in flight
//       per control), then idle (links open, no command); prints JSON: aggregate rate, CPU per
//       round trip, idle CPU, resident memory per control.
//   trax_bench_link --opens N --silent S [--timeout-ticks T] [--repeat R] [--nested-ticks U]
//       N controls opened at once with the async open, N - S of them against as many listening
//       terminals (one terminal process on N - S ports) and S against listeners that never
//       complete a handshake; each online control is set up and answers a link test. R times,
//       each beside the time of one control alone doing the same; then once with the blocking
//       opens in turn, the silent ones with a time-out of U ticks (0: not run); prints JSON:
//       the time until all online ones answered, its ratio to one control's alone, when and how
//       each silent one failed. --singles K: that many runs of one control alone per repeat.
//
// A plain main rather than Google Benchmark: the measured work is a chain of events driven by
// the loop, with its own warm-up, latency samples and CPU accounting, not a timed loop body.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// After the standard headers: Asio's configuration reads theirs (aligned allocation).
#include <asio.hpp>

#include "bench/scale_member.h"
#include "control/async.h"
#include "control/events.h"
#include "control/traxiumctl.h"
#include "link/frame.h"
#include "tests/platform/loopback.h"
#include "tests/support/loopback_address.h"
#include "tests/support/run_loop.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using trax::Byte;
using trax::Integer;
using namespace std::chrono_literals;

#ifndef TRAX_BENCH_TERMINAL
#define TRAX_BENCH_TERMINAL "trax_bench_terminal"
#endif

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

[[noreturn]] void FailErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

Clock::duration Duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// User and system CPU of this process (not of the terminal), in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Times this process went to sleep and was woken (voluntary context switches).
long WakeUps() {
  long n = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

double ResidentKiB() {
  long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The CPU of the terminal process, or -1 to leave both processes where the system puts them.
int gTerminalCpu = -1;

// Puts this process on one allowed CPU and the terminals it starts on another, so that a
// round trip crosses the same two cores every time; false when fewer than two are allowed.
bool PinProcesses() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) return false;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  CPU_SET(cpus[0], &mine);
  if (sched_setaffinity(0, sizeof mine, &mine) != 0) return false;
  gTerminalCpu = cpus[1];
  return true;
}

// ----------------------------------------------------------------------------- terminal

// trax_bench_terminal in a child process. Its standard input is a pipe that only this process
// holds, so the terminal ends when this process closes it or dies.
class TerminalProcess {
 public:
  TerminalProcess(const std::string& exe, const std::string& mode)
      : TerminalProcess(exe, std::vector<std::string>{mode}) {}
  TerminalProcess(const std::string& exe, std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) FailErrno("pipe2");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      errno = rc;
      FailErrno("posix_spawn " + exe);
    }
    if (gTerminalCpu >= 0) {
      cpu_set_t cpu;
      CPU_ZERO(&cpu);
      CPU_SET(gTerminalCpu, &cpu);
      sched_setaffinity(pid_, sizeof cpu, &cpu);
    }
    address_ = ReadLine();
    if (address_.empty()) Fail("the terminal printed no address");
  }
  ~TerminalProcess() {
    ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
      }
    }
    ::close(stdout_);
  }
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // The port (TCP, UDP) or the slave's path (pty).
  const std::string& address() const { return address_; }

 private:
  std::string ReadLine() {
    std::string line;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t r = ::read(stdout_, &c, 1);
      if (r <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return {};
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string address_;
};

// ----------------------------------------------------------------------------- links

struct Link {
  std::string kind;     // tcp, udp, pty
  std::string address;  // port or slave path
  Integer port() const { return static_cast<Integer>(std::stoi(address)); }
};

std::unique_ptr<trax::TRAXIUMctl> MakeControl(asio::io_context& io, const Link& link) {
  trax::ControlOptions options;
  if (link.kind == "pty") options.serialDevices = {{1, link.address}};
  return std::make_unique<trax::TRAXIUMctl>(io, std::move(options));
}

Byte OpenLink(trax::TRAXIUMctl& ctl, const Link& link) {
  if (link.kind == "tcp") return ctl.OpenPortTCP("127.0.0.1", link.port());
  if (link.kind == "udp") return ctl.OpenPortUDP("127.0.0.1", link.port(), 0);
  Byte portNo = 1;
  return ctl.OpenPortCom(portNo);
}

using trax::testing::RunFor;
using trax::testing::RunUntil;

struct Figures {
  long roundTrips = 0;
  double seconds = 0;
  std::vector<std::int64_t> samplesNs;  // call to event, one per round trip
  double rate() const { return seconds > 0 ? static_cast<double>(roundTrips) / seconds : 0; }
  Json ToJson() {
    std::sort(samplesNs.begin(), samplesNs.end());
    auto pct = [&](double q) {
      if (samplesNs.empty()) return 0.0;
      auto i = std::min(samplesNs.size() - 1,
                        static_cast<std::size_t>(q * static_cast<double>(samplesNs.size())));
      return static_cast<double>(samplesNs[i]) / 1000.0;
    };
    return Json{{"round_trips", roundTrips},
                {"seconds", seconds},
                {"rate", rate()},
                {"p50_us", pct(0.50)},
                {"p99_us", pct(0.99)}};
  }
};

// ---------------------------------------------------------------- library round trips

// One control in a chain of link tests: the handler of each answer sends the next command.
class PingPong final : public trax::TRAXIUMctlEvents {
 public:
  PingPong(asio::io_context& io, trax::TRAXIUMctl& ctl, long warmup, long count, bool timed)
      : io_(io), ctl_(ctl), warmup_(warmup), total_(warmup + count), timed_(timed) {
    if (timed_) samples_.reserve(static_cast<std::size_t>(count));
  }

  // Runs the whole chain; false when a command failed or went unanswered.
  bool Run(Figures* figures) {
    ctl_.SetEventSink(this);
    asio::steady_timer watchdog(io_);
    watchdog.expires_after(300s);
    watchdog.async_wait([this](std::error_code ec) {
      if (!ec) Stop("no end within 300 s");
    });
    if (ctl_.SetUpOrvantPlus(100) != 0) return false;  // its hot reset starts the chain
    io_.run();
    watchdog.cancel();
    io_.restart();
    io_.poll();
    ctl_.SetEventSink(nullptr);
    if (!error_.empty()) std::fprintf(stderr, "library round trips: %s\n", error_.c_str());
    if (!error_.empty() || done_ != total_) return false;
    if (figures) {
      figures->roundTrips = total_ - warmup_;
      figures->seconds = Seconds(end_ - start_);
      figures->samplesNs = std::move(samples_);
    }
    return true;
  }

  void AnsHotReset() override {
    if (timed_ && warmup_ == 0) start_ = Clock::now();
    Next();
  }
  void AnsTestNodeLink() override {
    ++done_;
    if (timed_) {
      auto now = Clock::now();
      if (done_ > warmup_)
        samples_.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_).count());
      if (done_ == warmup_) start_ = now;
      if (done_ == total_) end_ = now;
    }
    if (done_ == total_) {
      io_.stop();
      return;
    }
    Next();
  }
  void NodeTimeOut() override { Stop("NodeTimeOut"); }
  void TCPClose() override { Stop("TCPClose"); }
  void TCPError(Integer&, trax::String& text) override { Stop("TCPError " + text); }

 private:
  void Next() {
    if (timed_) sent_ = Clock::now();
    if (Byte r = ctl_.TestNodeLink()) Stop("TestNodeLink returned " + std::to_string(r));
  }
  void Stop(const std::string& why) {
    if (error_.empty()) error_ = why;
    io_.stop();
  }

  asio::io_context& io_;
  trax::TRAXIUMctl& ctl_;
  const long warmup_, total_;
  const bool timed_;
  long done_ = 0;
  Clock::time_point sent_, start_, end_;
  std::vector<std::int64_t> samples_;
  std::string error_;
};

// The concurrency hint of the loops that the library round trips run on: Asio's default, or
// ASIO_CONCURRENCY_HINT_UNSAFE (no locks) for a host that uses its loop from one thread only.
int gConcurrencyHint = ASIO_CONCURRENCY_HINT_DEFAULT;

bool LibraryRoundTrips(const Link& link, long warmup, long count, bool timed, Figures* out) {
  asio::io_context io(gConcurrencyHint);
  auto ctl = MakeControl(io, link);
  if (Byte r = OpenLink(*ctl, link)) {
    std::fprintf(stderr, "opening the %s link returned %d\n", link.kind.c_str(), r);
    return false;
  }
  PingPong p(io, *ctl, warmup, count, timed);
  bool ok = p.Run(out);
  ctl->ClosePort();
  return ok;
}

// ----------------------------------------------------------- Asio alone, same pattern

// What the control's round trip costs in Asio itself: the same loop pattern with none of the
// library. A read is armed again before the bytes are looked at; when the answer's ETX is in,
// the next link test goes out with send(2) and the loop takes one turn of up to 16 ready
// handlers, as the control does after each send. For callgrind: instructions per round trip
// that any library on Asio with that pattern pays.
class BareAsio {
 public:
  BareAsio(asio::io_context& io, std::uint16_t port, long count)
      : io_(io), socket_(io), left_(count), frame_(trax::link::BuildFrame(0x00, 0, {}, 0, false)) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
    socket_.non_blocking(true);
  }
  bool Run() {
    Read();
    Send();
    io_.run();
    return left_ == 0;
  }

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(buffer_), [this](std::error_code ec, std::size_t n) {
      if (ec) return io_.stop();
      Read();
      if (!std::memchr(buffer_.data(), trax::link::ETX, n)) return;
      if (--left_ == 0) return io_.stop();
      Send();
    });
  }
  void Send() {
    if (::send(socket_.native_handle(), frame_.data(), frame_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame_.size()))
      return io_.stop();
    if (turning_) return;
    turning_ = true;
    for (int i = 0; i < 16 && io_.poll_one() > 0; ++i) {
    }
    turning_ = false;
  }

  asio::io_context& io_;
  asio::ip::tcp::socket socket_;
  long left_;
  std::string frame_;
  std::array<char, 4096> buffer_{};
  bool turning_ = false;
};

// -------------------------------------------------------------- blocking ping-pong

using trax::testing::Loopback;

int OpenReference(const Link& link) {
  if (link.kind == "pty") {
    int fd = ::open(link.address.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) FailErrno("open " + link.address);
    termios t{};
    if (tcgetattr(fd, &t) != 0) FailErrno("tcgetattr");
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) FailErrno("tcsetattr");
    tcflush(fd, TCIOFLUSH);
    return fd;
  }
  const bool tcp = link.kind == "tcp";
  int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) FailErrno("socket");
  sockaddr_in a = Loopback(static_cast<std::uint16_t>(link.port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) FailErrno("connect");
  if (tcp) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// The same bytes as the control's link test, written and read back with blocking calls.
bool ReferenceRoundTrips(const Link& link, long warmup, long count, Figures* out) {
  const bool udp = link.kind == "udp";
  std::string frame = trax::link::BuildFrame(0x00, 0, {}, 0, udp);
  if (udp) frame = trax::link::FrameToDatagram(frame);
  int fd = OpenReference(link);
  const long total = warmup + count;
  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(count));
  Clock::time_point start = Clock::now();
  char buf[4096];
  for (long i = 0; i < total; ++i) {
    if (i == warmup) start = Clock::now();
    auto sent = Clock::now();
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
      FailErrno("write");
    if (udp) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) FailErrno("recv");
    } else {
      // Until the answer's ETX is in.
      for (bool whole = false; !whole;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) FailErrno("read");
        whole = std::memchr(buf, trax::link::ETX, static_cast<std::size_t>(r)) != nullptr;
      }
    }
    if (i >= warmup)
      samples.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
  }
  out->seconds = Seconds(Clock::now() - start);
  out->roundTrips = count;
  out->samplesNs = std::move(samples);
  ::close(fd);
  return true;
}

// Library and reference back to back, each on a terminal of its own, the order alternating
// from repeat to repeat. The machine's speed drifts more between repeats than within one, so
// the figures come from the repeat whose ratio of the two rates is the median.
int RoundTrips(const std::string& terminal, const std::string& kind, long warmup, long count,
               int repeat) {
  struct Pair {
    Figures lib, ref;
    double ratio() const { return ref.rate() > 0 ? lib.rate() / ref.rate() : 0; }
  };
  std::vector<Pair> pairs(static_cast<std::size_t>(repeat));
  for (int i = 0; i < repeat; ++i) {
    Pair& p = pairs[static_cast<std::size_t>(i)];
    for (int side = 0; side < 2; ++side) {
      TerminalProcess term(terminal, "--" + kind);
      Link link{kind, term.address()};
      if ((side + i) % 2 == 0) {
        if (!LibraryRoundTrips(link, warmup, count, true, &p.lib)) return 1;
      } else {
        if (!ReferenceRoundTrips(link, warmup, count, &p.ref)) return 1;
      }
    }
  }
  Json ratios = Json::array();
  for (const Pair& p : pairs) ratios.push_back(p.ratio());
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.ratio() < b.ratio(); });
  Pair& median = pairs[pairs.size() / 2];
  Json j{{"link", kind},
         {"library", median.lib.ToJson()},
         {"reference", median.ref.ToJson()},
         {"ratios", ratios}};
  std::printf("%s\n", j.dump(2).c_str());
  return 0;
}

// ---------------------------------------------------------------------------- scale

using ScaleState = trax::bench::ScaleState;
using Member = trax::bench::Member<Link>;

int Scale(const std::string& terminal, long n, double busySeconds, double idleSeconds) {
  TerminalProcess term(terminal, "--tcp");
  Link link{"tcp", term.address()};
  asio::io_context io;
  ScaleState s;
  auto wait = [&](auto pred, Clock::duration limit) { return RunUntil(io, pred, limit); };

  // What a process pays once (the loop's reactor, the code page's converter) is paid by a
  // control that comes and goes before the baseline.
  {
    Member first(MakeControl(io, link), link, s);
    if (first.Open() != 0) Fail("the first control could not connect");
    first.SetUp();
    if (!wait([&] { return s.ready == 1; }, 5s)) Fail("no answer to the first hot reset");
  }
  s = ScaleState{};
  const double rssBefore = ResidentKiB();

  std::vector<std::unique_ptr<Member>> members;
  members.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    members.push_back(std::make_unique<Member>(MakeControl(io, link), link, s));
    if (Byte r = members.back()->Open())
      Fail("control " + std::to_string(i) + ": OpenPortTCP returned " + std::to_string(r));
  }

  // Busy: every control keeps one link test in flight.
  s.busy = true;
  for (auto& m : members) m->SetUp();
  if (!wait([&] { return s.ready == n; }, 10s)) Fail("not every hot reset was answered");
  // The window's ends are timers: under load a handler's send may poll the loop for a long
  // time before it returns, and a timer fires in there too.
  struct Mark {
    long roundTrips = 0;
    double cpu = 0;
    Clock::time_point t;
  };
  auto mark = [&] { return Mark{s.roundTrips, CpuSeconds(), Clock::now()}; };
  Mark m0, m1;
  double rssBusy = 0;
  bool over = false;
  asio::steady_timer from(io), to(io);
  from.expires_after(500ms);  // after a warm-up
  from.async_wait([&](std::error_code) { m0 = mark(); });
  to.expires_after(500ms + Duration(busySeconds));
  to.async_wait([&](std::error_code) {
    m1 = mark();
    rssBusy = ResidentKiB();
    s.busy = false;
    over = true;
  });
  if (!wait([&] { return over; }, Duration(busySeconds) + 30s)) Fail("the busy time did not end");
  const long rts = m1.roundTrips - m0.roundTrips;
  const double busyWall = Seconds(m1.t - m0.t), busyCpu = m1.cpu - m0.cpu;
  if (!wait([&] { return s.inFlight == 0; }, 10s)) Fail("link tests still unanswered");

  // Idle: every link open, no command.
  const double cpu2 = CpuSeconds();
  const long wake2 = WakeUps();
  const auto t2 = Clock::now();
  io.run_for(Duration(idleSeconds));
  const double cpu3 = CpuSeconds();
  const long wake3 = WakeUps();
  const auto t3 = Clock::now();
  const long failures = s.failures;
  members.clear();

  Json j{{"controls", n},
         {"busy",
          {{"seconds", busyWall},
           {"round_trips", rts},
           {"rate", static_cast<double>(rts) / busyWall},
           {"cpu_us_per_round_trip", rts > 0 ? busyCpu * 1e6 / static_cast<double>(rts) : 0},
           {"cpu_percent", busyCpu / busyWall * 100}}},
         {"idle",
          {{"seconds", Seconds(t3 - t2)},
           {"cpu_percent", (cpu3 - cpu2) / Seconds(t3 - t2) * 100},
           {"wake_ups_per_second", static_cast<double>(wake3 - wake2) / Seconds(t3 - t2)}}},
         {"rss_kib_before", rssBefore},
         {"rss_kib_busy", rssBusy},
         {"rss_kib_per_control", (rssBusy - rssBefore) / static_cast<double>(n)},
         {"failures", failures}};
  std::printf("%s\n", j.dump(2).c_str());
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------- opens

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One control of a fleet: opened, then (when its link is up) set up and asked for a link test,
// all through the async forms; what became of it, and when.
class Opener final : public trax::TRAXIUMctlEvents {
 public:
  struct Tally {
    long answered = 0;     // link tests answered
    long failed = 0;       // opens that failed
    long wanted = -1;      // answers of the whole fleet
    double cpuAtLast = 0;  // this process's CPU seconds when the last of them came
  };

  Opener(asio::io_context& io, Integer port, bool silent, Integer ticks, Tally& tally)
      : ctl_(std::make_unique<trax::TRAXIUMctl>(io)), port_(port), silent_(silent), tally_(tally) {
    ctl_->SetEventSink(this);
    ctl_->SetConfigOCX("PAR_TCP_TOUT", ticks);
  }
  ~Opener() override {
    ctl_->SetEventSink(nullptr);
    ctl_->ClosePort();
  }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // The open that returns at once and completes when the link is up or has failed.
  void OpenAsync() {
    opened_ = Clock::now();
    trax::async::OpenPortTCP(*ctl_, "127.0.0.1", port_, 0, [this](std::error_code ec) {
      if (ec) return Failed();
      Ask();
    });
  }
  // The blocking open, whose connect wait runs the loop inside the call.
  void OpenNested() {
    opened_ = Clock::now();
    if (ctl_->OpenPortTCP("127.0.0.1", port_) != 0) return Failed();
    Ask();
  }

  bool silent() const { return silent_; }
  int openFailures() const { return openFailures_; }
  int commandFailures() const { return commandFailures_; }
  int failureEvents() const { return failureEvents_; }
  bool answered() const { return answers_ > 0; }
  bool timedOut() const { return detail_.find("no answer within") != std::string::npos; }
  const std::string& detail() const { return detail_; }
  Clock::time_point opened() const { return opened_; }
  Clock::time_point failedAt() const { return failed_; }
  Clock::time_point answeredAt() const { return answeredAt_; }

  void TCPError(Integer&, trax::String&) override { ++failureEvents_; }
  void TCPClose() override { ++failureEvents_; }
  void NodeTimeOut() override { ++failureEvents_; }

 private:
  void Failed() {
    failed_ = Clock::now();
    ++openFailures_;
    ++tally_.failed;
    detail_ = ctl_->LastResultDetail();
  }
  void Ask() {
    trax::async::SetUpOrvantPlus(*ctl_, Byte{100}, [this](std::error_code ec, auto&&) {
      if (ec) {
        ++commandFailures_;
        return;
      }
      trax::async::TestNodeLink(*ctl_, [this](std::error_code e, auto&&) {
        if (e) {
          ++commandFailures_;
          return;
        }
        answeredAt_ = Clock::now();
        if (answers_++ == 0 && ++tally_.answered == tally_.wanted) tally_.cpuAtLast = CpuSeconds();
      });
    });
  }

  std::unique_ptr<trax::TRAXIUMctl> ctl_;
  Integer port_;
  bool silent_;
  Tally& tally_;
  Clock::time_point opened_, failed_, answeredAt_;
  int openFailures_ = 0, commandFailures_ = 0, failureEvents_ = 0, answers_ = 0;
  std::string detail_;
};

// One control alone, on the fleet's loop with nothing else on it: milliseconds from its open
// call to its link test's answer.
double OneOpen(asio::io_context& io, Integer port, Integer ticks) {
  Opener::Tally tally;
  Opener o(io, port, false, ticks, tally);
  o.OpenAsync();
  if (!RunUntil(
          io, [&] { return tally.answered + tally.failed > 0; }, 10s) ||
      !o.answered())
    Fail("one control alone: " + (o.detail().empty() ? "no answer" : o.detail()));
  return Ms(o.answeredAt() - o.opened());
}

// Control i of n is silent when it is one of s spread evenly over the fleet (with 1000 and 100:
// every tenth, the first one included).
bool SilentAt(long i, long n, long s) {
  return (i * s) % n < s;
}

// n controls opened together (async) or in turn (nested), the online ones with a time-out of
// onlineTicks, the silent ones of silentTicks; the JSON of what came of them.
Json OpenFleet(asio::io_context& io, const std::vector<Integer>& online,
               const std::vector<Integer>& silent, long n, Integer onlineTicks, Integer silentTicks,
               bool nested) {
  Opener::Tally tally;
  std::vector<std::unique_ptr<Opener>> fleet;
  fleet.reserve(static_cast<std::size_t>(n));
  std::size_t nextOnline = 0, nextSilent = 0;
  for (long i = 0; i < n; ++i) {
    const bool quiet = SilentAt(i, n, static_cast<long>(silent.size()));
    const Integer port =
        quiet ? silent[nextSilent++ % silent.size()] : online[nextOnline++ % online.size()];
    fleet.push_back(
        std::make_unique<Opener>(io, port, quiet, quiet ? silentTicks : onlineTicks, tally));
  }
  const long wantAnswers = static_cast<long>(nextOnline),
             wantFailures = static_cast<long>(nextSilent);
  tally.wanted = wantAnswers;

  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  for (auto& o : fleet) nested ? o->OpenNested() : o->OpenAsync();
  const auto called = Clock::now();
  // After the opens: the async ones are all waiting, the nested ones have all ended.
  const auto limit = std::chrono::milliseconds(100 * std::max(onlineTicks, silentTicks)) + 30s;
  RunUntil(
      io, [&] { return tally.answered == wantAnswers && tally.failed >= wantFailures; }, limit);
  // A second failure of a silent control, or a late one of an online control, would come now.
  RunFor(io, 300ms);

  Clock::time_point lastAnswer = start, lastFailure = start;
  std::vector<double> failMs;
  long silentOnce = 0, silentTimedOut = 0, onlineFailures = 0, events = 0, silentBeforeLast = 0;
  long seenSilent = 0;
  std::string sample;
  for (auto& o : fleet) {
    events += o->failureEvents();
    if (o->silent()) {
      ++seenSilent;
      if (o->openFailures() == 1) ++silentOnce;
      if (o->openFailures() > 0) {
        failMs.push_back(Ms(o->failedAt() - o->opened()));
        lastFailure = std::max(lastFailure, o->failedAt());
        silentTimedOut += o->timedOut();
        if (sample.empty()) sample = o->detail();
      }
    } else {
      onlineFailures += o->openFailures() + o->commandFailures() + !o->answered();
      if (o->answered() && o->answeredAt() > lastAnswer) {
        lastAnswer = o->answeredAt();
        silentBeforeLast = seenSilent;
      }
    }
  }
  fleet.clear();
  RunFor(io, 50ms);  // what the closes left on the loop
  std::sort(failMs.begin(), failMs.end());
  return Json{{"form", nested ? "nested" : "async"},
              {"timeout_ticks", silentTicks},
              {"online_timeout_ticks", onlineTicks},
              {"online", wantAnswers},
              {"silent", wantFailures},
              {"answered", tally.answered},
              {"all_online_ms", tally.answered == wantAnswers ? Ms(lastAnswer - start) : -1.0},
              {"open_calls_ms", Ms(called - start)},
              {"cpu_ms_until_all_online",
               tally.answered == wantAnswers ? (tally.cpuAtLast - cpuStart) * 1e3 : -1.0},
              {"online_failures", onlineFailures},
              {"silent_failed_once", silentOnce},
              {"silent_timed_out", silentTimedOut},
              {"silent_fail_ms_min", failMs.empty() ? -1.0 : failMs.front()},
              {"silent_fail_ms_max", failMs.empty() ? -1.0 : failMs.back()},
              {"last_failure_ms", Ms(lastFailure - start)},
              {"silent_before_last_answer", silentBeforeLast},
              {"failure_events", events},
              {"sample_failure", sample}};
}

// Listeners on 127.0.0.1 that never complete a handshake.
using trax::asio_test::SilentListener;

int Opens(const std::string& terminal, long n, long silentCount, Integer ticks, int repeat,
          Integer nestedTicks, int singles) {
  if (silentCount >= n) Fail("--silent must be below --opens");
  const long onlineCount = n - silentCount;
  TerminalProcess term(
      terminal, std::vector<std::string>{"--tcp", "--listeners", std::to_string(onlineCount)});
  std::vector<Integer> online;
  for (std::size_t at = 0; at < term.address().size();) {
    std::size_t end = term.address().find(' ', at);
    if (end == std::string::npos) end = term.address().size();
    online.push_back(static_cast<Integer>(std::stoi(term.address().substr(at, end - at))));
    at = end + 1;
  }
  if (static_cast<long>(online.size()) != onlineCount)
    Fail("the terminal listens on too few ports");
  std::vector<std::unique_ptr<SilentListener>> quiet;
  std::vector<Integer> silent;
  for (long i = 0; i < silentCount; ++i) {
    quiet.push_back(std::make_unique<SilentListener>());
    silent.push_back(static_cast<Integer>(quiet.back()->listener.port()));
  }

  asio::io_context io;
  // What a process pays once (the loop's reactor, the code page's converter) is paid before.
  OneOpen(io, online[0], ticks);

  // Each repeat: the time of one control alone (the median of a few), then the fleet.
  std::size_t next = 0;
  auto single = [&] {
    std::vector<double> ms;
    for (int k = 0; k < singles; ++k)
      ms.push_back(OneOpen(io, online[next++ % online.size()], ticks));
    std::sort(ms.begin(), ms.end());
    return Json{{"median_ms", ms[ms.size() / 2]}, {"min_ms", ms.front()}, {"max_ms", ms.back()}};
  };
  // A figure is missing only when an online control never answered: the rest is for the table.
  bool ok = true;
  auto measure = [&](Integer t, bool nested) {
    Json one = single();
    Json fleet = OpenFleet(io, online, silent, n, ticks, t, nested);
    const double all = fleet["all_online_ms"].get<double>();
    fleet["single"] = one;
    fleet["ratio"] = all > 0 ? all / one["median_ms"].get<double>() : -1.0;
    ok = ok && all > 0;
    return fleet;
  };
  Json runs = Json::array();
  std::vector<double> ratios;
  for (int r = 0; r < repeat; ++r) {
    runs.push_back(measure(ticks, false));
    ratios.push_back(runs.back()["ratio"].get<double>());
  }
  Json result{{"controls", n},
              {"online", onlineCount},
              {"silent", silentCount},
              {"singles", singles},
              {"ratios", ratios}};
  // The repeat with the median ratio, and every repeat.
  for (const Json& r : runs)
    if (r["ratio"].get<double>() == Median(ratios)) {
      result["async"] = r;
      break;
    }
  result["runs"] = std::move(runs);
  if (nestedTicks > 0) result["nested"] = measure(nestedTicks, true);
  std::printf("%s\n", result.dump(2).c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Round trips of the control over TCP, UDP and a pseudo-terminal, and many controls"};
  std::string terminal = TRAX_BENCH_TERMINAL;
  std::string kind = "tcp";
  long count = 10000, warmup = 1000;
  int repeat = 5;
  bool noLatency = false;
  bool bareAsio = false;
  bool pin = false;
  long scale = 0;
  double busySeconds = 3, idleSeconds = 10;
  app.add_option("--terminal", terminal, "the trax_bench_terminal executable");
  app.add_option("--link", kind, "tcp, udp or pty")->check(CLI::IsMember({"tcp", "udp", "pty"}));
  app.add_option("--count", count, "round trips measured")->check(CLI::PositiveNumber);
  app.add_option("--warmup", warmup, "round trips before the measured ones")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--repeat", repeat, "runs of both sides; the median is reported")
      ->check(CLI::PositiveNumber);
  app.add_flag("--no-latency", noLatency,
               "only COUNT library round trips, nothing timed (for callgrind)");
  bool lockFree = false;
  app.add_flag("--lock-free", lockFree,
               "the control's loop with ASIO_CONCURRENCY_HINT_UNSAFE, as a one-thread host may");
  app.add_flag("--bare-asio", bareAsio,
               "with --no-latency over TCP: the same round trips with Asio alone, no control");
  app.add_option("--scale", scale, "this many controls, busy and then idle")
      ->check(CLI::PositiveNumber);
  app.add_option("--busy-seconds", busySeconds, "measured busy time of --scale");
  app.add_option("--idle-seconds", idleSeconds, "idle time of --scale");
  long opens = 0, silent = 0;
  Integer timeoutTicks = 10, nestedTicks = 0;
  int singles = 15;
  app.add_option("--opens", opens, "this many controls opened at once")->check(CLI::PositiveNumber);
  app.add_option("--silent", silent, "of --opens, this many against listeners that never answer")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--timeout-ticks", timeoutTicks, "PAR_TCP_TOUT of --opens, ticks of 100 ms")
      ->check(CLI::Range(1, 600));
  app.add_option(
         "--nested-ticks", nestedTicks,
         "with --opens: then once with the blocking opens in turn and this time-out (0: not)")
      ->check(CLI::Range(0, 600));
  app.add_option("--singles", singles, "with --opens: runs of one control alone per repeat")
      ->check(CLI::PositiveNumber);
  app.add_flag("--pin", pin, "this process on one CPU, the terminal on another");
  CLI11_PARSE(app, argc, argv);

  if (lockFree) gConcurrencyHint = ASIO_CONCURRENCY_HINT_UNSAFE;
  RaiseFileLimit();
  if (pin) PinProcesses();
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (scale > 0) return Scale(terminal, scale, busySeconds, idleSeconds);
    if (opens > 0)
      return Opens(terminal, opens, silent, timeoutTicks, repeat, nestedTicks, singles);
    if (noLatency && bareAsio) {
      TerminalProcess term(terminal, "--tcp");
      asio::io_context io;
      BareAsio bare(io, static_cast<std::uint16_t>(std::stoi(term.address())), count);
      if (!bare.Run()) return 1;
      std::printf("round_trips %ld\n", count);
      return 0;
    }
    if (noLatency) {
      TerminalProcess term(terminal, "--" + kind);
      if (!LibraryRoundTrips(Link{kind, term.address()}, 0, count, false, nullptr)) return 1;
      std::printf("round_trips %ld\n", count);
      return 0;
    }
    return RoundTrips(terminal, kind, warmup, count, repeat);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trax_bench_link: %s\n", e.what());
    return 1;
  }
}
