#include "platform/asio_platform.h"
#include "platform/tick_list.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

// After the standard headers: Asio's configuration reads theirs (aligned allocation), and
// every file that includes Asio must see the same configuration.
#include <asio.hpp>

namespace trax::platform {

namespace {

using namespace std::chrono_literals;
constexpr auto kTickPeriod = 100ms;
constexpr std::size_t kReadChunk = 4096;
// Handlers that one turn of the loop inside a method (RunOnce) runs at most.
constexpr int kHandlersPerTurn = 16;
constexpr std::size_t kMaxDatagram = 65536;
// Bytes that may wait for a peer that does not read before a send fails.
constexpr std::size_t kMaxPendingWrite = 1 << 20;
// A terminal that vanishes without closing the connection (power lost, cable pulled) is
// noticed by the keepalive probes: after the idle time, a probe every interval, and after the
// count of unanswered probes the read fails (ETIMEDOUT) and the host hears TCPError. Probes
// go out only while nothing sent waits for its acknowledgement; a command sent to the
// vanished terminal (and its retries) is bounded by the same time through TCP_USER_TIMEOUT
// instead (which Linux also applies to the probes, so both end alike). Errors are ignored (a
// socket without keepalive still works).
void EnableKeepAlive(asio::ip::tcp::socket& s, const TcpKeepAlive& k) {
  if (!k.enabled) return;
  std::error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = s.native_handle();
  // At most 32767 s + 127 probes of 32767 s: in milliseconds beyond an int, so bounded.
  const int unacknowledgedMs = static_cast<int>(
      std::min<long long>(1000LL * k.DeadAfterSeconds(), std::numeric_limits<int>::max()));
  for (auto [option, value] :
       {std::pair{TCP_KEEPIDLE, k.idleSeconds}, std::pair{TCP_KEEPINTVL, k.intervalSeconds},
        std::pair{TCP_KEEPCNT, k.probes}, std::pair{TCP_USER_TIMEOUT, unacknowledgedMs}})
    ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}

// What the handlers of one platform share; they hold it by shared_ptr, so an aborted handler
// that runs after the platform is gone finds listener == nullptr and does nothing.
struct Shared {
  explicit Shared(asio::io_context& c) : io(c) {}
  asio::io_context& io;
  Listener* listener = nullptr;
};

// Read buffers: a read is armed again before the bytes of the last one are delivered (a
// handler may wait for more data of the same link), so deliveries that nest need buffers of
// their own. Buffers are reused; only a deeper nesting than ever before allocates.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::vector<char>>;
  explicit BufferPool(std::size_t size) : size_(size) {}
  Buffer Take() {
    if (free_.empty()) return std::make_unique<std::vector<char>>(size_);
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(Buffer b) { free_.push_back(std::move(b)); }

 private:
  std::size_t size_;
  std::vector<Buffer> free_;
};

// Writes to a non-blocking stream at once, and queues what the stream does not take for an
// asynchronous write, so a peer that stops reading never blocks the loop. Each asynchronous
// write owns its buffer, so that a write of a closed stream that Asio still holds never
// shares memory with the writes of the stream opened next.
template <class Stream>
class StreamWriter {
 public:
  // Forgets what is waiting; the completion of a write started before is ignored.
  void Reset() {
    pending_.clear();
    inFlight_ = 0;
    writing_ = false;
    ++generation_;
  }
  // tryWrite(bytes) writes what the stream takes now and returns the count, or throws.
  template <class TryWrite, class Self>
  void Write(std::string_view bytes, TryWrite tryWrite, Stream& stream, const Self& self) {
    // Checked before anything goes out, so that a refused send leaves no part of it behind.
    if (Waiting() + bytes.size() > kMaxPendingWrite)
      throw std::system_error(std::make_error_code(std::errc::no_buffer_space));
    if (writing_) {
      pending_.append(bytes);  // behind the bytes already waiting, in order
      return;
    }
    std::size_t done = tryWrite(bytes);
    if (done == bytes.size()) return;
    pending_.append(bytes.substr(done));
    Start(stream, self);
  }
  std::size_t Waiting() const { return pending_.size() + inFlight_; }

