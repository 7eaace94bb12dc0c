// traxsim: plays one terminal of a chosen model on one link (TCP server, UDP peer or a
// pseudo-terminal), answers the control's commands from the terminal's state, sends reports
// on demand and injects faults. One thread, one asio loop.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "link/frame.h"
#include "tools/traxsim/terminal.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using asio::ip::udp;
using traxsim::Bytes;
using traxsim::Frame;

constexpr const char* kControlHelp =
    R"(Control input (standard input, one command a line; the same lines from --script FILE,
which run first). Reports the terminal sends:
%REPORTS%
Faults and flow:
  drop P                drop a share P (0 to 1) of the answers
  delay MS              send every answer MS milliseconds late
  corrupt P             spoil the checksum of a share P of the answers
  split N:MS            send every frame in N pieces, MS milliseconds apart (1:0 is whole)
  noise on|off          send junk bytes between frames
  close                 close the TCP connection (traxsim accepts again)
  wait MS               read the next command MS milliseconds later
  quit                  stop traxsim
Lines that start with # and empty lines are skipped.

Output: the first line on standard output names the link (the slave path for --pty,
127.0.0.1:PORT for --tcp, 127.0.0.1:LOCAL for --udp); then what a person would see on the
terminal (display: |...| with the 40 characters through Windows-1252, relays, verdicts).
Every frame received and sent is logged on standard error (standard output with --log-stdout).
At the end of standard input traxsim goes on until quit or a signal. On UDP a spoilt checksum
reaches the control unnoticed (it does not test a datagram's checksum), and split applies to
the text links only.

Example:
  traxsim --model 10 --variant 100 --tcp 0
  key 1
  idreq 1234)";

struct Options {
  int model = 10;
  int variant = 0;
  std::optional<int> tcpPort;
  std::string udp;
  bool pty = false;
  std::string bind = "127.0.0.1";
  std::string script;
  double drop = 0, corrupt = 0;
  int delayMs = 0;
  int splitPieces = 1, splitMs = 0;
  bool noise = false;
  unsigned seed = 1;
  bool logStdout = false;
  bool unreachable = false;
};

