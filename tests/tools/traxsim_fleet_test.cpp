// traxsim's fleets as a black box: many terminals in one process on consecutive ports, each with
// its own state, log and fault generator; control lines addressed to one, some or all of them;
// a terminal stopped and started again on TCP, UDP and a pseudo-terminal; made logs of
// thousands of entries read through the library; a thousand terminals at once. Everything on
// 127.0.0.1; every wait is bounded.
#ifdef TRAXSIM_PATH

#include <sys/resource.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "tests/tools/traxctl_harness.h"

// After the standard headers: Asio's configuration reads theirs.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "control/async.h"
#include "control/traxiumctl.h"
#include "tests/support/run_loop.h"

namespace {

using namespace traxctl_test;
using trax::Byte;

// The tests that drive no traxctl have nothing to add when the Windows traxctl stands in.
#define SKIP_WITHOUT_OWN_TRAXCTL()                                           \
  if (const char* other = std::getenv("TRAX_TEST_TRAXCTL"); other && *other) \
  GTEST_SKIP() << "drives no traxctl: the run with this system's traxctl covers it"

// One traxsim process with a fleet: its control input on a pipe; standard output and standard
// error read by threads of their own, so that traxsim never waits on a full pipe. The first
// `count` lines of standard output name the links.
class Fleet {
 public:
  Fleet(int count, std::vector<std::string> options) {
    options.insert(options.begin(), {"--count", std::to_string(count)});
    Child c = Spawn(TRAXSIM_PATH, options);
    pid_ = c.pid;
    in_ = std::move(c.in);
    out_ = std::move(c.out);
    err_ = std::move(c.err);
    if (pid_ < 0) return;
    outReader_ = std::thread([this] { Drain(out_.get(), outText_); });
    errReader_ = std::thread([this] { Drain(err_.get(), errText_); });
    for (int i = 0; i < count; ++i) {
      auto line = NextLine(10s);
      if (!line) break;
      links_.push_back(*line);
    }
  }

  ~Fleet() {
    if (pid_ >= 0) {
      Command("quit");
      in_.Reset();
      auto deadline = Clock::now() + 3s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    if (::testing::Test::HasFailure()) {
      const std::string log =
          errText_.size() > 8000 ? errText_.substr(errText_.size() - 8000) : errText_;
      std::cerr << "[traxsim] the end of its log:\n" << log;
    }
  }

  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& links() const { return links_; }
  std::uint16_t port(std::size_t i) const {
    return static_cast<std::uint16_t>(std::stoi(links_.at(i).substr(links_[i].rfind(':') + 1)));
  }

  void Command(const std::string& line) {
    std::string all = line + "\n";
    if (in_) (void)!::write(in_.get(), all.data(), all.size());
  }

  // The next line of standard output; nullopt at the time-out or the end.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    std::size_t nl = std::string::npos;
    changed_.wait_for(lock, timeout, [&] {
      nl = outText_.find('\n', outRead_);
      return nl != std::string::npos || outEnded_;
    });
    if (nl == std::string::npos) return std::nullopt;
    std::string line = outText_.substr(outRead_, nl - outRead_);
    outRead_ = nl + 1;
    return line;
  }

  // The next output line that starts with prefix (the lines before it are passed over).
  std::optional<std::string> Shown(const std::string& prefix,
                                   std::chrono::milliseconds timeout = 3s) {
    auto deadline = Clock::now() + timeout;
    while (auto line = NextLine(std::chrono::milliseconds(RemainingMs(deadline))))
      if (line->rfind(prefix, 0) == 0) return line;
    return std::nullopt;
  }

  // Waits until the log satisfies pred; the log then.
  template <class Pred>
  std::string WaitLog(Pred pred, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return pred(errText_); });
    return errText_;
  }
  std::string Log() {
    std::lock_guard lock(mutex_);
    return errText_;
  }

  // A figure of /proc/PID/status ("VmRSS", "Threads"), in its own unit.
  long Status(const std::string& key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
  }

 private:
  void Drain(int fd, std::string& text) {
    char chunk[8192];
    while (true) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        if (&text == &outText_) outEnded_ = true;
        changed_.notify_all();
        return;
      }
      text.append(chunk, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  Fd in_, out_, err_;
  std::thread outReader_, errReader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string outText_, errText_;
  std::size_t outRead_ = 0;
  bool outEnded_ = false;
  std::vector<std::string> links_;
};

