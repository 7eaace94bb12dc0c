/*
 * Carries one simulated terminal's traffic between its link and its model, and spoils it on
 * request. Bytes from TCP or a pseudo-terminal pass through TextIn and ParseText, datagrams
 * through DatagramIn; both end in Command, which asks term_ for answers and gives them to Send.
 * Send applies the faults and queues timed pieces in out_, Pump writes those that are due, and
 * pendingOut_ holds what a stream would not take yet. gen_ goes up as sockets open and close, so
 * that a handler armed earlier can see that it is stale. Line changes faults and link state
 * between these steps.
 */
#include "tools/traxsim/station.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "link/frame.h"

namespace traxsim {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Bytes the peer may leave unread before the station gives up on it: a control that sends
// commands and reads no answers must not make traxsim hold them without end.
constexpr std::size_t kMaxPending = 1 << 20;

// The first digit is the highest: "1F" gives 1 * 16 + 15 = 31. An empty string gives 0.
int Hex(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 16 + trax::link::HexValue(c);
  return v;
}

// The seed of a station's fault generator: --seed plus its index, mixed so that neighbouring
// seeds give unrelated sequences (a linear congruential generator would start them alike).
std::uint32_t MixSeed(std::uint64_t x) {
  // These are the steps of SplitMix64. Each can be undone, so different inputs stay different up
  // to the modulo below.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  // The modulus is 2147483647, so the remainder lies in 0 to 2147483645 and the result in 1 to
  // 2147483646, which are just the states the generator can take.
  const auto s = static_cast<std::uint32_t>(x % (std::minstd_rand::modulus - 1));
  return s + 1;  // never 0, which the generator would not leave
}

// On a non-blocking descriptor this is no failure: there is nothing to read, or no room to write,
// at the moment.
bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// ---------------------------------------------------------------------------------- output

void Output::Prefix(std::string& line, int terminal) const {
  // A negative index marks a line of traxsim as a whole, which gets no prefix even in a fleet.
  if (fleet_ && terminal >= 0) line += "[" + std::to_string(terminal) + "] ";
}

// Flushed at each line, so that a program reading through a pipe sees the event when it happens.
void Output::Show(int terminal, std::string_view text) {
  std::string line;
  Prefix(line, terminal);
  line += text;
  line += '\n';
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.flush();
}

void Output::Log(int terminal, std::string_view text) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  // Room for the worst case: a bracket, up to 20 characters of a 64-bit number with its sign, a
  // bracket, a space and the terminating zero make 24. 1500 ms gives "[   1500] ".
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "[%7lld] ", static_cast<long long>(ms));
  std::string line = stamp;
  Prefix(line, terminal);
  line += text;
  line += '\n';
  std::ostream& s = logStdout_ ? std::cout : std::cerr;
  s.write(line.data(), static_cast<std::streamsize>(line.size()));  // one write for the line
  s.flush();
}

// "3:20" gives 3 pieces 20 ms apart, and "3" alone gives 3 pieces with no pause. The outputs are
// set only after every check, so a bad line leaves the current setting as it was.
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

// ---------------------------------------------------------------------------------- station

Station::Station(asio::io_context& io, const Options& o, int index, Output& out, std::span<char> rx)
    : io_(io),
      output_(out),
      rxBuf_(rx),
      term_(o.model, o.variant, index, o.logEntries),
      faults_(o.faults),
      rng_(MixSeed(static_cast<std::uint64_t>(o.seed) + static_cast<std::uint64_t>(index))),
      addr_(asio::ip::make_address(o.bind)),
      index_(index),
      kind_(o.pty       ? Kind::kPty
            : o.tcpPort ? Kind::kTcp
                        : Kind::kUdp),
      sendTimer_(io) {
  // Port 0 stays 0 for every index, otherwise the index is added: --tcp 7000 gives terminal 3 port
  // 7003. main has checked the highest sum, so the cast loses nothing.
  if (kind_ == Kind::kTcp) {
    port_ = static_cast<std::uint16_t>(*o.tcpPort == 0 ? 0 : *o.tcpPort + index);
  } else if (kind_ == Kind::kUdp) {
    port_ = static_cast<std::uint16_t>(o.udpLocal == 0 ? 0 : o.udpLocal + index);
    remote_ = udp::endpoint(addr_, static_cast<std::uint16_t>(o.udpRemote + index));
  }
}