 private:
  template <class Self>
  void Start(Stream& stream, const Self& self) {
    writing_ = true;
    auto buffer = std::make_shared<std::string>(std::move(pending_));
    pending_.clear();
    inFlight_ = buffer->size();
    asio::async_write(
        stream, asio::buffer(*buffer),
        [this, self, &stream, buffer, gen = generation_](std::error_code ec, std::size_t) {
          if (gen != generation_) return;  // closed or opened again since
          writing_ = false;
          inFlight_ = 0;
          if (ec) {
            // The link failed; its reader reports it. What waited is lost.
            pending_.clear();
            return;
          }
          if (!pending_.empty()) Start(stream, self);
        });
  }
  std::string pending_;
  std::size_t inFlight_ = 0;
  bool writing_ = false;
  unsigned generation_ = 0;
};

// ---------------------------------------------------------------------------------- serial

bool SpeedOf(unsigned baud, speed_t& out) {
  static constexpr std::pair<unsigned, speed_t> kSpeeds[] = {
      {50, B50},         {75, B75},         {110, B110},        {134, B134},
      {150, B150},       {200, B200},       {300, B300},        {600, B600},
      {1200, B1200},     {1800, B1800},     {2400, B2400},      {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},    {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800},  {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
  for (auto [b, s] : kSpeeds)
    if (b == baud) {
      out = s;
      return true;
    }
  return false;
}

void ConfigureLine(int fd, const SerialSettings& s) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) throw std::system_error(errno, std::generic_category());
  ApplyLineSettings(t, s);
  if (tcsetattr(fd, TCSANOW, &t) != 0) throw std::system_error(errno, std::generic_category());
  // DTR and RTS off; a pseudo-terminal has no modem lines and answers ENOTTY or EINVAL.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
    throw std::system_error(errno, std::generic_category());
}

class AsioSerial final : public SerialPort {
 public:
  explicit AsioSerial(std::shared_ptr<Shared> shared)
      : state_(std::make_shared<State>(std::move(shared))) {}
  ~AsioSerial() override { Close(); }

