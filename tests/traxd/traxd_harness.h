// traxd as a black box: traxsim processes as its terminals, a terminal of the test's own with a
// long attendance log (on UDP, answering everything else as traxsim's terminal does), and traxd
// started on a configuration of the test's, driven over HTTP on 127.0.0.1. Every wait is
// bounded.
#pragma once

#if defined(TRAXD_PATH) && defined(TRAXSIM_PATH)

#include <httplib.h>
#include <sys/stat.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "link/frame.h"
#include "tests/tools/traxctl_harness.h"
#include "tests/traxd/pg_cluster.h"
#include "tools/traxsim/terminal.h"

namespace traxd_test {

using traxctl_test::Child;
using traxctl_test::Clock;
using traxctl_test::Fd;
using traxctl_test::Json;
using traxctl_test::LineReader;
using traxctl_test::Readable;
using traxctl_test::Spawn;
using namespace std::chrono_literals;

// Waits until pred holds, looking every 20 ms; false when the time ran out.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A folder of the test's own, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/traxd_test_XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& file) const { return path_ + "/" + file; }

 private:
  std::string path_;
};

// Ends a child: SIGTERM (or the signal given), then SIGKILL when it lingers; its exit status.
inline int EndChild(pid_t pid, int sig = SIGTERM, std::chrono::milliseconds grace = 5s) {
  if (pid <= 0) return -1;
  ::kill(pid, sig);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

// One traxsim on a free TCP port of 127.0.0.1: its control input, and the lines it shows
// (what a person would see on the terminal: "verdict 1: access granted").
class Sim {
 public:
  // pty: on a pseudo-terminal (its device is then link()'s), rather than TCP.
  explicit Sim(std::vector<std::string> extra = {}, bool pty = false) {
    std::vector<std::string> options{"--model", "10", "--variant", "100"};
    if (pty) {
      options.push_back("--pty");
    } else {
      options.push_back("--tcp");
      options.push_back("0");
    }
    options.insert(options.end(), extra.begin(), extra.end());
    Child c = Spawn(TRAXSIM_PATH, options);
    pid_ = c.pid;
    in_ = std::move(c.in);
    out_ = std::move(c.out);
    err_ = std::move(c.err);
    ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
    auto first = Line(3s);
    if (pty && first && first->rfind("/dev/", 0) == 0) {
      device_ = *first;
      return;
    }
    if (first && first->rfind("127.0.0.1:", 0) == 0) port_ = std::stoi(first->substr(10));
    EXPECT_GT(port_, 0) << "traxsim named no port";
  }
  ~Sim() {
    Command("quit");
    EndChild(pid_, SIGTERM, 2s);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  int port() const { return port_; }
  std::string link() const {
    return device_.empty() ? "tcp://127.0.0.1:" + std::to_string(port_) : "serial:" + device_;
  }
  void Command(const std::string& line) {
    std::string all = line + "\n";
    if (in_) (void)!::write(in_.get(), all.data(), all.size());
  }
  // The next line shown that starts with prefix.
  std::optional<std::string> Shown(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto l = Line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!l) return std::nullopt;
      if (l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> Line(std::chrono::milliseconds timeout) {
    return lines_.Next(out_.get(), timeout, [this] { Drain(); });
  }
  void Drain() {
    char chunk[4096];
    while (err_ && ::read(err_.get(), chunk, sizeof chunk) > 0) {
    }
  }
  pid_t pid_ = -1;
  Fd in_, out_, err_;
  LineReader lines_;
  std::string device_;
  int port_ = 0;
};

// A fleet of traxsim terminals in one process (traxsim --count N) on free TCP ports of
// 127.0.0.1, with made logs of `entries` entries each; its control input takes "@LIST ..."
// lines.
class FleetSim {
 public:
  FleetSim(int count, int entries) {
    Child c =
        Spawn(TRAXSIM_PATH, {"--model", "10", "--variant", "100", "--count", std::to_string(count),
                             "--tcp", "0", "--quiet", "--log-entries", std::to_string(entries)});
    pid_ = c.pid;
    in_ = std::move(c.in);
    out_ = std::move(c.out);
    err_ = std::move(c.err);
    std::string buf;
    const auto deadline = Clock::now() + 10s;
    while (static_cast<int>(ports_.size()) < count && Clock::now() < deadline) {
      if (!Readable(out_.get(), std::min(deadline, Clock::now() + 100ms))) continue;
      char chunk[8192];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl;
           (nl = buf.find('\n')) != std::string::npos && static_cast<int>(ports_.size()) < count;) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.rfind("127.0.0.1:", 0) == 0) ports_.push_back(std::stoi(line.substr(10)));
      }
    }
    EXPECT_EQ(static_cast<int>(ports_.size()), count) << "traxsim named too few ports";
    // What it shows later is read and dropped, so that it never blocks on a full pipe.
    drain_ = std::thread([fd = out_.get(), err = err_.get()] {
      char chunk[8192];
      pollfd p[2] = {{fd, POLLIN, 0}, {err, POLLIN, 0}};
      while (::poll(p, 2, -1) > 0) {
        bool open = false;
        for (pollfd& q : p) {
          if (q.fd < 0) continue;
          if (q.revents && ::read(q.fd, chunk, sizeof chunk) <= 0) q.fd = -1;
          open = open || q.fd >= 0;
        }
        if (!open) break;
      }
    });
  }
  ~FleetSim() {
    Command("quit");
    EndChild(pid_, SIGTERM, 2s);
    if (drain_.joinable()) drain_.join();
  }
  FleetSim(const FleetSim&) = delete;
  FleetSim& operator=(const FleetSim&) = delete;

  std::string link(int i) const { return "tcp://127.0.0.1:" + std::to_string(ports_.at(i)); }
  void Command(const std::string& line) {
    std::string all = line + "\n";
    if (in_) (void)!::write(in_.get(), all.data(), all.size());
  }

 private:
  pid_t pid_ = -1;
  Fd in_, out_, err_;
  std::vector<int> ports_;
  std::thread drain_;
};

