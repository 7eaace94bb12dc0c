#include "platform/asio_platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace trax::platform {

namespace {

using namespace std::chrono_literals;
constexpr auto kTickPeriod = 100ms;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxDatagram = 65536;
// Bytes that may wait for a peer that does not read before a send fails.
constexpr std::size_t kMaxPendingWrite = 1 << 20;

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

void ThrowIf(const std::error_code& ec) {
  if (ec) throw std::system_error(ec);
}

// Writes to a non-blocking stream at once, and queues what the stream does not take for an
// asynchronous write, so a peer that stops reading never blocks the loop.
template <class Stream>
class StreamWriter {
 public:
  void Reset() {
    pending_.clear();
    writing_ = false;
    ++generation_;
  }
  template <class TryWrite, class Self>
  void Write(std::string_view bytes, TryWrite tryWrite, Stream& stream, Self self) {
    if (writing_) {
      Queue(bytes);
      return;
    }
    std::size_t done = tryWrite(bytes);
    if (done == bytes.size()) return;
    Queue(bytes.substr(done));
    Start(stream, self);
  }

 private:
  void Queue(std::string_view bytes) {
    if (pending_.size() + bytes.size() > kMaxPendingWrite)
      throw std::system_error(std::make_error_code(std::errc::no_buffer_space));
    pending_.append(bytes);
  }
  template <class Self>
  void Start(Stream& stream, Self self) {
    writing_ = true;
    inFlight_.swap(pending_);
    pending_.clear();
    asio::async_write(stream, asio::buffer(inFlight_),
                      [this, self, &stream, gen = generation_](std::error_code ec, std::size_t) {
                        if (gen != generation_ || !self->shared->listener) return;
                        writing_ = false;
                        inFlight_.clear();
                        if (!ec && !pending_.empty()) Start(stream, self);
                      });
  }
  std::string pending_;
  std::string inFlight_;
  bool writing_ = false;
  unsigned generation_ = 0;
};

// ---------------------------------------------------------------------------------- serial

bool SpeedOf(unsigned baud, speed_t& out) {
  static constexpr std::pair<unsigned, speed_t> kSpeeds[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},
      {150, B150},       {200, B200},       {300, B300},       {600, B600},
      {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
  for (auto [b, s] : kSpeeds)
    if (b == baud) {
      out = s;
      return true;
    }
  return false;
}

void ConfigureLine(int fd, const SerialSettings& s) {
  if (s.stopBits == StopBits::OnePointFive)
    throw std::invalid_argument("1.5 stop bits are not available on this system");
  speed_t speed;
  if (!SpeedOf(s.baud, speed)) throw std::invalid_argument("unsupported baud rate");
  termios t{};
  if (tcgetattr(fd, &t) != 0) throw std::system_error(errno, std::generic_category());
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  switch (s.dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  switch (s.parity) {
    case Parity::None: break;
    case Parity::Even: t.c_cflag |= PARENB; break;
    case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
  }
  if (s.stopBits == StopBits::Two) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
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
    if (!s.port.is_open()) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor));
    int fd = s.port.native_handle();
    s.writer.Write(
        bytes,
        [fd](std::string_view b) -> std::size_t {
          ssize_t n = ::write(fd, b.data(), b.size());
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
    st->port.async_read_some(
        asio::buffer(*raw), [st, buf = std::move(buf), gen = st->generation](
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
    s.kind = Kind::None;
  }

  void Connect(const std::string& host, std::uint16_t remotePort,
               std::uint16_t localPort) override {
    Close();
    State& s = *state_;
    s.kind = Kind::Tcp;
    unsigned gen = s.generation;
    std::error_code ec;
    asio::ip::tcp::endpoint remote;
    if (!Resolve(host, remotePort, remote, ec)) {
      // Reported like any failed connect: an error notification during the wait.
      asio::post(s.shared->io, [st = state_, gen, ec] {
        if (gen == st->generation && st->shared->listener)
          st->shared->listener->OnSocketError(ec.value(), ec.message());
      });
      return;
    }
    s.tcp.open(remote.protocol());
    if (localPort != 0) {
      s.tcp.set_option(asio::socket_base::reuse_address(true));
      s.tcp.bind(asio::ip::tcp::endpoint(remote.protocol(), localPort));
    }
    s.tcp.async_connect(remote, [st = state_, gen](std::error_code cec) {
      Listener* l = st->shared->listener;
      if (gen != st->generation || !l || cec == asio::error::operation_aborted) return;
      if (cec) {
        l->OnSocketError(cec.value(), cec.message());
        return;
      }
      std::error_code ignored;
      st->tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
      st->tcp.non_blocking(true, ignored);
      ReadTcp(st);
      l->OnSocketConnect();
    });
  }

  void Bind(const std::string& host, std::uint16_t remotePort,
            std::uint16_t localPort) override {
    Close();
    State& s = *state_;
    std::error_code ec;
    asio::ip::udp::endpoint remote;
    if (!Resolve(host, remotePort, remote, ec)) throw std::system_error(ec);
    s.udp.open(remote.protocol());
    s.udp.bind(asio::ip::udp::endpoint(remote.protocol(), localPort));
    s.udp.non_blocking(true);
    s.udpRemote = remote;
    s.kind = Kind::Udp;
    ReadUdp(state_);
  }

  void Send(std::string_view bytes) override {
    State& s = *state_;
    if (s.kind == Kind::Udp) {
      std::error_code ec;
      s.udp.send_to(asio::buffer(bytes.data(), bytes.size()), s.udpRemote, 0, ec);
      if (ec && ec != asio::error::would_block) throw std::system_error(ec);
      return;
    }
    if (s.kind != Kind::Tcp || !s.tcp.is_open())
      throw std::system_error(std::make_error_code(std::errc::not_connected));
    s.writer.Write(
        bytes,
        [&s](std::string_view b) -> std::size_t {
          std::error_code ec;
          std::size_t n = s.tcp.write_some(asio::buffer(b.data(), b.size()), ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
          ThrowIf(ec);
          return n;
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
    Kind kind = Kind::None;
    unsigned generation = 0;
    BufferPool tcpPool{kReadChunk};
    BufferPool udpPool{kMaxDatagram};
    StreamWriter<asio::ip::tcp::socket> writer;
  };

  // An address literal is used as it stands; a name is looked up (the host's resolver, which
  // may take a moment for names that are not local).
  template <class Endpoint>
  bool Resolve(const std::string& host, std::uint16_t port, Endpoint& out, std::error_code& ec) {
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (!ec) {
      out = Endpoint(addr, port);
      return true;
    }
    using Resolver = typename Endpoint::protocol_type::resolver;
    Resolver resolver(state_->shared->io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return false;
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        out = r.endpoint();
        return true;
      }
    }
    if (results.begin() == results.end()) {
      ec = asio::error::host_not_found;
      return false;
    }
    out = results.begin()->endpoint();
    return true;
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
          ReadUdp(st);
          if (ec) {
            l->OnSocketError(ec.value(), ec.message());
            return;
          }
          l->OnSocketData(std::string_view(buf->data(), n));
          st->udpPool.Give(std::move(buf));
        });
  }

  std::shared_ptr<State> state_;
};

// ----------------------------------------------------------------------------------- timer

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(std::shared_ptr<Shared> shared)
      : state_(std::make_shared<State>(std::move(shared))) {}
  ~AsioTimer() override { Stop(); }

  void Start() override {
    State& s = *state_;
    ++s.generation;
    s.enabled = true;
    s.next = std::chrono::steady_clock::now() + kTickPeriod;
    Arm(state_);
  }
  void Stop() override {
    ++state_->generation;
    state_->enabled = false;
    state_->timer.cancel();
  }
  bool Enabled() const override { return state_->enabled; }

 private:
  struct State {
    explicit State(std::shared_ptr<Shared> sh) : shared(std::move(sh)), timer(shared->io) {}
    std::shared_ptr<Shared> shared;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point next;
    bool enabled = false;
    unsigned generation = 0;
  };

  static void Arm(const std::shared_ptr<State>& st) {
    st->timer.expires_at(st->next);
    st->timer.async_wait([st, gen = st->generation](std::error_code ec) {
      Listener* l = st->shared->listener;
      if (ec || gen != st->generation || !st->enabled || !l) return;
      // The next tick is armed before this one runs, so that a wait inside the tick still
      // sees ticks. A late loop skips the ticks it missed rather than running them in a burst.
      auto now = std::chrono::steady_clock::now();
      st->next += kTickPeriod;
      if (st->next <= now) st->next = now + kTickPeriod;
      Arm(st);
      l->OnTick();
    });
  }

  std::shared_ptr<State> state_;
};

// ------------------------------------------------------------------------------------ pump

class AsioPump final : public MessagePump {
 public:
  explicit AsioPump(asio::io_context& io) : io_(io) {}
  void RunOnce() override {
    // Runs what is ready. A send inside a handler that is itself running inside RunOnce does
    // not pump again, so a terminal that answers at once cannot drive the stack ever deeper.
    static thread_local int depth = 0;
    if (depth > 0) return;
    struct Depth {
      Depth() { ++depth; }
      ~Depth() { --depth; }
    } guard;
    io_.poll();
  }
  bool WaitOne() override { return io_.run_one() > 0; }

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

}  // namespace trax::platform