// The first of n consecutive free ports of 127.0.0.1 (0 when none was found). keep: the
// sockets stay bound and are handed over (the test's own UDP peers); else they are closed
// again, for traxsim to bind.
std::uint16_t ConsecutivePorts(int type, int n, std::vector<Fd>* keep = nullptr) {
  static unsigned next = 20000 + static_cast<unsigned>(::getpid()) * 131 % 30000;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<std::uint16_t>(20000 + (next - 20000) % 38000);
    next += static_cast<unsigned>(n) + 7;
    std::vector<Fd> fds;
    for (int i = 0; i < n; ++i) {
      Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
      sockaddr_in a = Loopback(static_cast<std::uint16_t>(base + i));
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      fds.push_back(std::move(fd));
    }
    if (static_cast<int>(fds.size()) < n) continue;
    if (keep) *keep = std::move(fds);
    return base;
  }
  return 0;
}

// A fleet on n consecutive ports from a free base (again on other ports when another process
// took one of them before traxsim could).
std::unique_ptr<Fleet> OnConsecutivePorts(int n, const std::string& option,
                                          std::vector<std::string> more, std::uint16_t& base,
                                          const std::string& udpRemote = "") {
  for (int attempt = 0; attempt < 5; ++attempt) {
    base = ConsecutivePorts(option == "--tcp" ? SOCK_STREAM : SOCK_DGRAM, n);
    std::vector<std::string> o = more;
    o.insert(o.end(), {option, std::to_string(base) + udpRemote});
    auto fleet = std::make_unique<Fleet>(n, o);
    if (static_cast<int>(fleet->links().size()) == n) return fleet;
  }
  ADD_FAILURE() << "no fleet on " << n << " consecutive ports";
  return nullptr;
}

Fd Connect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

std::vector<std::uint8_t> Text(const std::string& s) {
  return {s.begin(), s.end()};
}

// One TCP connection to each terminal of a fleet, with a frame reader on each.
struct Connections {
  // Returns once traxsim has taken every connection: a report sent before then has no
  // connection to go to.
  explicit Connections(Fleet& fleet) {
    const std::size_t from = fleet.Log().size();
    for (std::size_t i = 0; i < fleet.links().size(); ++i) fds.push_back(Connect(fleet.port(i)));
    for (const Fd& fd : fds) frames.emplace_back(fd.get());
    fleet.WaitLog([&](const std::string& log) {
      std::size_t taken = 0;
      for (std::size_t at = log.find("connection from", from); at != std::string::npos;
           at = log.find("connection from", at + 1))
        ++taken;
      return taken >= fds.size();
    });
  }
  // Sends a frame to terminal i and returns its answer.
  std::string Ask(std::size_t i, const std::string& frame) {
    WriteAll(fds[i].get(), frame);
    return frames[i].Next();
  }
  std::vector<Fd> fds;
  std::vector<FrameReader> frames;
};

// ---------------------------------------------------------------------- state and addressing

TEST(TraxsimFleet, ConsecutiveTcpPortsEachTerminalWithItsOwnState) {
  SKIP_WITHOUT_OWN_TRAXCTL();
  std::uint16_t base = 0;
  auto fleet = OnConsecutivePorts(3, "--tcp", {"--model", "10", "--variant", "100"}, base);
  ASSERT_TRUE(fleet);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fleet->links()[i], "127.0.0.1:" + std::to_string(base + i));
  Connections c(*fleet);
  for (const Fd& fd : c.fds) ASSERT_TRUE(fd);
  // Each display its own text, shown under its terminal's index.
  const char* texts[] = {"zero", "one", "two"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.Ask(i, TextFrame(0x11, Text(texts[i]))), TextFrame(0x11));
    const std::string text = texts[i];
    EXPECT_EQ(
        fleet->Shown("[" + std::to_string(i) + "] display:"),
        "[" + std::to_string(i) + "] display: |" + text + std::string(40 - text.size(), ' ') + "|");
  }
  // A user added on terminal 1 only.
  EXPECT_EQ(c.Ask(1, TextFrame(0x73, Text("0000001234"))), TextFrame(0x73, {0x00}));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(c.Ask(i, TextFrame(0x70)), TextFrame(0x70, {0x00, i == 1 ? Byte{1} : Byte{0}}));
  // Entries added to terminal 2's log only; the others keep their three samples.
  fleet->Command("@2 log add 4");
  EXPECT_EQ(fleet->Shown("[2] log:"), "[2] log: 7 entries, next serial 7");
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(c.Ask(i, TextFrame(0xAD, {'M'})),
              TextFrame(0xA1, {0x00, 'M', 0x00, 0x00, 0x00, i == 2 ? Byte{7} : Byte{3}}));
}