// A terminal of the test's own on UDP: an attendance log of any length whose entries each
// carry a serial number of their own (in the log id), a lock that the test can look at, a log
// that grows while the terminal is unlocked, and every other command answered by traxsim's
// terminal. It runs on a thread of its own.
class LogTerminal {
 public:
  explicit LogTerminal(int entries) : sim_(10, 100) {
    for (int i = 0; i < entries; ++i) Append();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LogTerminal() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LogTerminal(const LogTerminal&) = delete;
  LogTerminal& operator=(const LogTerminal&) = delete;

  int port() const { return port_; }
  bool locked() const { return locked_; }
  // Entries recorded (the serial numbers handed out) and those the log holds now.
  int recorded() const {
    std::lock_guard lock(m_);
    return serial_;
  }
  std::size_t held() const {
    std::lock_guard lock(m_);
    return log_.size();
  }
  // The log deleted as by someone else, and n new entries recorded.
  void Replace(int n) {
    std::lock_guard lock(m_);
    log_.clear();
    for (int i = 0; i < n; ++i) Append();
  }
  // n new entries recorded.
  void Add(int n) {
    std::lock_guard lock(m_);
    for (int i = 0; i < n; ++i) Append();
  }
  // Entries read so far (GetTALog commands answered).
  int reads() const { return reads_; }
  // Each answer goes out this long after its command came (a slow line).
  void DelayAnswers(std::chrono::milliseconds d) { delay_ = d.count(); }
  // While unlocked, a new entry every `every` (zero: none).
  void GrowEvery(std::chrono::milliseconds every) { grow_ = every.count(); }
  // Kills the process (SIGKILL) at the command that comes `commands` after the next lock (0:
  // the lock itself), before that command is done or right after its answer has gone out.
  void KillAtLock(pid_t pid, int commands, bool afterAnswer) {
    std::lock_guard lock(m_);
    killPid_ = pid;
    killIn_ = commands;
    killAfter_ = afterAnswer;
    counting_ = false;
    killDone_ = false;
  }
  // True once the kill of KillAtLock has been made.
  bool killed() const {
    std::lock_guard lock(m_);
    return killPid_ == 0 && killDone_;
  }

 private:
  struct Entry {
    std::uint32_t serial;
  };
  void Append() { log_.push_back({static_cast<std::uint32_t>(++serial_)}); }

  void Serve() {
    auto lastGrow = Clock::now();
    while (!stop_) {
      if (grow_ > 0 && !locked_ && Clock::now() - lastGrow > std::chrono::milliseconds(grow_)) {
        std::lock_guard lock(m_);
        if (log_.size() < 60000) Append();
        lastGrow = Clock::now();
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 4) continue;
      auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(buf[i]); };
      traxsim::Frame f;
      f.opc = b(0);
      const std::size_t na = static_cast<std::size_t>(b(1) << 8 | b(2));
      if (static_cast<std::size_t>(n) < 4 + na) continue;
      for (std::size_t i = 0; i < na; ++i) f.args.push_back(b(3 + i));
      pid_t kill = 0;
      bool after = false;
      {
        std::lock_guard lock(m_);
        if (killPid_ > 0 && !counting_ && f.opc == 0xAD && !f.args.empty() && f.args[0] == 'L')
          counting_ = true;
        if (killPid_ > 0 && counting_ && killIn_-- == 0) {
          kill = killPid_;
          after = killAfter_;
          killPid_ = 0;
          killDone_ = true;
        }
      }
      if (kill && !after) {
        ::kill(kill, SIGKILL);
        continue;
      }
      if (delay_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
      for (const traxsim::Frame& answer : Answer(f)) {
        std::vector<trax::Byte> args(answer.args.begin(), answer.args.end());
        const std::string d = trax::link::FrameToDatagram(trax::link::BuildFrame(
            answer.opc, static_cast<trax::Integer>(args.size()), args, 0, true));
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (kill) ::kill(kill, SIGKILL);
    }
  }

  std::vector<traxsim::Frame> Answer(const traxsim::Frame& f) {
    std::vector<std::string> notes;
    if (f.opc != 0xAD || f.args.empty()) return sim_.Handle(f, notes);
    std::lock_guard lock(m_);
    const std::uint8_t letter = f.args[0];
    switch (letter) {
      case 'L':
      case 'U':
        locked_ = letter == 'L';
        return {{0xA1, {0x00, letter}, {}}};
      case 'M':
        return {{0xA1,
                 {0x00, 'M', 0x00, 0x00, static_cast<std::uint8_t>(log_.size() >> 8),
                  static_cast<std::uint8_t>(log_.size() & 0xFF)},
                 {}}};
      case 'D':
        log_.clear();
        return {{0xA1, {0x00, 'D'}, {}}};
      case 'G': {
        ++reads_;
        const std::size_t n = (f.args.size() > 2 ? f.args[1] * 256u + f.args[2] : 0);
        if (n >= log_.size()) return {{0xA1, {0x01, 'G'}, {}}};
        const std::uint32_t s = log_[n].serial;
        const std::uint8_t id[4] = {
            static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
            static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
        traxsim::Frame head{
            0xA1,
            {0x00, 'G', static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF),
             0x00, id[0], id[1], id[2], id[3], 0x00},
            {}};
        traxsim::Bytes r{0x00, 0x01, 0x00, 0x1C, id[0], id[1], id[2], id[3], 0x02, 0x01,
                         0x00, 0x00, 0x25, 0x12, 0x20,  0x26,  0x08,  0x30,  0x00};
        r.resize(36, 0x00);
        return {head, {0x8E, r, {}}};
      }
      default:
        return sim_.Handle(f, notes);
    }
  }

  traxsim::Terminal sim_;
  mutable std::mutex m_;
  std::vector<Entry> log_;
  int serial_ = 0;
  std::atomic<bool> locked_{false};
  std::atomic<long long> grow_{0};
  std::atomic<long long> delay_{0};
  std::atomic<int> reads_{0};
  std::atomic<bool> stop_{false};
  pid_t killPid_ = 0;
  int killIn_ = 0;
  bool killAfter_ = false;
  bool counting_ = false;
  bool killDone_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// traxd on a configuration of the test's, listening on a free port of 127.0.0.1 (or the
// address given).
class Traxd {
 public:
  Traxd(const TempDir& dir, Json config, std::string listen = "127.0.0.1:0")
      : configPath_(dir / "traxd.json") {
    if (!config.contains("database")) config["database"] = dir / "traxd.db";
    WriteConfig(config);
    Child c = Spawn(TRAXD_PATH, {"--config", configPath_, "--listen", listen});
    pid_ = c.pid;
    out_ = std::move(c.out);
    err_ = std::move(c.err);
    ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && first_.find('\n') == std::string::npos) {
      if (!Readable(out_.get(), Clock::now() + 50ms)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          exited_ = status;
          pid_ = -1;
          break;
        }
        continue;
      }
      char chunk[256];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      first_.append(chunk, static_cast<std::size_t>(n));
    }
    if (pid_ > 0 && first_.find('\n') == std::string::npos) {
      // It ended (or will) without listening: its exit status.
      int status = EndChild(pid_, 0, 5s);
      if (status >= 0) exited_ = status;
      pid_ = -1;
    }
    const std::string prefix = "listening on ";
    if (first_.rfind(prefix, 0) == 0) {
      std::string hp = first_.substr(prefix.size(), first_.find('\n') - prefix.size());
      host_ = hp.substr(0, hp.rfind(':'));
      port_ = std::stoi(hp.substr(hp.rfind(':') + 1));
    }
  }
  ~Traxd() { Stop(); }
  Traxd(const Traxd&) = delete;
  Traxd& operator=(const Traxd&) = delete;

  bool up() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // The exit status when it ended at once (a refused start).
  std::optional<int> exited() const { return exited_; }
  std::string Errors() {
    char chunk[4096];
    ssize_t n;
    while (err_ && (n = ::read(err_.get(), chunk, sizeof chunk)) > 0)
      errors_.append(chunk, static_cast<std::size_t>(n));
    return errors_;
  }
  void WriteConfig(const Json& config) { std::ofstream(configPath_) << config.dump(2); }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Ends it with the signal (SIGKILL: at once, as a crash would); its exit status.
  int Stop(int sig = SIGTERM) {
    Errors();
    int status = EndChild(pid_, sig, 10s);
    pid_ = -1;
    return status;
  }

  httplib::Client Client() const {
    httplib::Client c(host_, port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(20s);
    return c;
  }
  // A request and its JSON answer (null when the body is not JSON); status -1 without answer.
  struct Answer {
    int status = -1;
    Json body;
    std::string text;
  };
  Answer Get(const std::string& path, httplib::Headers headers = {}) const {
    auto c = Client();
    return Read(c.Get(path.c_str(), headers));
  }
  Answer Post(const std::string& path, const std::string& body,
              httplib::Headers headers = {}) const {
    auto c = Client();
    return Read(c.Post(path.c_str(), headers, body, "application/json"));
  }
  Answer Delete(const std::string& path) const {
    auto c = Client();
    return Read(c.Delete(path.c_str()));
  }
  // The terminal's state ("online", ...), empty when there is no such terminal.
  std::string State(const std::string& name) const {
    auto a = Get("/api/terminals/" + name);
    return a.status == 200 ? a.body.value("state", "") : "";
  }
  // A figure of /metrics by its name (labels included), -1 when it is not there.
  double Metric(const std::string& name) const {
    const std::string text = Get("/metrics").text;
    const std::string key = "\n" + name + " ";
    const auto at = ("\n" + text).find(key);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() - 1);
  }
  // Every stored log entry, page by page.
  std::vector<Json> Log(const std::string& terminal = "") const {
    std::vector<Json> all;
    long long after = 0;
    for (int page = 0; page < 10000; ++page) {
      auto a = Get("/api/log?limit=1000&after=" + std::to_string(after) +
                   (terminal.empty() ? "" : "&terminal=" + terminal));
      if (a.status != 200) break;
      for (const Json& e : a.body["entries"]) all.push_back(e);
      after = a.body["next"].get<long long>();
      if (!a.body["more"].get<bool>()) break;
    }
    return all;
  }

 private:
  static Answer Read(const httplib::Result& r) {
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.text = r->body;
    a.body = Json::parse(r->body, nullptr, false);
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
  }

  std::string configPath_;
  pid_t pid_ = -1;
  Fd out_, err_;
  std::string first_, host_ = "127.0.0.1", errors_;
  int port_ = 0;
  std::optional<int> exited_;
};

// A terminal's configuration with short times, for tests.
inline Json TerminalConfig(const std::string& name, const std::string& link, Json extra = {}) {
  Json t = {{"name", name},    {"link", link},         {"model", "OrvantPlus"},
            {"variant", 100},  {"connectTicks", 10},   {"retries", 2},
            {"retryTicks", 3}, {"deadPeerSeconds", 2}, {"logPollSeconds", 0.5}};
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

}  // namespace traxd_test

#endif