  void Open(const std::string& device, const SerialSettings& settings) override {
    Close();
    State& s = *state_;
    s.port.open(device);
    try {
      int fd = s.port.native_handle();
      // A port that another control or program holds is in use. The lock is advisory (it
      // binds those that take it too) and goes with the descriptor when the port closes.
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw std::runtime_error("serial port in use: " + device);
        if (errno != ENOLCK && errno != EINVAL)
          throw std::system_error(errno, std::generic_category());
      }
      ConfigureLine(fd, settings);
      int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category());
      tcflush(fd, TCIOFLUSH);
    } catch (...) {
      std::error_code ignored;
      s.port.close(ignored);
      throw;
    }
    ++s.generation;
    s.writer.Reset();
    Read(state_);
  }
  bool IsOpen() const override { return state_->port.is_open(); }
  void Close() override {
    ++state_->generation;
    state_->writer.Reset();
    std::error_code ignored;
    state_->port.close(ignored);
  }
  void Write(std::string_view bytes) override {
    State& s = *state_;
    if (!s.port.is_open())
      throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor));
    int fd = s.port.native_handle();
    s.writer.Write(
        bytes,
        [fd](std::string_view b) -> std::size_t {
          ssize_t n;
          do n = ::write(fd, b.data(), b.size());
          while (n < 0 && errno == EINTR);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
          throw std::system_error(errno, std::generic_category());
        },
        s.port, state_);
  }

 private:
  struct State {
    explicit State(std::shared_ptr<Shared> sh) : shared(std::move(sh)), port(shared->io) {}
    std::shared_ptr<Shared> shared;
    asio::serial_port port;
    unsigned generation = 0;
    BufferPool pool{kReadChunk};
    StreamWriter<asio::serial_port> writer;
  };

  static void Read(const std::shared_ptr<State>& st) {
    auto buf = st->pool.Take();
    auto* raw = buf.get();
    st->port.async_read_some(asio::buffer(*raw), [st, buf = std::move(buf), gen = st->generation](
                                                     std::error_code ec, std::size_t n) mutable {
      Listener* l = st->shared->listener;
      if (gen != st->generation || !l) return;
      if (ec) {
        // The line failed (the other end of a pseudo-terminal went away, a device was
        // unplugged): drop the partial frame and stop reading.
        if (ec != asio::error::operation_aborted) l->OnSerial(kSerialReasonLineError, {});
        return;
      }
      Read(st);
      l->OnSerial(kSerialReasonReceive, std::string_view(buf->data(), n));
      st->pool.Give(std::move(buf));
    });
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------- socket

class AsioSocket final : public Socket {
 public:
  explicit AsioSocket(std::shared_ptr<Shared> shared)
      : state_(std::make_shared<State>(std::move(shared))) {}
  ~AsioSocket() override { Close(); }

  void Close() override {
    State& s = *state_;
    ++s.generation;
    s.writer.Reset();
    std::error_code ignored;
    if (s.tcp.is_open()) {
      s.tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      s.tcp.close(ignored);
    }
    if (s.udp.is_open()) s.udp.close(ignored);
    s.tcpResolver.cancel();
    s.udpResolver.cancel();
    s.udpRetry.cancel();
    s.udpErrorReported = false;
    s.kind = Kind::None;
  }

  void Connect(const std::string& host, std::uint16_t remotePort, std::uint16_t localPort,
               const TcpKeepAlive& keepAlive) override {
    Close();
    State& s = *state_;
    s.kind = Kind::Tcp;
    s.keepAlive = keepAlive;
    std::error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (!ec) {
      StartConnect(state_, asio::ip::tcp::endpoint(addr, remotePort), localPort);
      return;
    }
    // A name is looked up by Asio's resolver beside the loop; the connect wait bounds it.
    s.tcpResolver.async_resolve(
        host, std::to_string(remotePort), asio::ip::tcp::resolver::numeric_service,
        [st = state_, gen = s.generation, localPort](
            std::error_code rec, const asio::ip::tcp::resolver::results_type& results) {
          Listener* l = st->shared->listener;
          if (gen != st->generation || !l || rec == asio::error::operation_aborted) return;
          asio::ip::tcp::endpoint remote;
          if (!rec && !Pick(results, remote)) rec = asio::error::host_not_found;
          if (rec) {
            l->OnSocketError(LookupErrorNumber(rec), rec.message());
            return;
          }
          try {
            StartConnect(st, remote, localPort);
          } catch (const std::system_error& e) {
            l->OnSocketError(e.code().value(), e.code().message());
          } catch (const std::exception& e) {
            l->OnSocketError(-1, e.what());
          }
        });
  }

  bool Bind(const std::string& host, std::uint16_t remotePort, std::uint16_t localPort,
            bool anySender) override {
    Close();
    State& s = *state_;
    s.anySender = anySender;
    std::error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (!ec) {
      BindNow(state_, asio::ip::udp::endpoint(addr, remotePort), localPort);
      return true;
    }
    s.udpResolver.async_resolve(
        host, std::to_string(remotePort), asio::ip::udp::resolver::numeric_service,
        [st = state_, gen = s.generation, localPort](
            std::error_code rec, const asio::ip::udp::resolver::results_type& results) {
          Listener* l = st->shared->listener;
          if (gen != st->generation || !l || rec == asio::error::operation_aborted) return;
          asio::ip::udp::endpoint remote;
          if (!rec && !Pick(results, remote)) rec = asio::error::host_not_found;
          if (rec) {
            l->OnSocketError(LookupErrorNumber(rec), rec.message());
            return;
          }
          try {
            BindNow(st, remote, localPort);
          } catch (const std::system_error& e) {
            l->OnSocketError(e.code().value(), e.code().message());
            return;
          }
          l->OnSocketConnect();
        });
    return false;
  }

  void Send(std::string_view bytes) override {
    State& s = *state_;
    if (s.kind == Kind::Udp) {
      ssize_t n;
      do
        n = ::sendto(s.udp.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                     s.udpRemote.data(), static_cast<socklen_t>(s.udpRemote.size()));
      while (n < 0 && errno == EINTR);
      // A full send buffer drops the datagram, as the network itself may; the command's
      // retry sends it again.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        throw std::system_error(errno, std::system_category());
      return;
    }
    if (s.kind != Kind::Tcp || !s.tcp.is_open())
      throw std::system_error(std::make_error_code(std::errc::not_connected));
    s.writer.Write(
        bytes,
        [fd = s.tcp.native_handle()](std::string_view b) -> std::size_t {
          ssize_t n;
          do n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
          while (n < 0 && errno == EINTR);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
          throw std::system_error(errno, std::system_category());
        },
        s.tcp, state_);
  }

 private:
  enum class Kind { None, Tcp, Udp };
  struct State {
    explicit State(std::shared_ptr<Shared> sh)
        : shared(std::move(sh)), tcp(shared->io), udp(shared->io) {}
    std::shared_ptr<Shared> shared;
    asio::ip::tcp::socket tcp;
    asio::ip::udp::socket udp;
    asio::ip::udp::endpoint udpRemote;
    asio::ip::udp::endpoint udpSender;
    asio::ip::tcp::resolver tcpResolver{shared->io};
    asio::ip::udp::resolver udpResolver{shared->io};
    asio::steady_timer udpRetry{shared->io};
    bool anySender = false;
    bool udpErrorReported = false;
    TcpKeepAlive keepAlive;  // of the connection that is being made
    Kind kind = Kind::None;
    unsigned generation = 0;
    BufferPool tcpPool{kReadChunk};
    BufferPool udpPool{kMaxDatagram};
    StreamWriter<asio::ip::tcp::socket> writer;
  };

  // The first IPv4 endpoint of a lookup, or else its first one.
  template <class Results, class Endpoint>
  static bool Pick(const Results& results, Endpoint& out) {
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        out = r.endpoint();
        return true;
      }
    }
    if (results.begin() == results.end()) return false;
    out = results.begin()->endpoint();
    return true;
  }

  // Throws when the socket cannot be opened or bound; the outcome of the connection arrives as
  // a notification.
  static void StartConnect(const std::shared_ptr<State>& st, const asio::ip::tcp::endpoint& remote,
                           std::uint16_t localPort) {
    State& s = *st;
    try {
      s.tcp.open(remote.protocol());
      // Non-blocking from the start: a send may never wait for the network.
      s.tcp.non_blocking(true);
      if (localPort != 0) {
        s.tcp.set_option(asio::socket_base::reuse_address(true));
        s.tcp.bind(asio::ip::tcp::endpoint(remote.protocol(), localPort));
      }
    } catch (...) {
      std::error_code ignored;
      s.tcp.close(ignored);
      throw;
    }
    s.tcp.async_connect(remote, [st, gen = s.generation](std::error_code cec) {
      Listener* l = st->shared->listener;
      if (gen != st->generation || !l || cec == asio::error::operation_aborted) return;
      if (cec) {
        l->OnSocketError(cec.value(), cec.message());
        return;
      }
      std::error_code ignored;
      st->tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
      EnableKeepAlive(st->tcp, st->keepAlive);
      ReadTcp(st);
      l->OnSocketConnect();
    });
  }

  static void BindNow(const std::shared_ptr<State>& st, const asio::ip::udp::endpoint& remote,
                      std::uint16_t localPort) {
    State& s = *st;
    try {
      s.udp.open(remote.protocol());
      s.udp.bind(asio::ip::udp::endpoint(remote.protocol(), localPort));
      s.udp.non_blocking(true);
    } catch (...) {
      std::error_code ignored;
      s.udp.close(ignored);
      throw;
    }
    s.udpRemote = remote;
    s.kind = Kind::Udp;
    ReadUdp(st);
  }

  static void ReadTcp(const std::shared_ptr<State>& st) {
    auto buf = st->tcpPool.Take();
    auto* raw = buf.get();
    st->tcp.async_read_some(asio::buffer(*raw), [st, buf = std::move(buf), gen = st->generation](
                                                    std::error_code ec, std::size_t n) mutable {
      Listener* l = st->shared->listener;
      if (gen != st->generation || !l || ec == asio::error::operation_aborted) return;
      if (ec == asio::error::eof) {
        l->OnSocketClose();
        return;
      }
      if (ec) {
        l->OnSocketError(ec.value(), ec.message());
        return;
      }
      ReadTcp(st);
      l->OnSocketData(std::string_view(buf->data(), n));
      st->tcpPool.Give(std::move(buf));
    });
  }

  static void ReadUdp(const std::shared_ptr<State>& st) {
    auto buf = st->udpPool.Take();
    auto* raw = buf.get();
    st->udp.async_receive_from(
        asio::buffer(*raw), st->udpSender,
        [st, buf = std::move(buf), gen = st->generation](std::error_code ec,
                                                         std::size_t n) mutable {
          Listener* l = st->shared->listener;
          if (gen != st->generation || !l || ec == asio::error::operation_aborted) return;
          if (ec) {
            // Reported once, and read again after a pause: an error that repeats at once
            // (the socket's state, not one datagram) must not spin the loop.
            st->udpRetry.expires_after(kTickPeriod);
            st->udpRetry.async_wait([st, gen](std::error_code tec) {
              if (!tec && gen == st->generation) ReadUdp(st);
            });
            if (!st->udpErrorReported) {
              st->udpErrorReported = true;
              l->OnSocketError(ec.value(), ec.message());
            }
            st->udpPool.Give(std::move(buf));
            return;
          }
          // Read before the next receive is armed, which may write it at once.
          const asio::ip::address sender = st->udpSender.address();
          const unsigned short senderPort = st->udpSender.port();
          ReadUdp(st);
          // Only the terminal's own address speaks for it (from any port: terminals answer
          // from the port they listen on); a datagram from anyone else is dropped, and only
          // the frame trace hears of it.
          if (!st->anySender && sender != st->udpRemote.address()) {
            l->OnDatagramDropped(std::string_view(buf->data(), n),
                                 sender.to_string() + ":" + std::to_string(senderPort));
            st->udpPool.Give(std::move(buf));
            return;
          }
          st->udpErrorReported = false;
          l->OnSocketData(std::string_view(buf->data(), n));
          st->udpPool.Give(std::move(buf));
        });
  }

  std::shared_ptr<State> state_;
};

