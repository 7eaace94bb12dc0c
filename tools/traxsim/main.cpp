// traxsim: plays terminals of a chosen model, one or a fleet of them (--count N), each on its
// own link (TCP server, UDP peer or a pseudo-terminal) with its own state, log and faults;
// answers the control's commands from the terminal's state, sends reports on demand and
// injects faults. One thread, one asio loop for every terminal.
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <asio.hpp>
#include <charconv>
#include <csignal>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/traxsim/station.h"
#include "tools/traxsim/terminal.h"

namespace {

using traxsim::Options;
using traxsim::Output;
using traxsim::Station;

// main replaces the %REPORTS% marker with the list the Terminal class gives, and shows the text as
// the footer of --help. The marker must stay spelled as it is: without it find gives npos and
// replace throws.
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
  stop                  switch the terminal off: TCP closes the connection and the listener
                        (a connect is refused), UDP closes its socket, a pseudo-terminal
                        answers nothing and drops what comes
  start                 switch it on again, on the same port
  unreachable           TCP: close the connection and never complete a connect until start
  wait MS               read the next command MS milliseconds later
  quit                  stop traxsim
Attendance log:
  log add [N]           add N entries (1 if not given) at the end of the log
  log clear             delete the log
  log                   show the count
  Each shows "log: COUNT entries, next serial S". A terminal starts with three sample entries,
  or with --log-entries N made ones. A made entry is numbered by its serial S (from 0; the
  entries after the samples from 3), which goes on across deletes, and holds, for the
  terminal with index T: log number S mod 65536, function key S mod 2, id S (4 bytes,
  high first), operation 1, results 0 0, the time 22.12.2026 08:00 plus S minutes in BCD
  (its hex text is the time text DDMMYYYYhhmmss), and the identifier TTTTTTTT0000SSSSSSSS
  (T and S in hex). The log holds 65535 entries at most.
Lines that start with # and empty lines are skipped.

A fleet (--count N): terminals 0 to N-1, each with its own state, log and faults, its fault
generator seeded with --seed plus its index. --tcp PORT serves terminal i on PORT+i (--tcp 0:
free ports of the system's choice); --udp LOCAL:REMOTE binds LOCAL+i and sends to REMOTE+i
(LOCAL 0: free ports); --pty opens a pseudo-terminal for each. --unreachable=LIST makes only
the listed terminals unreachable. A control line that starts with @LIST goes to the terminals
in LIST: an index, a range A-B, several of them joined by commas, or all ("@3 key 1",
"@0-9,20 drop 0.5", "@all close"). A line without it goes to every terminal, as @all does;
wait and quit are for traxsim as a whole and take no @LIST.

Output: the first line on standard output names the link (the slave path for --pty,
127.0.0.1:PORT for --tcp, 127.0.0.1:LOCAL for --udp), the first N lines for a fleet, in the
order of the terminals; then what a person would see on the terminal (display: |...| with the
40 characters through Windows-1252, relays, verdicts, the log count, stopped and started).
Every frame received and sent is logged on standard error (standard output with --log-stdout;
none with --quiet). In a fleet of more than one terminal every line after the links, and every
log line of a terminal, carries the terminal's index: "[3] display: |...|". At the end of
standard input traxsim goes on until quit or a signal. On UDP a spoilt checksum reaches the
control unnoticed (it does not test a datagram's checksum), and split applies to the text
links only.

Examples:
  traxsim --model 10 --variant 100 --tcp 0
  key 1
  idreq 1234

  traxsim --model 10 --variant 100 --count 1000 --tcp 7000 --unreachable=900-999 \
          --log-entries 5000 --quiet
  @3 stop
  @3 start)";

// Extraction skips runs of white space, so no word is empty and a blank line gives an empty
// vector. Line relies on both when it reads w[0][0].
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// A list of terminals: "all", or indices and ranges A-B joined by commas, each below count.
// The terminals it names, as a mask; nullopt when it is not one.
std::optional<std::vector<bool>> TerminalList(std::string_view text, int count) {
  std::vector<bool> in(static_cast<std::size_t>(count), false);
  if (text == "all") return std::vector<bool>(static_cast<std::size_t>(count), true);
  // Takes a number only when it fills the whole item: "3x", "+3" and an empty item all fail. So a
  // trailing comma or a dash with one side missing makes the entire list invalid.
  auto number = [](std::string_view s, int& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  // Takes one item a pass. With count 6, "0-2,5" first marks 0, 1 and 2, then drops four
  // characters and marks 5. Items may overlap, as marking a terminal twice changes nothing.
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const auto dash = item.find('-');
    int a = 0, b = 0;
    if (!number(item.substr(0, dash), a)) return std::nullopt;
    b = a;
    if (dash != std::string_view::npos && !number(item.substr(dash + 1), b)) return std::nullopt;
    // This test keeps the index into the mask in bounds; a range that runs backwards, such as 5-3,
    // is refused rather than swapped.
    if (a < 0 || b < a || b >= count) return std::nullopt;
    for (int i = a; i <= b; ++i) in[static_cast<std::size_t>(i)] = true;
    if (comma == std::string_view::npos) return in;
    text.remove_prefix(comma + 1);
  }
}

// Owns the stations and the queue of control lines. Open comes first, then StartInput, then the
// caller runs the loop. The handlers capture this, so a Fleet must stay where it is while the loop
// runs.
class Fleet {
 public:
  // The initialisers after o_ read o_ and not the parameter o, which has been moved from by then.
  // This works because o_ is declared ahead of out_.
  Fleet(asio::io_context& io, Options o)
      : io_(io),
        o_(std::move(o)),
        out_(o_.count > 1, o_.logStdout, o_.quiet),
        waitTimer_(io),
        signals_(io, SIGINT, SIGTERM) {}

  // Opens every terminal's link and names them on standard output, one line each, in order;
  // false with a message when one of them cannot be opened.
  bool Open() {
    // This wait stays pending until a signal comes, which also keeps io.run() from returning for
    // lack of work once standard input has ended.
    signals_.async_wait([this](const asio::error_code& ec, int) {
      if (!ec) Stop();
    });
    std::vector<bool> unreachable(static_cast<std::size_t>(o_.count), false);
    // Dereferenced without a test because main has already parsed the same text with the same
    // count and refused a bad list.
    if (!o_.unreachable.empty()) unreachable = *TerminalList(o_.unreachable, o_.count);
    // The lines are gathered and printed only when every link is open, so a reader of standard
    // output gets the complete list or nothing.
    std::string links;
    stations_.reserve(static_cast<std::size_t>(o_.count));
    for (int i = 0; i < o_.count; ++i) {
      std::string where;
      // Both the constructor and Station::Open report failure by throwing; the index in the
      // message tells which port of a fleet was at fault.
      try {
        stations_.push_back(std::make_unique<Station>(io_, o_, i, out_, rx_));
        links += stations_.back()->Open(unreachable[static_cast<std::size_t>(i)]) + "\n";
      } catch (const std::exception& e) {
        std::cerr << "traxsim: terminal " << i << ": " << e.what() << "\n";
        return false;
      }
    }
    std::cout << links << std::flush;
    return true;
  }

  // Queues the whole script before any line of standard input can arrive, which keeps the script
  // first. RunLines then works through it at once, up to its first wait, before the loop has
  // started. A quit in the script still works: a stopped io_context returns from run()
  // immediately.
  void StartInput() {
    if (!o_.script.empty()) {
      std::ifstream f(o_.script);
      if (!f) {
        out_.Log(-1, "cannot read script " + o_.script);
      } else {
        for (std::string line; std::getline(f, line);) lines_.push_back(line);
      }
    }
    // The stream descriptor closes what it owns, so it gets a duplicate and descriptor 0 itself
    // stays open.
    int fd = ::dup(STDIN_FILENO);
    if (fd >= 0) {
      stdin_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
      ReadStdin();
    }
    RunLines();
  }

 private:
  // Reads a chunk, queues its complete lines, runs them and arms itself again, so one read at most
  // is outstanding and inBuf_ has a single user.
  void ReadStdin() {
    stdin_->async_read_some(
        asio::buffer(inBuf_), [this](const asio::error_code& ec, std::size_t n) {
          if (ec) return;  // end of input: the terminals go on until quit or a signal
          // A chunk may end anywhere. After "key 1\nid" the line "key 1" is queued and "id" stays
          // in partial_ until its newline comes.
          partial_.append(inBuf_.data(), n);
          for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
          }
          // Bounds the memory that input without a newline can take: 1 << 20 is 1048576 bytes.
          if (partial_.size() > 1 << 20) {
            out_.Log(-1, "control: a line of over a megabyte, dropped");
            partial_.clear();
          }
          RunLines();
          ReadStdin();
        });
  }

  // Runs queued lines until the queue is empty or a wait begins. It is called again whenever
  // either may have changed: after input and when the wait timer fires.
  void RunLines() {
    while (!waiting_ && !lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      // A file with CRLF line ends leaves a carriage return here. Words would skip it, but the
      // echo of the line in the log would carry it.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Line(line);
    }
  }

  void Line(const std::string& line) {
    std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#') return;
    out_.Log(-1, "control: " + line);
    // Left empty when the line has no @LIST, which means every terminal.
    std::optional<std::vector<bool>> to;
    if (w[0][0] == '@') {
      // The @ is cut off first, so "@3" is parsed as "3"; a lone "@" leaves an empty list, which
      // is refused.
      to = TerminalList(std::string_view(w[0]).substr(1), o_.count);
      if (!to) {
        return out_.Log(
            -1, "control: " + w[0] + " names no terminals of 0 to " + std::to_string(o_.count - 1));
      }
      // With the list removed, w[0] is the command word in both forms of the line.
      w.erase(w.begin());
      if (w.empty()) return out_.Log(-1, "control: a terminal list and no command");
    }
    const std::string& c = w[0];
    if (c == "quit" || c == "wait") {
      if (to) return out_.Log(-1, c + ": for traxsim as a whole, without @");
      if (c == "quit") return Stop();
      int ms = 0;
      try {
        // A missing argument becomes an empty string, on which stoi throws, so it ends in the same
        // message as a word that is no number.
        ms = std::stoi(w.size() > 1 ? w[1] : "");
      } catch (...) {
        return out_.Log(-1, "wait: wants milliseconds");
      }
      // While this is set, RunLines does nothing and further input just queues up. The handler
      // must clear it before it calls RunLines, or the queue would never move again.
      waiting_ = true;
      waitTimer_.expires_after(std::chrono::milliseconds(ms));
      waitTimer_.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        waiting_ = false;
        RunLines();
      });
      return;
    }
    // The terminals share model and link kind, so words that make no command for one make
    // none for any: said once.
    for (std::size_t i = 0; i < stations_.size(); ++i) {
      // The mask has one entry for each station, as TerminalList sized it by the same count that
      // Open used.
      if (to && !(*to)[i]) continue;
      std::string why;
      if (!stations_[i]->Line(w, why)) return out_.Log(-1, why);
    }
  }

  // Makes io.run() return in main, which then ends with exit code 0. Work still waiting in the
  // loop, such as delayed answers, is not carried out.
  void Stop() {
    out_.Log(-1, "stopping");
    io_.stop();
  }

  // Belongs to main and must outlive the Fleet, whose sockets and timers are registered with it.
  asio::io_context& io_;
  Options o_;
  Output out_;
  // Sharing works because a station reads and uses up its bytes within one handler, on the one
  // thread. It is declared ahead of stations_, so it is destroyed after them.
  std::array<char, 65536> rx_{};  // the receive buffer of every station
  // Held by pointer because the stations' handlers capture this: a station's address must not
  // change when the vector grows.
  std::vector<std::unique_ptr<Station>> stations_;
  asio::steady_timer waitTimer_;
  asio::signal_set signals_;
  // Stays null when the descriptor cannot be duplicated; traxsim then runs on the script alone.
  std::unique_ptr<asio::posix::stream_descriptor> stdin_;
  std::array<char, 4096> inBuf_{};
  std::string partial_;
  std::deque<std::string> lines_;
  bool waiting_ = false;
};