// The slave side is a bare descriptor and must be closed by hand; the other descriptors belong to
// objects that close them.
Station::~Station() {
  if (slaveFd_ >= 0) ::close(slaveFd_);
}

// Listen and BindUdp write the bound port back to port_, so this shows the real port even when 0
// was asked for.
std::string Station::Address() const {
  return addr_.to_string() + ":" + std::to_string(port_);
}

// Throws when the link cannot be opened, and Fleet::Open turns that into its message. The flag
// matters for TCP only.
std::string Station::Open(bool unreachable) {
  switch (kind_) {
    case Kind::kTcp:
      Listen(unreachable);
      return Address();
    case Kind::kUdp:
      BindUdp();
      return Address();
    case Kind::kPty:
      return OpenPty();
  }
  return {};
}

// ---------------------------------------------------------------------------------- TCP

void Station::Listen(bool unreachable) {
  tcp::endpoint ep(addr_, port_);
  // Kept in a local until listening has worked: if a step throws, the half-made listener closes
  // itself and acceptor_ is untouched.
  auto a = std::make_unique<tcp::acceptor>(io_);
  a->open(ep.protocol());
  // Lets start bind the same port again while connections closed by stop still linger in
  // TIME_WAIT.
  a->set_option(tcp::acceptor::reuse_address(true));
  a->bind(ep);  // port 0: a free one of the system's choice
  // Stored so that a later start returns to the port that was announced, also when the system
  // chose it.
  port_ = a->local_endpoint().port();
  ++gen_;
  if (unreachable) {
    // A terminal that never answers a connect: the accept queue, one long, is kept full by a
    // connection of its own that is never accepted, so the system drops every further one.
    a->listen(0);
    auto filler = std::make_unique<tcp::socket>(io_);
    // Completes without an accept, since the system itself finishes the handshake for a connection
    // in the queue. The socket must then be kept, as it is what fills the queue.
    filler->connect(a->local_endpoint());
    acceptor_ = std::move(a);
    filler_ = std::move(filler);
    state_ = State::kUnreachable;
    return;
  }
  a->listen(1);
  acceptor_ = std::move(a);
  state_ = State::kServing;
  Accept();
}

// Serves one connection at a time: a successful accept does not arm another, and the code that
// closes the connection calls Accept again while the state is kServing.
void Station::Accept() {
  const unsigned gen = gen_;
  acceptor_->async_accept([this, gen](const asio::error_code& ec, tcp::socket s) {
    if (gen != gen_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, say: try again a little later, without spinning.
      Log("accept failed: " + ec.message());
      // The handler holds the timer's shared pointer, which keeps the timer alive until it fires.
      // By then the link may have been stopped or reopened, hence the checks before the retry.
      auto retry = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
      retry->async_wait([this, gen, retry](const asio::error_code& e) {
        if (!e && gen == gen_ && acceptor_ && !socket_) Accept();
      });
      return;
    }
    asio::error_code ignored;
    // A blocking read or write on one connection would hold up every terminal on the loop.
    s.non_blocking(true, ignored);
    // An answer of two frames (a log entry's head and record) goes out as two writes: without
    // this the second waits for the acknowledgement of the first, which the control's system
    // delays (some 40 ms an entry).
    s.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint from = s.remote_endpoint(ignored);
    socket_ = std::make_shared<tcp::socket>(std::move(s));
    ++gen_;
    Log("connection from " + from.address().to_string() + ":" + std::to_string(from.port()));
    // Half a frame from the previous connection must not run into the first bytes of this one.
    rx_.clear();
    WaitTcp();
  });
}