// ----------------------------------------------------------------------------------- timer

// One 100 ms timer per io_context drives the ticks of every control on it, so that a loop
// with a thousand idle controls wakes ten times a second, not ten thousand. The ticks of the
// controls are aligned: a control started between two ticks sees its first one at the next
// tick of its loop, then one every 100 ms, in order.
class TickService final : public asio::io_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit TickService(asio::io_context& io)
      : asio::io_context::service(io), timer_(std::make_unique<asio::steady_timer>(io)) {}

  void Add(TickClient* c) {
    list_.Add(c);
    if (!armed_ && timer_) {
      next_ = std::chrono::steady_clock::now() + kTickPeriod;
      Arm();
    }
  }
  void Remove(TickClient* c) {
    if (list_.Remove(c)) Disarm();
  }

 private:
  void shutdown() override {
    // The io_context goes away: no tick runs any more.
    list_.Clear();
    Disarm();
    timer_.reset();
  }

  void Arm() {
    armed_ = true;
    timer_->expires_at(next_);
    timer_->async_wait([this, gen = generation_](std::error_code ec) {
      if (ec || gen != generation_) return;
      armed_ = false;
      // The next tick is armed before this one runs, so that a wait inside a tick still sees
      // ticks. A late loop skips the ticks it missed rather than running them in a burst.
      auto now = std::chrono::steady_clock::now();
      next_ += kTickPeriod;
      if (next_ <= now) next_ = now + kTickPeriod;
      Arm();
      list_.Walk();
    });
  }
  void Disarm() {
    ++generation_;
    armed_ = false;
    if (timer_) timer_->cancel();
  }
  std::unique_ptr<asio::steady_timer> timer_;
  TickList list_;
  bool armed_ = false;
  unsigned generation_ = 0;
  std::chrono::steady_clock::time_point next_;
};