// Every terminal gets the reports of the lines that name it, and only those; a line without a
// list goes to all; a list that names no terminal, or one on a line for traxsim as a whole,
// sends nothing and is logged.
TEST(TraxsimFleet, ControlLinesGoToTheTerminalsTheyName) {
  SKIP_WITHOUT_OWN_TRAXCTL();
  Fleet fleet(4, {"--tcp", "0", "--model", "10", "--variant", "100"});
  ASSERT_EQ(fleet.links().size(), 4u);
  Connections c(fleet);
  const std::vector<std::pair<std::string, std::string>> rows{
      {"@1 key 1", ""},
      {"@0,2-3 key 2", ""},
      {"key 3", ""},
      {"@all key 4", ""},
      {"@3-3,0 key 5", ""},
      {"@4 key 6", "@4 names no terminals of 0 to 3"},
      {"@1- key 6", "@1- names no terminals"},
      {"@2-1 key 6", "@2-1 names no terminals"},
      {"@ key 6", "@ names no terminals"},
      {"@x key 6", "@x names no terminals"},
      {"@1", "a terminal list and no command"},
      {"@1 wait 5", "wait: for traxsim as a whole"},
      {"@1 bogus 6", "unknown command: bogus"},
      {"@all key 9", ""},
  };
  for (const auto& [line, logged] : rows) fleet.Command(line);
  const std::string want[] = {"23459", "1349", "2349", "23459"};
  for (std::size_t i = 0; i < 4; ++i) {
    std::string keys;
    while (keys.empty() || keys.back() != '9') {
      std::string f = c.frames[i].Next();
      ASSERT_FALSE(f.empty()) << "terminal " << i << " after keys " << keys;
      ASSERT_EQ(f.substr(1, 6), "800001") << f;  // a key report, one byte
      keys += static_cast<char>(std::stoi(f.substr(7, 2), nullptr, 16));
    }
    EXPECT_EQ(keys, want[i]) << "terminal " << i;
  }
  const std::string log = fleet.WaitLog(
      [](const std::string& l) { return l.find("control: @all key 9") != std::string::npos; });
  for (const auto& [line, logged] : rows)
    if (!logged.empty()) {
      EXPECT_NE(log.find(logged), std::string::npos) << logged;
    }
}

// Runs traxsim to its end with these options: its exit code and standard error.
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& options) {
  Child c = Spawn(TRAXSIM_PATH, options);
  if (c.pid < 0) return {-1, ""};
  c.in.Reset();
  std::string err;
  const auto deadline = Clock::now() + 5s;
  while (Readable(c.err.get(), deadline)) {
    char chunk[4096];
    ssize_t n = ::read(c.err.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    err.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(c.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      return {-2, err};
    }
    std::this_thread::sleep_for(2ms);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

// A fleet that cannot be made as asked is refused before it starts (2), or, when one of its
// ports is taken, ends at once naming the terminal (1).
TEST(TraxsimFleet, FleetsThatCannotBeMadeAreRefused) {
  SKIP_WITHOUT_OWN_TRAXCTL();
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{"--count", "3", "--tcp", "65534"}, "--tcp: PORT to PORT+N-1"},
      {{"--count", "2", "--udp", "65535:7000"}, "--udp: LOCAL to LOCAL+COUNT-1"},
      {{"--count", "2", "--udp", "0:65535"}, "--udp: REMOTE to REMOTE+COUNT-1"},
      {{"--udp", "0:0"}, "--udp: REMOTE must be a port"},
      {{"--udp", "12:x"}, "--udp: wants LOCAL:REMOTE"},
      {{"--count", "0", "--tcp", "0"}, "--count"},
      {{"--count", "3", "--tcp", "0", "--unreachable=3"}, "--unreachable: wants all"},
      {{"--count", "3", "--tcp", "0", "--unreachable=2-1"}, "--unreachable: wants all"},
      {{"--count", "2", "--udp", "0:7000", "--unreachable"}, "--unreachable"},
      {{"--tcp", "0", "--log-entries", "65536"}, "--log-entries"},
  };
  for (const auto& [options, message] : rows) {
    auto [code, err] = RunToEnd(options);
    EXPECT_EQ(code, 2) << message << ": " << err;
    EXPECT_NE(err.find(message), std::string::npos) << err;
  }
  // Terminal 1's port is taken.
  std::uint16_t base = 0;
  std::vector<Fd> held;
  for (int attempt = 0; attempt < 5 && !base; ++attempt) {
    base = ConsecutivePorts(SOCK_STREAM, 3, &held);
    held.erase(held.begin());  // 0 and 2 free again, 1 bound
    held.erase(held.begin() + 1);
    if (::listen(held[0].get(), 1) != 0) base = 0;
  }
  ASSERT_NE(base, 0);
  auto [code, err] = RunToEnd({"--count", "3", "--tcp", std::to_string(base)});
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("traxsim: terminal 1: "), std::string::npos) << err;
}