void Station::WaitTcp() {
  // The handler keeps its socket: after a close it may run when another one is connected.
  std::shared_ptr<tcp::socket> s = socket_;
  // Waits for readiness and reads afterwards, so an idle connection ties up no buffer and all
  // stations can share one.
  s->async_wait(tcp::socket::wait_read, [this, s](const asio::error_code& ec) {
    if (s != socket_) return;
    asio::error_code rec = ec;
    std::size_t n = 0;
    if (!rec) n = s->read_some(asio::buffer(rxBuf_.data(), rxBuf_.size()), rec);
    if (WouldBlock(rec)) return WaitTcp();
    // The peer's orderly close comes here too, as asio reports the end of the stream as an error.
    if (rec) {
      Log("connection closed");
      CloseConnection();
      if (state_ == State::kServing) Accept();
      return;
    }
    TextIn(std::string_view(rxBuf_.data(), n));
    // Handling the data can close the connection, when an answer overfills pendingOut_. Accept has
    // then been called already, and this socket must not be waited on again.
    if (socket_ == s) WaitTcp();
  });
}

// Closes the connection, and forgets what was still to go out on it.
void Station::CloseConnection() {
  out_.clear();
  pendingOut_.clear();
  rx_.clear();
  // The queues are cleared before this test because CloseLink also comes here for UDP and for a
  // listener without a connection.
  if (!socket_) return;
  asio::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
  socket_.reset();
  // Tells Pump, which may be further up the call stack, that out_ was emptied under it.
  ++gen_;
}

// Closes the connection and the link itself: the listener (a connect is then refused), the
// UDP socket.
void Station::CloseLink() {
  CloseConnection();
  acceptor_.reset();
  filler_.reset();
  udp_.reset();
  // Raised here as well because without a connection CloseConnection leaves it alone, and the
  // pending accept or UDP handler must still go stale.
  ++gen_;
}

// ---------------------------------------------------------------------------------- UDP

void Station::BindUdp() {
  auto s = std::make_unique<udp::socket>(io_, udp::endpoint(addr_, port_));
  port_ = s->local_endpoint().port();
  s->non_blocking(true);
  udp_ = std::move(s);
  ++gen_;
  state_ = State::kServing;
  WaitUdp();
}

void Station::WaitUdp() {
  const unsigned gen = gen_;
  udp_->async_wait(udp::socket::wait_read, [this, gen](const asio::error_code& ec) {
    if (gen != gen_ || !udp_ || ec == asio::error::operation_aborted) return;
    if (ec) return Log("receive failed: " + ec.message());
    // A few datagrams at a time, so that a busy peer does not hold up the others.
    for (int i = 0; i < 16; ++i) {
      asio::error_code rec;
      // Filled because the call wants it, then unused: answers go to remote_, whoever sent the
      // datagram.
      udp::endpoint from;
      std::size_t n = udp_->receive_from(asio::buffer(rxBuf_.data(), rxBuf_.size()), from, 0, rec);
      if (WouldBlock(rec)) break;
      if (rec) {
        Log("receive failed: " + rec.message());
        break;
      }
      DatagramIn(std::string_view(rxBuf_.data(), n));
      if (gen != gen_ || !udp_) return;
    }
    // Datagrams beyond the sixteen are still in the socket, so this wait completes at once, after
    // other terminals have had a turn.
    WaitUdp();
  });
}

// ---------------------------------------------------------------------------------- pty

std::string Station::OpenPty() {
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  // Raw mode on the slave: otherwise the terminal driver would echo frames back, translate line
  // ends and hold input until a newline.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  slaveFd_ = slave;  // kept open, so that the master reads no end when the control closes
  pty_ = std::make_unique<asio::posix::stream_descriptor>(io_, master);
  pty_->non_blocking(true);
  WaitPty();
  return name;
}

// Uses no generation check, as the pseudo-terminal stays open across stop and start. After a read
// error it does not wait again.
void Station::WaitPty() {
  pty_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    asio::error_code rec = ec;
    std::size_t n = 0;
    if (!rec) n = pty_->read_some(asio::buffer(rxBuf_.data(), rxBuf_.size()), rec);
    if (WouldBlock(rec)) return WaitPty();
    if (rec) {
      Log("pseudo-terminal: " + rec.message());
      return;
    }
    // A stopped terminal hears nothing.
    if (state_ != State::kStopped) TextIn(std::string_view(rxBuf_.data(), n));
    // Goes on while stopped, so what arrives is taken and dropped; left unread, it would be
    // handled as commands after start.
    WaitPty();
  });
}