// Parses --udp LOCAL:REMOTE for count terminals; false with a message.
bool ParseUdp(Options& o, std::string& why) {
  // Each half must be a number to its last character. For "7000:8000" the colon is at 4 and stoi
  // must use 4 characters on either side; "70x:80" fails, as only 2 of 3 are used. Every failure
  // is thrown, so that all of them share one message.
  auto colon = o.udp.find(':');
  try {
    if (colon == std::string::npos) throw std::invalid_argument("");
    std::size_t used = 0;
    o.udpLocal = std::stoi(o.udp.substr(0, colon), &used);
    if (used != colon) throw std::invalid_argument("");
    o.udpRemote = std::stoi(o.udp.substr(colon + 1), &used);
    if (used != o.udp.size() - colon - 1) throw std::invalid_argument("");
  } catch (...) {
    why = "wants LOCAL:REMOTE, got \"" + o.udp + "\"";
    return false;
  }
  // The last terminal must still get a port: LOCAL 7000 with a count of 1000 ends at 7999. LOCAL 0
  // passes and stands for free ports.
  if (o.udpLocal < 0 || o.udpLocal + o.count - 1 > 65535) {
    why = "LOCAL" + std::string(o.count > 1 ? " to LOCAL+COUNT-1" : "") +
          " must be a port, 0 to 65535";
    return false;
  }
  // Unlike LOCAL, 0 is refused here: the stations need a real port to send to.
  if (o.udpRemote < 1 || o.udpRemote + o.count - 1 > 65535) {
    why = "REMOTE" + std::string(o.count > 1 ? " to REMOTE+COUNT-1" : "") +
          " must be a port, 1 to 65535";
    return false;
  }
  return true;
}