class AsioTimer final : public Timer, private TickClient {
 public:
  explicit AsioTimer(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), hub_(asio::use_service<TickService>(shared_->io)) {}
  ~AsioTimer() override { Stop(); }

  void Start() override {
    if (enabled_) return;
    enabled_ = true;
    hub_.Add(this);
  }
  void Stop() override {
    if (!enabled_) return;
    enabled_ = false;
    hub_.Remove(this);
  }
  bool Enabled() const override { return enabled_; }

 private:
  void Tick() override {
    if (Listener* l = shared_->listener) l->OnTick();
  }

  std::shared_ptr<Shared> shared_;
  TickService& hub_;
  bool enabled_ = false;
};

// ------------------------------------------------------------------------------------ pump

// The io_contexts that a RunOnce of this thread is polling at the moment.
thread_local std::vector<const asio::io_context*> tPolling;

class AsioPump final : public MessagePump {
 public:
  explicit AsioPump(asio::io_context& io) : io_(io) {}
  void RunOnce() override {
    // A send inside a handler that a RunOnce of the same loop is running does not poll
    // again: the outer poll goes on with whatever is ready, and a terminal that answers at
    // once cannot drive the stack ever deeper. Another io_context is polled as usual.
    if (std::find(tPolling.begin(), tPolling.end(), &io_) != tPolling.end()) return;
    tPolling.push_back(&io_);
    struct Leave {
      ~Leave() { tPolling.pop_back(); }
    } leave;
    // One turn runs the handlers that are ready, up to a bound: under constant load handlers
    // become ready as fast as they run, and the method that let the loop run must return.
    for (int i = 0; i < kHandlersPerTurn && io_.poll_one() > 0; ++i) {
    }
  }
  bool WaitOne() override { return io_.run_one() > 0; }
  void Post(std::function<void()> f) override { asio::post(io_, std::move(f)); }