// ---------------------------------------------------------------------------------- sending

bool Station::Connected() const {
  // Needed for the pseudo-terminal, whose descriptor stays open while it is stopped.
  if (state_ == State::kStopped) return false;
  return socket_ || udp_ || pty_;
}

// A datagram goes out whole or fails with a log line. On a stream, what the system does not take
// now goes to pendingOut_, and Flush sends it later.
void Station::Write(const std::string& bytes) {
  asio::error_code ec;
  if (udp_) {
    udp_->send_to(asio::buffer(bytes), remote_, 0, ec);
    if (ec) Log("send failed: " + ec.message());
    return;
  }
  // Bytes already waiting must go first, so new ones join behind them even if the link could take
  // some now.
  if (!pendingOut_.empty()) {
    // With 1048000 bytes waiting, 1000 more would make 1049000, above the limit of 1048576, and
    // the link is given up.
    if (pendingOut_.size() + bytes.size() > kMaxPending) {
      Log("the control reads nothing: " + std::to_string(pendingOut_.size()) +
          " bytes wait for it; " + (socket_ ? "connection closed" : "they are dropped"));
      if (socket_) {
        CloseConnection();
        if (state_ == State::kServing) Accept();
      } else {
        pendingOut_.clear();
      }
      return;
    }
    pendingOut_ += bytes;
    return;
  }
  std::size_t n = 0;
  if (socket_)
    n = socket_->write_some(asio::buffer(bytes), ec);
  else if (pty_)
    n = pty_->write_some(asio::buffer(bytes), ec);
  // Nothing was written then and n is 0, so the test below keeps all the bytes for later.
  if (WouldBlock(ec)) ec = {};
  if (ec) {
    Log("send failed: " + ec.message());
    return;
  }
  if (n < bytes.size()) {
    // Keeps the tail from offset n: of 25 bytes with 10 written, the last 15 wait.
    pendingOut_.assign(bytes, n);
    WaitWritable();
  }
}

void Station::WaitWritable() {
  const unsigned gen = gen_;
  auto ready = [this, gen](const asio::error_code& ec) {
    if (gen != gen_ || ec) return;  // an error shows on the read side, which closes
    Flush();
  };
  if (socket_)
    socket_->async_wait(tcp::socket::wait_write, ready);
  else if (pty_)
    pty_->async_wait(asio::posix::stream_descriptor::wait_write, ready);
}

void Station::Flush() {
  // Stopping a pseudo-terminal empties the buffer without changing gen_, so a wait armed before it
  // can still arrive here.
  if (pendingOut_.empty()) return;
  asio::error_code ec;
  std::size_t n = 0;
  if (socket_)
    n = socket_->write_some(asio::buffer(pendingOut_), ec);
  else if (pty_)
    n = pty_->write_some(asio::buffer(pendingOut_), ec);
  if (WouldBlock(ec)) ec = {};
  if (ec) {
    Log("send failed: " + ec.message());
    pendingOut_.clear();
    return;
  }
  pendingOut_.erase(0, n);
  if (!pendingOut_.empty()) WaitWritable();
}

// ---------------------------------------------------------------------------------- receive

void Station::TextIn(std::string_view data) {
  // rx_ keeps the STX at its front, so "not empty" means "inside a frame", and bytes between
  // frames are skipped. A new STX starts over, which drops a frame that was cut short.
  for (char c : data) {
    if (c == trax::link::STX) {
      rx_.assign(1, c);
    } else if (!rx_.empty()) {
      rx_ += c;
      if (c == trax::link::ETX) {
        // Cuts off the STX and the ETX: 10 characters received leave 8 to parse.
        ParseText(rx_.substr(1, rx_.size() - 2));
        rx_.clear();
      } else if (rx_.size() > 2000) {
        rx_.clear();
      }
    }
  }
}