// ---------------------------------------------------------------------- faults

// Sends n link tests to terminal i.
void LinkTests(Connections& c, std::size_t i, int n) {
  for (int k = 0; k < n; ++k) WriteAll(c.fds[i].get(), TextFrame(0x00));
}

// For each of the first `terminals` terminals, which link tests it answered ('.') and which
// answers it dropped ('x'), from its frame log, once each has answered at least n of them.
std::map<int, std::string> Answered(Fleet& fleet, int terminals, std::size_t n) {
  const std::regex tx(R"(\] \[(\d+)\] tx 00 NA=0 \[\]( +\(dropped\))?)");
  std::map<int, std::string> seen;
  auto parse = [&](const std::string& log) {
    seen.clear();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), tx); it != std::sregex_iterator();
         ++it)
      seen[std::stoi((*it)[1])] += (*it)[2].matched ? 'x' : '.';
    for (int i = 0; i < terminals; ++i)
      if (seen[i].size() < n) return false;
    return true;
  };
  EXPECT_TRUE(parse(fleet.WaitLog(parse))) << "fewer than " << n << " answers";
  return seen;
}

// Each terminal draws its faults from a generator of its own, seeded with --seed plus its index:
// the same run twice drops the same answers, neighbours drop others, and a fault changed on one
// terminal leaves the others as they were.
TEST(TraxsimFleet, EachTerminalHasItsOwnReproducibleFaults) {
  SKIP_WITHOUT_OWN_TRAXCTL();
  const std::vector<std::string> options{"--tcp", "0", "--drop", "0.5", "--seed", "11"};
  std::map<int, std::string> first;
  {
    Fleet fleet(3, options);
    ASSERT_EQ(fleet.links().size(), 3u);
    Connections c(fleet);
    for (std::size_t i = 0; i < 3; ++i) LinkTests(c, i, 40);
    first = Answered(fleet, 3, 40);
  }
  Fleet fleet(3, options);
  ASSERT_EQ(fleet.links().size(), 3u);
  Connections c(fleet);
  for (std::size_t i = 0; i < 3; ++i) LinkTests(c, i, 40);
  EXPECT_EQ(Answered(fleet, 3, 40), first);
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
  for (auto& [i, pattern] : first) {
    EXPECT_EQ(pattern.size(), 40u) << i;
    EXPECT_NE(pattern.find('x'), std::string::npos) << i;
    EXPECT_NE(pattern.find('.'), std::string::npos) << i;
  }
  // Terminal 1 stops dropping; terminal 0 goes on.
  fleet.Command("@1 drop 0");
  fleet.WaitLog([](const std::string& l) { return l.find("control: @1 drop 0") != l.npos; });
  LinkTests(c, 0, 20);
  LinkTests(c, 1, 20);
  auto later = Answered(fleet, 2, 60);
  EXPECT_EQ(later[1].substr(40), std::string(20, '.'));
  EXPECT_NE(later[0].substr(40).find('x'), std::string::npos) << later[0];
}

// ---------------------------------------------------------------------- stop and start