bool ParseSplit(const std::string& s, int& pieces, int& ms) {
  auto colon = s.find(':');
  try {
    std::size_t used = 0;
    int n = std::stoi(s.substr(0, colon), &used);
    if (used != s.substr(0, colon).size()) return false;
    int m = 0;
    if (colon != std::string::npos) {
      m = std::stoi(s.substr(colon + 1), &used);
      if (used != s.size() - colon - 1) return false;
    }
    if (n < 1 || m < 0) return false;
    pieces = n;
    ms = m;
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

class Sim {
 public:
  Sim(asio::io_context& io, Options o)
      : io_(io),
        o_(std::move(o)),
        term_(o_.model, o_.variant),
        rng_(o_.seed),
        sendTimer_(io),
        waitTimer_(io),
        signals_(io, SIGINT, SIGTERM),
        start_(Clock::now()) {}

  // Opens the link; false with a message on failure.
  bool Open() {
    signals_.async_wait([this](const asio::error_code& ec, int) {
      if (!ec) Stop();
    });
    try {
      if (o_.pty) return OpenPty();
      if (o_.tcpPort) return OpenTcp();
      return OpenUdp();
    } catch (const std::exception& e) {
      std::cerr << "traxsim: " << e.what() << "\n";
      return false;
    }
  }

  void StartInput() {
    if (!o_.script.empty()) {
      std::ifstream f(o_.script);
      if (!f) {
        Log("cannot read script " + o_.script);
      } else {
        for (std::string line; std::getline(f, line);) lines_.push_back(line);
      }
    }
    int fd = ::dup(STDIN_FILENO);
    if (fd >= 0) {
      stdin_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
      ReadStdin();
    }
    RunLines();
  }

 private:
  // ------------------------------------------------------------------------------ output
  std::ostream& LogStream() { return o_.logStdout ? std::cout : std::cerr; }

  void Log(const std::string& text) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    char stamp[24];
    std::snprintf(stamp, sizeof stamp, "[%7lld] ", static_cast<long long>(ms));
    LogStream() << stamp << text << std::endl;
  }

  void Show(const std::string& text) { std::cout << text << std::endl; }

  // ------------------------------------------------------------------------------ links
  bool OpenTcp() {
    tcp::endpoint ep(asio::ip::make_address(o_.bind), static_cast<unsigned short>(*o_.tcpPort));
    acceptor_ = std::make_unique<tcp::acceptor>(io_);
    acceptor_->open(ep.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(ep);  // port 0: a free one of the system's choice
    if (o_.unreachable) {
      // A terminal that never answers a connect: the accept queue, one long, is kept full by a
      // connection of its own that is never accepted, so the system drops every further one.
      acceptor_->listen(0);
      filler_ = std::make_unique<tcp::socket>(io_);
      filler_->connect(acceptor_->local_endpoint());
      Show(o_.bind + ":" + std::to_string(acceptor_->local_endpoint().port()));
      return true;
    }
    acceptor_->listen(1);
    Show(o_.bind + ":" + std::to_string(acceptor_->local_endpoint().port()));
    Accept();
    return true;
  }

  void Accept() {
    acceptor_->async_accept([this](const asio::error_code& ec, tcp::socket s) {
      if (ec) return;
      socket_ = std::make_shared<tcp::socket>(std::move(s));
      Log("connection from " + socket_->remote_endpoint().address().to_string() + ":" +
          std::to_string(socket_->remote_endpoint().port()));
      rx_.clear();
      ReadTcp();
    });
  }

  void ReadTcp() {
    // The handler keeps its socket: after a close it may run when another one is connected.
    std::shared_ptr<tcp::socket> s = socket_;
    s->async_read_some(asio::buffer(buf_), [this, s](const asio::error_code& ec, std::size_t n) {
      if (s != socket_) return;
      if (ec) {
        Log("connection closed");
        CloseTcp();
        return;
      }
      TextIn(std::string_view(buf_.data(), n));
      if (socket_) ReadTcp();
    });
  }

  void CloseTcp() {
    if (!socket_) return;
    asio::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    socket_.reset();
    Accept();
  }

  bool OpenUdp() {
    auto colon = o_.udp.find(':');
    int local = 0, remote = 0;
    try {
      if (colon == std::string::npos) throw std::invalid_argument("");
      local = std::stoi(o_.udp.substr(0, colon));
      remote = std::stoi(o_.udp.substr(colon + 1));
    } catch (...) {
      std::cerr << "traxsim: --udp wants LOCAL:REMOTE, got \"" << o_.udp << "\"\n";
      return false;
    }
    auto addr = asio::ip::make_address(o_.bind);
    udp_ =
        std::make_unique<udp::socket>(io_, udp::endpoint(addr, static_cast<unsigned short>(local)));
    remote_ = udp::endpoint(addr, static_cast<unsigned short>(remote));
    Show(o_.bind + ":" + std::to_string(udp_->local_endpoint().port()));
    ReadUdp();
    return true;
  }

  void ReadUdp() {
    udp_->async_receive_from(asio::buffer(buf_), from_,
                             [this](const asio::error_code& ec, std::size_t n) {
                               if (!ec) DatagramIn(std::string_view(buf_.data(), n));
                               if (ec == asio::error::operation_aborted) return;
                               ReadUdp();
                             });
  }

  bool OpenPty() {
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      std::perror("traxsim: openpty");
      return false;
    }
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    slaveFd_ = slave;  // kept open, so that the master reads no end when the control closes
    pty_ = std::make_unique<asio::posix::stream_descriptor>(io_, master);
    Show(name);
    ReadPty();
    return true;
  }

  void ReadPty() {
    pty_->async_read_some(asio::buffer(buf_), [this](const asio::error_code& ec, std::size_t n) {
      if (ec) {
        Log("pseudo-terminal: " + ec.message());
        return;
      }
      TextIn(std::string_view(buf_.data(), n));
      ReadPty();
    });
  }

  bool Connected() const { return socket_ || udp_ || pty_; }

  void Write(const std::string& bytes) {
    asio::error_code ec;
    if (socket_) {
      asio::write(*socket_, asio::buffer(bytes), ec);
    } else if (udp_) {
      udp_->send_to(asio::buffer(bytes), remote_, 0, ec);
    } else if (pty_) {
      asio::write(*pty_, asio::buffer(bytes), ec);
    }
    if (ec) Log("send failed: " + ec.message());
  }

  // ------------------------------------------------------------------------------ receive
  void TextIn(std::string_view data) {
    for (char c : data) {
      if (c == trax::link::STX) {
        rx_.assign(1, c);
      } else if (!rx_.empty()) {
        rx_ += c;
        if (c == trax::link::ETX) {
          ParseText(rx_.substr(1, rx_.size() - 2));
          rx_.clear();
        } else if (rx_.size() > 2000) {
          rx_.clear();
        }
      }
    }
  }

  static int Hex(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 16 + trax::link::HexValue(c);
    return v;
  }

  void ParseText(const std::string& t) {
    auto bad = [&](const char* why) { Log(std::string("rx bad frame (") + why + "): " + t); };
    for (char c : t)
      if (!trax::link::IsHexDigit(c) && c != trax::link::ETB) return bad("not hex");
    if (t.size() < 8) return bad("short");
    Frame f;
    f.opc = static_cast<std::uint8_t>(Hex(t.substr(0, 2)));
    int na = static_cast<std::int16_t>(Hex(t.substr(2, 4)));
    if (na < 0) return bad("negative NA");
    std::size_t end = 6 + 2 * static_cast<std::size_t>(na);
    if (t.size() < end + 2) return bad("short");
    unsigned sum = 0;
    for (std::size_t i = 0; i < end; ++i) sum += static_cast<unsigned char>(t[i]);
    if ((sum & 0xFF) != static_cast<unsigned>(Hex(t.substr(end, 2)))) return bad("checksum");
    for (std::size_t i = 6; i < end; i += 2)
      f.args.push_back(static_cast<std::uint8_t>(Hex(t.substr(i, 2))));
    if (t.size() > end + 2) {
      if (t[end + 2] != trax::link::ETB || t.size() < end + 9) return bad("extended block");
      std::string ext = t.substr(end + 3);
      std::size_t n = static_cast<std::size_t>(Hex(ext.substr(0, 4)));
      if (ext.size() != 4 + 2 * n + 2) return bad("extended length");
      unsigned s2 = 0;
      for (std::size_t i = 0; i < 4 + 2 * n; ++i) s2 += static_cast<unsigned char>(ext[i]);
      if ((s2 & 0xFF) != static_cast<unsigned>(Hex(ext.substr(4 + 2 * n, 2))))
        return bad("extended checksum");
      for (std::size_t i = 0; i < n; ++i)
        f.ext.push_back(static_cast<std::uint8_t>(Hex(ext.substr(4 + 2 * i, 2))));
    } else if (t.find(trax::link::ETB) != std::string::npos) {
      return bad("ETB");
    }
    Command(f);
  }

  void DatagramIn(std::string_view d) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(d[i]); };
    if (d.size() < 4) return Log("rx short datagram ignored");
    Frame f;
    f.opc = b(0);
    std::size_t na = b(1) << 8 | b(2);
    if (d.size() < 4 + na) return Log("rx datagram shorter than its NA, ignored");
    for (std::size_t i = 0; i < na; ++i) f.args.push_back(b(3 + i));
    std::size_t at = 4 + na;
    if (d.size() > at) {
      if (d.size() < at + 5 || b(at) != 0x17 || b(at + 1) != 0x26 || b(at + 2) != 0x62)
        return Log("rx datagram with a bad extended block ignored");
      std::size_t n = b(at + 3) << 8 | b(at + 4);
      for (std::size_t i = 0; i < n && at + 5 + i < d.size(); ++i) f.ext.push_back(b(at + 5 + i));
    }
    Command(f);
  }

  void Command(const Frame& f) {
    Log("rx " + traxsim::Describe(f) + "  (" + traxsim::CommandName(f) + ")");
    std::vector<std::string> notes;
    std::vector<Frame> answers = term_.Handle(f, notes);
    for (const auto& n : notes) Show(n);
    if (answers.empty())
      Log("   (no answer: model " + std::to_string(o_.model) + " lacks this command)");
    for (const Frame& a : answers) Send(a, true);
  }

  // ------------------------------------------------------------------------------ send
  void Send(const Frame& f, bool answer) {
    if (!Connected()) {
      Log("not sent (no connection): " + traxsim::Describe(f));
      return;
    }
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (answer && o_.drop > 0 && u(rng_) < o_.drop) {
      Log("tx " + traxsim::Describe(f) + "  (dropped)");
      return;
    }
    bool corrupt = answer && o_.corrupt > 0 && u(rng_) < o_.corrupt;
    Bytes all = f.args;
    all.insert(all.end(), f.ext.begin(), f.ext.end());
    const bool dgram = udp_ != nullptr;
    std::string frame =
        trax::link::BuildFrame(f.opc, static_cast<trax::Integer>(f.args.size()), all,
                               static_cast<trax::Integer>(f.ext.size()), dgram);
    if (dgram) frame = trax::link::FrameToDatagram(frame);
    if (corrupt) {
      if (dgram) {
        frame[3 + f.args.size()] = static_cast<char>(frame[3 + f.args.size()] ^ 0x5A);
      } else {
        std::size_t at = 7 + 2 * f.args.size();
        unsigned v = static_cast<unsigned>(Hex(frame.substr(at, 2)) + 1) & 0xFF;
        frame.replace(at, 2, trax::link::ByteToHex2(static_cast<trax::Byte>(v)));
      }
    }
    Log("tx " + traxsim::Describe(f) + (corrupt ? "  (checksum spoilt)" : "") +
        (answer && o_.delayMs ? "  (delayed " + std::to_string(o_.delayMs) + " ms)" : ""));
    auto due = Clock::now() + std::chrono::milliseconds(answer ? o_.delayMs : 0);
    if (!out_.empty() && out_.back().due > due) due = out_.back().due;
    if (o_.noise) {
      std::string junk;
      std::uniform_int_distribution<int> len(1, 6), ch(0x20, 0x7E);
      for (int i = len(rng_); i > 0; --i) junk += static_cast<char>(ch(rng_));
      if (dgram) junk.resize(std::min<std::size_t>(junk.size(), 3));  // too short to be a frame
      out_.push_back({due, junk});
    }
    if (dgram || o_.splitPieces <= 1) {
      out_.push_back({due, frame});
    } else {
      std::size_t pieces =
          std::min<std::size_t>(static_cast<std::size_t>(o_.splitPieces), frame.size());
      std::size_t at = 0;
      for (std::size_t i = 0; i < pieces; ++i) {
        std::size_t len = (frame.size() - at) / (pieces - i);
        out_.push_back({due + std::chrono::milliseconds(o_.splitMs * static_cast<int>(i)),
                        frame.substr(at, len)});
        at += len;
      }
    }
    Pump();
  }

  void Pump() {
    if (pumping_) return;
    while (!out_.empty() && out_.front().due <= Clock::now()) {
      std::string bytes = std::move(out_.front().bytes);
      out_.pop_front();
      if (Connected()) Write(bytes);
    }
    if (out_.empty()) return;
    pumping_ = true;
    sendTimer_.expires_at(out_.front().due);
    sendTimer_.async_wait([this](const asio::error_code& ec) {
      pumping_ = false;
      if (!ec) Pump();
    });
  }

  // ------------------------------------------------------------------------------ control input
  void ReadStdin() {
    stdin_->async_read_some(
        asio::buffer(inBuf_), [this](const asio::error_code& ec, std::size_t n) {
          if (ec) return;  // end of input: the terminal goes on until quit or a signal
          partial_.append(inBuf_.data(), n);
          for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
          }
          RunLines();
          ReadStdin();
        });
  }

  void RunLines() {
    while (!waiting_ && !lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Line(line);
    }
  }

  void Line(const std::string& line) {
    std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#') return;
    Log("control: " + line);
    const std::string& c = w[0];
    auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
    auto share = [&](double& v) {
      try {
        double p = std::stod(arg(1));
        if (p < 0 || p > 1) throw std::out_of_range("");
        v = p;
      } catch (...) {
        Log(c + ": wants a share from 0 to 1");
      }
    };
    if (c == "quit") return Stop();
    if (c == "wait") {
      int ms = 0;
      try {
        ms = std::stoi(arg(1));
      } catch (...) {
        return Log("wait: wants milliseconds");
      }
      waiting_ = true;
      waitTimer_.expires_after(std::chrono::milliseconds(ms));
      waitTimer_.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        waiting_ = false;
        RunLines();
      });
      return;
    }
    if (c == "drop") return share(o_.drop);
    if (c == "corrupt") return share(o_.corrupt);
    if (c == "delay") {
      try {
        o_.delayMs = std::max(0, std::stoi(arg(1)));
      } catch (...) {
        Log("delay: wants milliseconds");
      }
      return;
    }
    if (c == "split") {
      if (!ParseSplit(arg(1), o_.splitPieces, o_.splitMs)) Log("split: wants N:MS");
      return;
    }
    if (c == "noise") {
      o_.noise = arg(1) != "off";
      return;
    }
    if (c == "close") {
      if (socket_) {
        Log("closing the connection");
        CloseTcp();
      } else {
        Log("close: no TCP connection");
      }
      return;
    }
    std::string why;
    if (auto f = term_.Report(w, why)) {
      Send(*f, false);
    } else {
      Log(why);
    }
  }

  void Stop() {
    Log("stopping");
    io_.stop();
  }

  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };

  asio::io_context& io_;
  Options o_;
  traxsim::Terminal term_;
  std::mt19937 rng_;
  asio::steady_timer sendTimer_;
  asio::steady_timer waitTimer_;
  asio::signal_set signals_;
  Clock::time_point start_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<tcp::socket> filler_;  // --unreachable: fills the accept queue
  std::shared_ptr<tcp::socket> socket_;
  std::unique_ptr<udp::socket> udp_;
  udp::endpoint remote_, from_;
  std::unique_ptr<asio::posix::stream_descriptor> pty_;
  int slaveFd_ = -1;
  std::unique_ptr<asio::posix::stream_descriptor> stdin_;
  std::array<char, 4096> buf_{};
  std::array<char, 4096> inBuf_{};
  std::string rx_;
  std::string partial_;
  std::deque<std::string> lines_;
  bool waiting_ = false;
  std::deque<Chunk> out_;
  bool pumping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "traxsim: plays one time-and-attendance or access-control terminal of a chosen model "
      "on one link, for traxctl, the control library and their tests."};
  app.name("traxsim");
  std::string footer = kControlHelp;
  footer.replace(footer.find("%REPORTS%"), 9, traxsim::Terminal::ReportHelp());
  app.footer(footer);

  Options o;
  std::string split;
  app.add_option("--model", o.model, "terminal model, 1 to 10")
      ->check(CLI::Range(1, 10))
      ->capture_default_str();
  app.add_option("--variant", o.variant,
                 "model variant (Model 4: relays; Model 6: 0 or 1; Model 10: 100)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  auto* tcpOpt = app.add_option("--tcp", o.tcpPort, "TCP server on PORT (0: a free port, printed)")
                     ->type_name("PORT");
  auto* udpOpt = app.add_option("--udp", o.udp, "UDP peer: bind LOCAL, send to REMOTE")
                     ->type_name("LOCAL:REMOTE");
  auto* ptyOpt =
      app.add_flag("--pty", o.pty, "a pseudo-terminal; its slave path is the first output line");
  tcpOpt->excludes(udpOpt)->excludes(ptyOpt);
  udpOpt->excludes(ptyOpt);
  app.add_option("--bind", o.bind, "address of the TCP server and the UDP peer")
      ->capture_default_str();
  app.add_option("--script", o.script, "control-input lines to run first")->type_name("FILE");
  app.add_flag("--unreachable", o.unreachable,
               "with --tcp: never complete a connect (the accept queue is kept full)")
      ->needs(tcpOpt);
  app.add_option("--drop", o.drop, "share of answers dropped")->check(CLI::Range(0.0, 1.0));
  app.add_option("--seed", o.seed, "seed of the fault generator")->capture_default_str();
  app.add_option("--delay", o.delayMs, "answers this many milliseconds late")
      ->check(CLI::NonNegativeNumber)
      ->type_name("MS");
  app.add_option("--corrupt", o.corrupt, "share of answers with a spoilt checksum")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--split", split, "every frame in N pieces, MS milliseconds apart")
      ->type_name("N:MS");
  app.add_flag("--noise", o.noise, "junk bytes between frames");
  app.add_flag("--log-stdout", o.logStdout,
               "log frames on standard output instead of standard error");
  try {
    app.parse(argc, argv);
    if (!o.pty && !o.tcpPort && o.udp.empty())
      throw CLI::ValidationError("link", "choose one of --tcp, --udp, --pty");
    if (!split.empty() && !ParseSplit(split, o.splitPieces, o.splitMs))
      throw CLI::ValidationError("--split", "wants N:MS with N at least 1");
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  Sim sim(io, o);
  if (!sim.Open()) return 1;
  sim.StartInput();
  io.run();
  return 0;
}