// The text is 2 hex digits of opcode, 4 of argument count NA, 2 for each argument and 2 of
// checksum. An extended block may follow: ETB, 4 digits of length, 2 for each byte and its own
// checksum. A frame that fails a check is logged and gets no answer.
void Station::ParseText(const std::string& t) {
  auto bad = [&](const char* why) { Log(std::string("rx bad frame (") + why + "): " + t); };
  for (char c : t)
    if (!trax::link::IsHexDigit(c) && c != trax::link::ETB) return bad("not hex");
  if (t.size() < 8) return bad("short");
  Frame f;
  f.opc = static_cast<std::uint8_t>(Hex(t.substr(0, 2)));
  // Read as a signed 16-bit number, so "FFFF" is -1 and is refused before it could enter the size
  // below.
  int na = static_cast<std::int16_t>(Hex(t.substr(2, 4)));
  if (na < 0) return bad("negative NA");
  std::size_t end = 6 + 2 * static_cast<std::size_t>(na);
  if (t.size() < end + 2) return bad("short");
  // Adds up the characters and not the bytes they stand for. Opcode 01 with no arguments is
  // "010000": 49 + 5 * 48 = 289, whose low byte is 33, so the checksum digits are "21".
  unsigned sum = 0;
  for (std::size_t i = 0; i < end; ++i) sum += static_cast<unsigned char>(t[i]);
  if ((sum & 0xFF) != static_cast<unsigned>(Hex(t.substr(end, 2)))) return bad("checksum");
  for (std::size_t i = 6; i < end; i += 2)
    f.args.push_back(static_cast<std::uint8_t>(Hex(t.substr(i, 2))));
  if (t.size() > end + 2) {
    // The smallest total with a block is end + 9: 2 of the first checksum, the ETB, 4 of length
    // and 2 of the second checksum.
    if (t[end + 2] != trax::link::ETB || t.size() < end + 9) return bad("extended block");
    std::string ext = t.substr(end + 3);
    std::size_t n = static_cast<std::size_t>(Hex(ext.substr(0, 4)));
    // The length must match exactly: for n = 3 that is 4 + 6 + 2 = 12 characters.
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

void Station::DatagramIn(std::string_view d) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(d[i]); };
  if (d.size() < 4) return Log("rx short datagram ignored");
  Frame f;
  f.opc = b(0);
  // High byte first: 01 02 gives 258. The shortest datagram has 4 bytes: the opcode, two of NA and
  // a checksum.
  std::size_t na = b(1) << 8 | b(2);
  if (d.size() < 4 + na) return Log("rx datagram shorter than its NA, ignored");
  for (std::size_t i = 0; i < na; ++i) f.args.push_back(b(3 + i));
  std::size_t at = 4 + na;
  if (d.size() > at) {
    if (d.size() < at + 5 || b(at) != 0x17 || b(at + 1) != 0x26 || b(at + 2) != 0x62)
      return Log("rx datagram with a bad extended block ignored");
    std::size_t n = b(at + 3) << 8 | b(at + 4);
    // Takes at most n bytes and stops at the end of the datagram, so the length field cannot lead
    // past the buffer.
    for (std::size_t i = 0; i < n && at + 5 + i < d.size(); ++i) f.ext.push_back(b(at + 5 + i));
  }
  Command(f);
}

void Station::Command(const Frame& f) {
  // Tested before the text is built, so that --quiet also saves the work of describing each frame.
  if (output_.frames()) Log("rx " + Describe(f) + "  (" + CommandName(f) + ")");
  std::vector<std::string> notes;
  std::vector<Frame> answers = term_.Handle(f, notes);
  for (const auto& n : notes) Show(n);
  if (answers.empty() && output_.frames())
    Log("   (no answer: model " + std::to_string(term_.model()) + " lacks this command)");
  // The flag true marks an answer, which makes it subject to drop, delay and corrupt. If a Send
  // closes the connection, the remaining ones only log that they were not sent.
  for (const Frame& a : answers) Send(a, true);
}