TEST(TraxsimFleet, OneTcpTerminalStopsStartsAndTurnsUnreachable) {
  SKIP_WITHOUT_OWN_TRAXCTL();
  Fleet fleet(3, {"--tcp", "0", "--model", "10", "--variant", "100"});
  ASSERT_EQ(fleet.links().size(), 3u);
  Connections c(fleet);
  EXPECT_EQ(c.Ask(1, TextFrame(0x73, Text("0000000042"))), TextFrame(0x73, {0x00}));
  // Stopped: the connection ends and a connect is refused; the others serve on.
  fleet.Command("@1 stop");
  EXPECT_EQ(fleet.Shown("[1] stopped"), "[1] stopped");
  EXPECT_TRUE(SeesEnd(c.fds[1].get()));
  Fd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(fleet.port(1));
  EXPECT_NE(::connect(refused.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(c.Ask(0, TextFrame(0x00)), TextFrame(0x00));
  EXPECT_EQ(c.Ask(2, TextFrame(0x00)), TextFrame(0x00));
  // Started again on its port, with what it held.
  fleet.Command("@1 start");
  EXPECT_EQ(fleet.Shown("[1] started"), "[1] started " + fleet.links()[1]);
  c.fds[1] = Connect(fleet.port(1));
  ASSERT_TRUE(c.fds[1]);
  c.frames[1].Attach(c.fds[1].get());
  EXPECT_EQ(c.Ask(1, TextFrame(0x70)), TextFrame(0x70, {0x00, 0x01}));
  // Unreachable: a connect never completes, until it is started again.
  fleet.Command("@2 unreachable");
  EXPECT_EQ(fleet.Shown("[2] unreachable"), "[2] unreachable " + fleet.links()[2]);
  EXPECT_TRUE(SeesEnd(c.fds[2].get()));
  Fd hanging(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  a = Loopback(fleet.port(2));
  ASSERT_NE(::connect(hanging.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(errno, EINPROGRESS);
  pollfd p{hanging.get(), POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the connect completed";
  fleet.Command("@2 start");
  EXPECT_EQ(fleet.Shown("[2] started"), "[2] started " + fleet.links()[2]);
  c.fds[2] = Connect(fleet.port(2));
  ASSERT_TRUE(c.fds[2]);
  c.frames[2].Attach(c.fds[2].get());
  EXPECT_EQ(c.Ask(2, TextFrame(0x00)), TextFrame(0x00));
  EXPECT_EQ(c.Ask(0, TextFrame(0x00)), TextFrame(0x00));
}

// UDP peers on consecutive local and remote ports: each answers from its own port to its own
// remote port; one stopped answers nothing, and answers again once started.
TEST(TraxsimFleet, UdpPeersOnConsecutivePortsStopAndStart) {
  SKIP_WITHOUT_OWN_TRAXCTL();
  std::vector<Fd> peers;
  const std::uint16_t remote = ConsecutivePorts(SOCK_DGRAM, 3, &peers);
  ASSERT_NE(remote, 0);
  std::uint16_t base = 0;
  auto fleet = OnConsecutivePorts(3, "--udp", {"--model", "2"}, base, ":" + std::to_string(remote));
  ASSERT_TRUE(fleet);
  auto answers = [&](std::size_t i) {
    SendDatagram(peers[i].get(), fleet->port(i), Datagram(0x02));
    sockaddr_in from{};
    auto d = ReceiveDatagram(peers[i].get(), 300ms, &from);
    if (d) {
      EXPECT_EQ(ntohs(from.sin_port), fleet->port(i));
    }
    return d;
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fleet->links()[i], "127.0.0.1:" + std::to_string(base + i));
    EXPECT_EQ(answers(i), Datagram(0x02, {0x02, 0x85})) << i;
  }
  fleet->Command("@1 stop");
  EXPECT_EQ(fleet->Shown("[1] "), "[1] stopped");
  EXPECT_EQ(answers(1), std::nullopt);
  EXPECT_EQ(answers(2), Datagram(0x02, {0x02, 0x85}));
  fleet->Command("@1 start");
  EXPECT_EQ(fleet->Shown("[1] "), "[1] started " + fleet->links()[1]);
  EXPECT_EQ(answers(1), Datagram(0x02, {0x02, 0x85}));
}

// Pseudo-terminals: each its own; a stopped one keeps its line but answers nothing.
TEST(TraxsimFleet, PseudoTerminalsStopAndStart) {
  SKIP_WITHOUT_OWN_TRAXCTL();
  Fleet fleet(2, {"--pty", "--model", "10", "--variant", "100"});
  ASSERT_EQ(fleet.links().size(), 2u);
  std::vector<Fd> lines;
  std::vector<FrameReader> frames;
  for (const std::string& path : fleet.links()) {
    lines.emplace_back(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(lines.back()) << path;
  }
  for (const Fd& fd : lines) frames.emplace_back(fd.get());
  WriteAll(lines[1].get(), TextFrame(0x73, Text("0000000007")));
  EXPECT_EQ(frames[1].Next(), TextFrame(0x73, {0x00}));
  for (std::size_t i = 0; i < 2; ++i) {
    WriteAll(lines[i].get(), TextFrame(0x70));
    EXPECT_EQ(frames[i].Next(), TextFrame(0x70, {0x00, static_cast<Byte>(i)}));
  }
  fleet.Command("@0 stop");
  EXPECT_EQ(fleet.Shown("[0] "), "[0] stopped");
  WriteAll(lines[0].get(), TextFrame(0x00));
  EXPECT_EQ(frames[0].Next(300ms), "");
  fleet.Command("@0 start");
  EXPECT_EQ(fleet.Shown("[0] "), "[0] started");
  WriteAll(lines[0].get(), TextFrame(0x00));
  EXPECT_EQ(frames[0].Next(), TextFrame(0x00));
}

// ---------------------------------------------------------------------- made logs

// What the made entry with serial s of terminal t holds (traxsim --help).
void ExpectMade(const trax::answers::LogEntry& e, unsigned t, std::uint32_t s) {
  using namespace std::chrono;
  EXPECT_TRUE(e.exists);
  EXPECT_EQ(e.number, s & 0xFFFF);
  EXPECT_EQ(e.functionKey, s % 2);
  const std::array<Byte, 4> id{static_cast<Byte>(s >> 24), static_cast<Byte>(s >> 16),
                               static_cast<Byte>(s >> 8), static_cast<Byte>(s)};
  EXPECT_EQ(e.logId, id);
  EXPECT_EQ(e.operation, 1);
  EXPECT_EQ(e.operationResult1, 0);
  EXPECT_EQ(e.operationResult2, 0);
  EXPECT_EQ(e.time, local_days{year{2026} / December / 22} + hours{8} + minutes{s}) << e.timeInfo;
  char fp[32];
  std::snprintf(fp, sizeof fp, "%08X0000%08X", t, s);
  EXPECT_EQ(e.fingerprintId, fp) << "serial " << s;
}

// A made log of thousands of entries, every one read through the library's typed results and
// checked; entries added while it runs, and the serials going on after a delete.
TEST(TraxsimFleet, MadeLogsOfThousandsOfEntriesReadThroughTheLibrary) {
  SKIP_WITHOUT_OWN_TRAXCTL();
  constexpr int kEntries = 3000;
  Fleet fleet(2, {"--tcp", "0", "--log-entries", std::to_string(kEntries), "--quiet"});
  ASSERT_EQ(fleet.links().size(), 2u);
  namespace async = trax::async;
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  asio::io_context io;
  trax::TRAXIUMctl ctl0(io), ctl1(io);
  std::optional<int> added;  // set by the test body while the coroutine waits
  bool done = false;
  auto count = [&](trax::TRAXIUMctl& ctl) -> asio::awaitable<int> {
    auto [error, n] = co_await async::GetTALogCount(ctl, token);
    EXPECT_FALSE(error) << error.message();
    co_return n.MSByte * 256 + n.LSByte;
  };
  auto entry = [&](trax::TRAXIUMctl& ctl, int n) -> asio::awaitable<trax::answers::LogEntry> {
    auto [error, e] =
        co_await async::GetTALog(ctl, static_cast<Byte>(n >> 8), static_cast<Byte>(n), token);
    EXPECT_FALSE(error) << "entry " << n << ": " << error.message();
    co_return e;
  };
  auto session = [&]() -> asio::awaitable<void> {
    const std::string host = "127.0.0.1";
    trax::TRAXIUMctl* const ctls[] = {&ctl0, &ctl1};
    for (trax::TRAXIUMctl* ctl : ctls) {
      const int port = fleet.port(ctl == &ctl0 ? 0 : 1);
      auto [open] = co_await async::OpenPortTCP(*ctl, host, port, 0, token);
      EXPECT_FALSE(open) << open.message();
      auto [setUp, reset] = co_await async::SetUpOrvantPlus(*ctl, Byte{100}, token);
      EXPECT_FALSE(setUp) << setUp.message();
    }
    // Every entry of terminal 1; the first and last of terminal 0, which carry its index.
    EXPECT_EQ(co_await count(ctl1), kEntries);
    for (int n = 0; n < kEntries; ++n) {
      ExpectMade(co_await entry(ctl1, n), 1, static_cast<std::uint32_t>(n));
      if (::testing::Test::HasFailure()) co_return;
    }
    EXPECT_EQ(co_await count(ctl0), kEntries);
    ExpectMade(co_await entry(ctl0, 0), 0, 0);
    ExpectMade(co_await entry(ctl0, kEntries - 1), 0, kEntries - 1);
    // Past the end: the terminal says no (status 1).
    auto [refused, past] = co_await async::GetTALog(ctl0, static_cast<Byte>(kEntries >> 8),
                                                    static_cast<Byte>(kEntries), token);
    EXPECT_EQ(refused, trax::errc::refused_by_terminal) << refused.message();
    EXPECT_FALSE(past.exists);
    EXPECT_EQ(past.result, 225);
    // Added while running: the test body adds 5 entries to terminal 1.
    added = 0;
    asio::steady_timer tick(io);
    while (*added == 0) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(co_await count(ctl1), kEntries + 5);
    for (int n = kEntries; n < kEntries + 5; ++n)
      ExpectMade(co_await entry(ctl1, n), 1, static_cast<std::uint32_t>(n));
    // Deleted: the serials go on.
    auto [deleted, answer] = co_await async::DelAllTALog(ctl1, token);
    EXPECT_FALSE(deleted) << deleted.message();
    EXPECT_EQ(co_await count(ctl1), 0);
    added = 0;
    while (*added == 0) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(co_await count(ctl1), 2);
    ExpectMade(co_await entry(ctl1, 0), 1, kEntries + 5);
    ExpectMade(co_await entry(ctl1, 1), 1, kEntries + 6);
    EXPECT_EQ(co_await count(ctl0), kEntries);
    ctl0.ClosePort();
    ctl1.ClosePort();
  };
  asio::co_spawn(io, session, [&](std::exception_ptr e) {
    EXPECT_FALSE(e) << "the session threw";
    done = true;
  });
  auto addWhenAsked = [&](const std::string& line, const std::string& shown) {
    ASSERT_TRUE(trax::testing::RunUntil(
        io, [&] { return added == 0 || done; }, 60s));
    if (done) return;
    fleet.Command(line);
    EXPECT_EQ(fleet.Shown("[1] log:"), shown);
    added = 1;
  };
  addWhenAsked("@1 log add 5", "[1] log: 3005 entries, next serial 3005");
  addWhenAsked("@1 log add 2", "[1] log: 2 entries, next serial 3007");
  ASSERT_TRUE(trax::testing::RunUntil(
      io, [&] { return done; }, 30s));
}

// ---------------------------------------------------------------------- a thousand

// A thousand terminals in one process and one thread: up at once, each answering a connection
// of its own, the listed ones never completing a connect.
TEST(TraxsimFleet, AThousandTerminalsOpenAtOnce) {
  SKIP_WITHOUT_OWN_TRAXCTL();
  constexpr int kCount = 1000, kUnreachable = 10;
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  if (r.rlim_max < kCount + 200)
    GTEST_SKIP() << "the open-file limit " << r.rlim_max << " is too low for " << kCount;
  const rlim_t before = r.rlim_cur;
  r.rlim_cur = std::max<rlim_t>(r.rlim_cur, std::min<rlim_t>(r.rlim_max, kCount + 1000));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
  {
    const auto t0 = Clock::now();
    Fleet fleet(kCount,
                {"--tcp", "0", "--quiet", "--unreachable=990-999", "--log-entries", "5000"});
    const auto started = MsSince(t0);
    ASSERT_EQ(fleet.links().size(), static_cast<std::size_t>(kCount));
    std::set<std::uint16_t> ports;
    for (std::size_t i = 0; i < kCount; ++i) ports.insert(fleet.port(i));
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kCount));
    EXPECT_LT(started, 3000) << "ms until every link was named";
    // Every connect at once, a link test on each as it connects.
    std::vector<Fd> fds;
    std::vector<pollfd> polls;
    for (std::size_t i = 0; i < kCount; ++i) {
      fds.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in a = Loopback(fleet.port(i));
      int rc = ::connect(fds.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
      polls.push_back({fds.back().get(), POLLOUT, 0});
    }
    const std::string test = TextFrame(0x00);
    std::vector<std::string> got(kCount);
    int answered = 0;
    const auto deadline = Clock::now() + 10s;
    while (answered < kCount - kUnreachable && Clock::now() < deadline) {
      ASSERT_GE(::poll(polls.data(), polls.size(), 100), 0);
      for (std::size_t i = 0; i < kCount; ++i) {
        pollfd& p = polls[i];
        if (p.revents & POLLOUT) {  // connected: the link test goes out
          ASSERT_EQ(::write(p.fd, test.data(), test.size()), static_cast<ssize_t>(test.size()));
          p.events = POLLIN;
        } else if (p.revents & POLLIN) {
          char buf[64];
          ssize_t n = ::read(p.fd, buf, sizeof buf);
          ASSERT_GT(n, 0) << "terminal " << i;
          got[i].append(buf, static_cast<std::size_t>(n));
          if (got[i] == test) {
            ++answered;
            p.fd = -1;
          }
        } else if (p.revents) {
          FAIL() << "terminal " << i << ": poll gave " << p.revents;
        }
        p.revents = 0;
      }
    }
    const auto served = MsSince(t0);
    EXPECT_EQ(answered, kCount - kUnreachable);
    EXPECT_LT(served, 8000) << "ms until every reachable terminal had answered";
    for (std::size_t i = kCount - kUnreachable; i < kCount; ++i)
      EXPECT_EQ(polls[i].events, POLLOUT) << "terminal " << i << " completed a connect";
    EXPECT_EQ(fleet.Status("Threads"), 1);
    const long rssKb = fleet.Status("VmRSS");
    std::cout << "traxsim with " << kCount << " terminals (5000 log entries each), every one "
              << "connected: " << rssKb << " kB resident; named in " << started
              << " ms, all answered in " << served << " ms\n";
    ::testing::Test::RecordProperty("traxsim_rss_kb", static_cast<int>(rssKb));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rssKb, 48 * 1024) << "kB resident for " << kCount << " terminals";
#endif
  }
  r.rlim_cur = before;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// ---------------------------------------------------------------------- through traxctl

// Two traxctl sessions on two terminals of one fleet: each sees its own terminal's display, log
// count and reports.
TEST(TraxsimFleet, TraxctlSessionsOnTwoTerminalsOfAFleet) {
  Fleet fleet(2, {"--tcp", "0", "--log-entries", "1200", "--model", "10", "--variant", "100"});
  ASSERT_EQ(fleet.links().size(), 2u);
  Traxctl ctl[2];
  for (int i = 0; i < 2; ++i) {
    auto open = ctl[i].Call("OpenPortTCP", Json::array({"127.0.0.1", fleet.port(i)})).answer;
    ASSERT_EQ(open["result"], 0) << open.dump();
    auto r = ctl[i].Call("SetUpOrvantPlus", Json::array({100}));
    ASSERT_EQ(r.answer["result"], 0);
    EXPECT_TRUE(ctl[i].EventAfter(r, "AnsHotReset"));
  }
  fleet.Command("@1 log add 3");
  EXPECT_EQ(fleet.Shown("[1] log:"), "[1] log: 1203 entries, next serial 1203");
  for (int i = 0; i < 2; ++i) {
    const std::string text = i ? "Terminal one" : "Terminal zero";
    auto written = ctl[i].Call("WriteDisplay", Json::array({text}));
    EXPECT_EQ(written.answer["result"], 0);
    EXPECT_TRUE(ctl[i].EventAfter(written, "AnsWriteDisplay"));
    EXPECT_EQ(
        fleet.Shown("[" + std::to_string(i) + "] display:"),
        "[" + std::to_string(i) + "] display: |" + text + std::string(40 - text.size(), ' ') + "|");
    auto counted = ctl[i].Call("GetTALogCount");
    EXPECT_EQ(counted.answer["result"], 0);
    auto n = ctl[i].EventAfter(counted, "AnsGetTALogCount");
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["args"], i ? Json::parse("[0, 4, 179]") : Json::parse("[0, 4, 176]"));
  }
  // A report for terminal 1 only, then one for both: terminal 0 sees only the second.
  fleet.Command("@1 idreq 1234");
  fleet.Command("key 5");
  std::vector<Json> before;
  EXPECT_TRUE(ctl[0].WaitEvent("OnKey", 3s, &before));
  for (const Json& j : before) EXPECT_NE(j.value("event", ""), "IdentificationRequest");
  auto id = ctl[1].WaitEvent("IdentificationRequest");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)["args"], Json::parse(R"(["1234"])"));
  EXPECT_TRUE(ctl[1].WaitEvent("OnKey"));
}

}  // namespace

#endif  // TRAXSIM_PATH