// A fleet holds a listener and a connection for each terminal: the soft limit of open files
// goes up to the hard one.
void RaiseFileLimit() {
  // A process may raise its soft limit to the hard one without privileges. Failure is ignored:
  // opening the links then reports what could not be had.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

// Exit codes: 0 after a normal run or a request for help, 1 when a link cannot be opened, 2 for
// bad options.
int main(int argc, char** argv) {
  CLI::App app{
      "traxsim: plays time-and-attendance or access-control terminals of a chosen model, one "
      "or a fleet, each on its own link, for traxctl, the control library and their tests."};
  app.name("traxsim");
  std::string footer = kControlHelp;
  footer.replace(footer.find("%REPORTS%"), 9, traxsim::Terminal::ReportHelp());
  app.footer(footer);

  Options o;
  std::string split;
  // -1 means the option was not given, so that 0 can ask for an empty log. The value reaches the
  // options only when it is 0 or more.
  int logEntries = -1;
  app.add_option("--model", o.model, "terminal model, 1 to 10")
      ->check(CLI::Range(1, 10))
      ->capture_default_str();
  app.add_option("--variant", o.variant,
                 "model variant (Model 4: relays; Model 6: 0 or 1; Model 10: 100)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--count", o.count,
                 "a fleet of N terminals on consecutive ports (see below), 1 to 65535")
      ->check(CLI::Range(1, 65535))
      ->type_name("N")
      ->capture_default_str();
  auto* tcpOpt =
      app.add_option("--tcp", o.tcpPort,
                     "TCP server on PORT, a fleet on PORT to PORT+N-1 (0: free ports, printed)")
          ->check(CLI::Range(0, 65535))
          ->type_name("PORT");
  auto* udpOpt = app.add_option("--udp", o.udp,
                                "UDP peer: bind LOCAL, send to REMOTE (a fleet: LOCAL+i, REMOTE+i)")
                     ->type_name("LOCAL:REMOTE");
  auto* ptyOpt = app.add_flag(
      "--pty", o.pty, "a pseudo-terminal (each terminal its own); the slave path is printed");
  // Two calls cover all three pairs of link kinds, so at most one can be given; the check after
  // parsing makes sure that there is one.
  tcpOpt->excludes(udpOpt)->excludes(ptyOpt);
  udpOpt->excludes(ptyOpt);
  app.add_option("--bind", o.bind, "address of the TCP server and the UDP peer")
      ->capture_default_str();
  app.add_option("--script", o.script, "control-input lines to run first")->type_name("FILE");
  // The {all} part is the value that a bare --unreachable gets, so both forms end as text that
  // TerminalList understands.
  app.add_flag("--unreachable{all}", o.unreachable,
               "with --tcp: never complete a connect (the accept queue is kept full); "
               "--unreachable=LIST: only the terminals in LIST (3,10-19)")
      ->needs(tcpOpt);
  app.add_option("--log-entries", logEntries,
                 "start each terminal's attendance log with N made entries (0 to 65535) "
                 "instead of the three samples")
      ->check(CLI::Range(0, 65535))
      ->type_name("N");
  app.add_option("--drop", o.faults.drop, "share of answers dropped")->check(CLI::Range(0.0, 1.0));
  app.add_option("--seed", o.seed, "seed of the fault generator (a fleet's terminal i: SEED+i)")
      ->capture_default_str();
  app.add_option("--delay", o.faults.delayMs, "answers this many milliseconds late")
      ->check(CLI::NonNegativeNumber)
      ->type_name("MS");
  app.add_option("--corrupt", o.faults.corrupt, "share of answers with a spoilt checksum")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--split", split, "every frame in N pieces, MS milliseconds apart")
      ->type_name("N:MS");
  app.add_flag("--noise", o.faults.noise, "junk bytes between frames");
  app.add_flag("--log-stdout", o.logStdout,
               "log frames on standard output instead of standard error");
  app.add_flag("--quiet", o.quiet, "log no frames (for large fleets)");
  try {
    app.parse(argc, argv);
    // Tests whether a port was given and not its value, since --tcp 0 is a valid choice.
    if (!o.pty && !o.tcpPort && o.udp.empty())
      throw CLI::ValidationError("link", "choose one of --tcp, --udp, --pty");
    if (!split.empty() && !traxsim::ParseSplit(split, o.faults.splitPieces, o.faults.splitMs))
      throw CLI::ValidationError("--split", "wants N:MS with N at least 1");
    // 65000 with a count of 1000 would end at 65999 and is refused. 0 is exempt, as the system
    // then picks each port.
    if (o.tcpPort && *o.tcpPort != 0 && *o.tcpPort + o.count - 1 > 65535)
      throw CLI::ValidationError("--tcp", "PORT to PORT+N-1 must be ports, at most 65535");
    std::string why;
    if (!o.udp.empty() && !ParseUdp(o, why)) throw CLI::ValidationError("--udp", why);
    if (!o.unreachable.empty() && !TerminalList(o.unreachable, o.count))
      throw CLI::ValidationError("--unreachable",
                                 "wants all, or indices and ranges A-B below the count, joined "
                                 "by commas; got \"" +
                                     o.unreachable + "\"");
    if (logEntries >= 0) o.logEntries = logEntries;
    // Called only to throw on a malformed address. That is no CLI error, so it falls to the second
    // handler below, which names --bind.
    asio::ip::make_address(o.bind);
  } catch (const CLI::ParseError& e) {
    // Prints the help or the error. A request for help comes back as 0; CLI11's various error
    // codes are folded into 2.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << "traxsim: --bind: " << e.what() << "\n";
    return 2;
  }

  // Without this, a write to a connection or pipe whose reader has gone would kill the whole
  // process instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  // Must come before Open, which is where the descriptors are used up.
  if (o.count > 1) RaiseFileLimit();
  asio::io_context io(1);
  // Declared after io and so destroyed before it, as its sockets and timers need.
  Fleet fleet(io, o);
  if (!fleet.Open()) return 1;
  fleet.StartInput();
  io.run();
  return 0;
}