void Station::Send(const Frame& f, bool answer) {
  if (!Connected()) {
    Log("not sent (no connection): " + Describe(f));
    return;
  }
  // Draws lie from 0 up to but not including 1, so a share of 1 hits every answer. A share of 0
  // draws nothing and leaves the random sequence as it is.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  if (answer && faults_.drop > 0 && u(rng_) < faults_.drop) {
    if (output_.frames()) Log("tx " + Describe(f) + "  (dropped)");
    return;
  }
  bool corrupt = answer && faults_.corrupt > 0 && u(rng_) < faults_.corrupt;
  Bytes all = f.args;
  all.insert(all.end(), f.ext.begin(), f.ext.end());
  const bool dgram = kind_ == Kind::kUdp;
  std::string frame = trax::link::BuildFrame(f.opc, static_cast<trax::Integer>(f.args.size()), all,
                                             static_cast<trax::Integer>(f.ext.size()), dgram);
  if (dgram) frame = trax::link::FrameToDatagram(frame);
  if (corrupt) {
    if (dgram) {
      // The checksum follows the opcode, two bytes of NA and the arguments, at 3 + NA. XOR with a
      // value other than 0 is sure to change it.
      frame[3 + f.args.size()] = static_cast<char>(frame[3 + f.args.size()] ^ 0x5A);
    } else {
      // STX, 2 digits of opcode and 4 of NA make 7, then 2 for each argument: with 2 arguments the
      // checksum starts at 11. Adding 1 modulo 256 always changes it, FF becoming 00.
      std::size_t at = 7 + 2 * f.args.size();
      unsigned v = static_cast<unsigned>(Hex(frame.substr(at, 2)) + 1) & 0xFF;
      frame.replace(at, 2, trax::link::ByteToHex2(static_cast<trax::Byte>(v)));
    }
  }
  if (output_.frames())
    Log("tx " + Describe(f) + (corrupt ? "  (checksum spoilt)" : "") +
        (answer && faults_.delayMs ? "  (delayed " + std::to_string(faults_.delayMs) + " ms)"
                                   : ""));
  auto due = Clock::now() + std::chrono::milliseconds(answer ? faults_.delayMs : 0);
  // Keeps the order of sending and out_ sorted by time. A report sent at 100 ms behind an answer
  // due at 500 ms is also due at 500.
  if (!out_.empty() && out_.back().due > due) due = out_.back().due;
  if (faults_.noise) {
    std::string junk;
    std::uniform_int_distribution<int> len(1, 6), ch(0x20, 0x7E);
    for (int i = len(rng_); i > 0; --i) junk += static_cast<char>(ch(rng_));
    if (dgram) junk.resize(std::min<std::size_t>(junk.size(), 3));  // too short to be a frame
    out_.push_back({due, junk});
  }
  if (dgram || faults_.splitPieces <= 1) {
    out_.push_back({due, std::move(frame)});
  } else {
    // No more pieces than bytes, so that none is empty.
    std::size_t pieces =
        std::min<std::size_t>(static_cast<std::size_t>(faults_.splitPieces), frame.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
      // Divides what is left by the pieces left, so the last takes the rest: 10 bytes in 3 pieces
      // go as 3, 3 and 4.
      std::size_t len = (frame.size() - at) / (pieces - i);
      out_.push_back({due + std::chrono::milliseconds(faults_.splitMs * static_cast<int>(i)),
                      frame.substr(at, len)});
      at += len;
    }
  }
  Pump();
}

// While pumping_ is set the timer is armed for the front of out_. New entries go behind it and are
// never due earlier, so there is nothing to do yet.
void Station::Pump() {
  if (pumping_) return;
  const auto now = Clock::now();
  std::size_t sent = 0;
  while (sent < out_.size() && out_[sent].due <= now) {
    // Moved out first because Write may close the connection, which clears out_ while the bytes
    // are still in use.
    std::string bytes = std::move(out_[sent].bytes);
    ++sent;
    if (!Connected()) continue;
    const unsigned gen = gen_;
    Write(bytes);
    if (gen != gen_) return;  // the connection went (and took out_ with it)
  }
  // Sent entries are removed together at the end, since erasing from the front each time would
  // shift all the others.
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
  if (out_.empty()) {
    if (out_.capacity() > 64) out_.shrink_to_fit();
    return;
  }
  pumping_ = true;
  sendTimer_.expires_at(out_.front().due);
  sendTimer_.async_wait([this](const asio::error_code& ec) {
    // Must be cleared before Pump runs, which would otherwise return at once and leave the queue
    // standing.
    pumping_ = false;
    if (!ec) Pump();
  });
}