 private:
  asio::io_context& io_;
};

class AsioPlatform final : public Platform {
 public:
  explicit AsioPlatform(asio::io_context& io)
      : shared_(std::make_shared<Shared>(io)),
        serial_(shared_),
        socket_(shared_),
        timer_(shared_),
        pump_(io) {}
  ~AsioPlatform() override { shared_->listener = nullptr; }

  void SetListener(Listener* listener) override { shared_->listener = listener; }
  SerialPort& Serial() override { return serial_; }
  Socket& Sock() override { return socket_; }
  Timer& Tmr() override { return timer_; }
  MessagePump& Pump() override { return pump_; }

 private:
  std::shared_ptr<Shared> shared_;
  AsioSerial serial_;
  AsioSocket socket_;
  AsioTimer timer_;
  AsioPump pump_;
};

}  // namespace

std::unique_ptr<Platform> MakeAsioPlatform(asio::io_context& io) {
  return std::make_unique<AsioPlatform>(io);
}

void ApplyLineSettings(termios& t, const SerialSettings& s) {
  if (s.stopBits == StopBits::OnePointFive)
    throw std::invalid_argument("1.5 stop bits are not available on this system");
  speed_t speed;
  if (!SpeedOf(s.baud, speed)) throw std::invalid_argument("unsupported baud rate");
  if (s.dataBits < 5 || s.dataBits > 8) throw std::invalid_argument("unsupported data bits");
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  switch (s.dataBits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
  }
  switch (s.parity) {
    case Parity::None:
      break;
    case Parity::Even:
      t.c_cflag |= PARENB;
      break;
    case Parity::Odd:
      t.c_cflag |= PARENB | PARODD;
      break;
    // With CMSPAR the parity bit is fixed: PARODD makes it 1 (mark), without it 0 (space).
    case Parity::Mark:
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::Space:
      t.c_cflag |= PARENB | CMSPAR;
      break;
  }
  if (s.stopBits == StopBits::Two) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

int LookupErrorNumber(const std::error_code& e) {
  if (e == asio::error::host_not_found_try_again) return kLookupTryAgain;
  if (e == asio::error::no_recovery) return kLookupFailed;
  if (e == asio::error::no_data) return kLookupNoAddress;
  if (e != asio::error::host_not_found &&
      (e.category() == std::system_category() || e.category() == std::generic_category()))
    return e.value();
  return kLookupHostNotFound;
}

}  // namespace trax::platform
