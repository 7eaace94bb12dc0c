// One simulated terminal on its link (a TCP server, a UDP peer or a pseudo-terminal): it reads
// the control's frames, answers them from the terminal's state, sends reports on demand, injects
// its own faults, and can be stopped and started again. Many of them share one asio loop and
// one receive buffer; nothing of a station runs on a thread of its own.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/traxsim/terminal.h"

namespace traxsim {

using Clock = std::chrono::steady_clock;

// The faults a station injects; each station has its own, changed by its control input.
struct Faults {
  double drop = 0, corrupt = 0;
  int delayMs = 0;
  int splitPieces = 1, splitMs = 0;
  bool noise = false;
};

// What traxsim was started with; the same for every station of a fleet.
struct Options {
  int model = 10;
  int variant = 0;
  int count = 1;
  std::optional<int> tcpPort;
  std::string udp;  // LOCAL:REMOTE
  int udpLocal = 0, udpRemote = 0;
  bool pty = false;
  std::string bind = "127.0.0.1";
  std::string script;
  Faults faults;
  unsigned seed = 1;
  bool logStdout = false;
  bool quiet = false;
  std::string unreachable;  // the terminals that never complete a connect ("all", a list)
  std::optional<int> logEntries;
};

// Where traxsim writes: what the terminals show on standard output, the log on standard error
// (or standard output). In a fleet of more than one terminal every line after the links starts
// with the terminal's index in brackets.
class Output {
 public:
  Output(bool fleet, bool logStdout, bool quiet)
      : fleet_(fleet), logStdout_(logStdout), quiet_(quiet), start_(Clock::now()) {}

  // terminal -1: traxsim as a whole.
  void Show(int terminal, std::string_view text);
  void Log(int terminal, std::string_view text);
  // Whether the frames are logged (not with --quiet).
  bool frames() const { return !quiet_; }

 private:
  void Prefix(std::string& line, int terminal) const;

  bool fleet_, logStdout_, quiet_;
  Clock::time_point start_;
};

// Parses split N:MS; false when it is not one.
bool ParseSplit(const std::string& s, int& pieces, int& ms);

class Station {
 public:
  // rx: the receive buffer that the stations share (one reads at a time, on the loop's thread).
  Station(asio::io_context& io, const Options& o, int index, Output& out, std::span<char> rx);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Opens the link (a TCP server that never completes a connect when unreachable) and returns
  // its name: 127.0.0.1:PORT, or the slave path of the pseudo-terminal. Throws on failure.
  std::string Open(bool unreachable);

  // One control-input command for this terminal; false with the reason in why when the words
  // make no command (then they make none for any terminal of the fleet).
  bool Line(const std::vector<std::string>& words, std::string& why);

 private:
  enum class Kind : std::uint8_t { kTcp, kUdp, kPty };
  enum class State : std::uint8_t { kServing, kUnreachable, kStopped };

  void Show(const std::string& text) { output_.Show(index_, text); }
  void Log(const std::string& text) { output_.Log(index_, text); }
  std::string Address() const;

  // Links.
  void Listen(bool unreachable);
  void Accept();
  void WaitTcp();
  void CloseConnection();
  void CloseLink();
  void BindUdp();
  void WaitUdp();
  std::string OpenPty();
  void WaitPty();
  bool Connected() const;
  void Write(const std::string& bytes);
  void WaitWritable();
  void Flush();

  // Frames.
  void TextIn(std::string_view data);
  void ParseText(const std::string& t);
  void DatagramIn(std::string_view d);
  void Command(const Frame& f);
  void Send(const Frame& f, bool answer);
  void Pump();

  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };

  asio::io_context& io_;
  Output& output_;
  std::span<char> rxBuf_;
  Terminal term_;
  Faults faults_;
  std::minstd_rand rng_;
  asio::ip::address addr_;
  std::uint16_t port_ = 0;  // the TCP or UDP port asked for, then the one bound
  asio::ip::udp::endpoint remote_;
  int index_;
  Kind kind_;
  State state_ = State::kServing;
  bool pumping_ = false;
  unsigned gen_ = 0;  // counts the links opened and closed: a handler of an old one does nothing
  asio::steady_timer sendTimer_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<asio::ip::tcp::socket> filler_;  // unreachable: fills the accept queue
  std::shared_ptr<asio::ip::tcp::socket> socket_;
  std::unique_ptr<asio::ip::udp::socket> udp_;
  std::unique_ptr<asio::posix::stream_descriptor> pty_;
  int slaveFd_ = -1;
  std::string rx_;          // the text frame being received
  std::string pendingOut_;  // bytes the peer has not taken yet
  std::vector<Chunk> out_;  // frames and pieces waiting for their time
};

}  // namespace traxsim