// ---------------------------------------------------------------------------------- control

bool Station::Line(const std::vector<std::string>& w, std::string& why) {
  const std::string& c = w[0];
  // A missing word becomes an empty string, which the number parsers refuse, so no command needs a
  // length check of its own.
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  auto share = [&](double& v) {
    try {
      double p = std::stod(arg(1));
      if (p < 0 || p > 1) throw std::out_of_range("");
      v = p;
      return true;
    } catch (...) {
      why = c + ": wants a share from 0 to 1";
      return false;
    }
  };
  if (c == "drop") return share(faults_.drop);
  if (c == "corrupt") return share(faults_.corrupt);
  if (c == "delay") {
    try {
      // A negative delay counts as 0.
      faults_.delayMs = std::max(0, std::stoi(arg(1)));
      return true;
    } catch (...) {
      why = "delay: wants milliseconds";
      return false;
    }
  }
  if (c == "split") {
    if (ParseSplit(arg(1), faults_.splitPieces, faults_.splitMs)) return true;
    why = "split: wants N:MS";
    return false;
  }
  if (c == "noise") {
    faults_.noise = arg(1) != "off";
    return true;
  }
  if (c == "close") {
    if (socket_) {
      Log("closing the connection");
      CloseConnection();
      if (state_ == State::kServing) Accept();
    } else {
      Log("close: no TCP connection");
    }
    return true;
  }
  if (c == "stop" || c == "start" || c == "unreachable") {
    if (w.size() > 1) {
      why = c + ": takes no arguments";
      return false;
    }
    if (c == "unreachable" && kind_ != Kind::kTcp) {
      why = "unreachable: for a TCP terminal only";
      return false;
    }
    const State want = c == "stop"          ? State::kStopped
                       : c == "unreachable" ? State::kUnreachable
                                            : State::kServing;
    // Leaves the link alone, so start on a running terminal does not cut its connection.
    if (want == state_) {
      Log(c + ": it is so already");
      return true;
    }
    if (kind_ == Kind::kPty) {
      // The line stays; a stopped terminal answers nothing and drops what comes.
      out_.clear();
      pendingOut_.clear();
      rx_.clear();
      state_ = want;
      Show(want == State::kStopped ? "stopped" : "started");
      return true;
    }
    // Must come before the reopening, as the old socket still holds the port that Listen or
    // BindUdp will bind.
    CloseLink();
    state_ = State::kStopped;
    if (want == State::kStopped) {
      Show("stopped");
      return true;
    }
    // Can fail even on the terminal's own port: while it was stopped, another program may have
    // taken it. The terminal then stays stopped, and start can be tried again.
    try {
      if (kind_ == Kind::kTcp)
        Listen(want == State::kUnreachable);
      else
        BindUdp();
      Show((want == State::kUnreachable ? "unreachable " : "started ") + Address());
    } catch (const std::exception& e) {
      CloseLink();
      state_ = State::kStopped;
      Log(c + " failed on " + Address() + ": " + e.what());
      Show("stopped");
    }
    // True even after a failed reopening, since Fleet stops at the first false and the other
    // terminals must still get the command.
    return true;
  }
  if (c == "log") {
    auto line = term_.LogControl(w, why);
    if (!line) return false;
    Show(*line);
    return true;
  }
  // Any other word is tried as a report. The flag false spares reports drop, delay and corrupt;
  // noise and split still apply to them.
  if (auto f = term_.Report(w, why)) {
    Send(*f, false);
    return true;
  }
  return false;
}

}  // namespace traxsim
