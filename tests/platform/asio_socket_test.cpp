// The socket of the Asio platform on 127.0.0.1: TCP connect and its wait, bytes both ways, the
// peer closing, sends to a peer that does not read, UDP datagrams.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <asio/error.hpp>

#include "link/frame.h"
#include "platform/asio_platform.h"
#include "tests/platform/loopback.h"

namespace trax::asio_test {
namespace {

const std::string kFrame = link::BuildFrame(0x61, 1, std::vector<Byte>{0x02}, 0, false);

// ---------------------------------------------------------------------- TCP, via the control

class TcpLink : public ::testing::Test {
 protected:
  asio::io_context io;
  TcpListener listener;
  TappedControl c{io};
};

TEST_F(TcpLink, ConnectExchangeAndThePeerClosing) {
  auto t0 = Clock::now();
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  EXPECT_LT(Seconds(Clock::now() - t0), 0.5);
  EXPECT_EQ(c.core().PortType, 2);
  Fd peer = listener.Accept();
  ASSERT_TRUE(peer);

  c.core().TransmitFrame(kFrame);
  EXPECT_EQ(ReadN(peer.get(), kFrame.size()), kFrame);

  // A frame and then bytes that no frame holds: the platform hands on every byte.
  std::string answer = link::BuildFrame(0xA1, 0, {}, 0, false) + std::string("\x00\xFF\r\n", 4);
  WriteAll(peer.get(), answer);
  ASSERT_TRUE(RunUntil(io, [&] { return c.rec->dataBytes.size() >= answer.size(); }));
  EXPECT_EQ(c.rec->dataBytes, answer);

  peer.Reset();
  ASSERT_TRUE(RunUntil(io, [&] { return c.sink.tcpClose == 1; }));
  EXPECT_EQ(c.core().PortType, 2) << "the host closes the port";
  EXPECT_TRUE(c.sink.tcpErrors.empty());

  c->ClosePort();
  EXPECT_EQ(c.core().PortType, 0);
  RunFor(io, 150ms);
  EXPECT_EQ(c.sink.tcpClose, 1);
  EXPECT_TRUE(c.sink.tcpErrors.empty());
  EXPECT_EQ(c.rec->closes, 1);
}

TEST_F(TcpLink, ClosePortEndsTheConnectionAndNothingFollows) {
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  Fd peer = listener.Accept();
  ASSERT_TRUE(peer);
  c->ClosePort();
  // The peer sees the end of the stream.
  EXPECT_EQ(ReadN(peer.get(), 1, 1s), "");
  WriteAll(peer.get(), "late");
  RunFor(io, 100ms);
  EXPECT_EQ(c.rec->SocketNotifications(), 1) << "only the connect";
  EXPECT_EQ(c.sink.tcpClose, 0);
  EXPECT_TRUE(c.sink.tcpErrors.empty());
}

TEST_F(TcpLink, AClosedPortGives4WithTCPErrorBeforeTheMethodReturns) {
  std::uint16_t port = 0;
  Fd bound = BindLoopback(SOCK_STREAM, port);  // bound, not listening: the connect is refused
  bool inCall = false;
  bool errorInsideCall = false;
  c.sink.onError = [&](Integer) { errorInsideCall = inCall; };
  inCall = true;
  auto t0 = Clock::now();
  Byte r = c->OpenPortRem("127.0.0.1", static_cast<Integer>(port), 0);
  inCall = false;
  EXPECT_EQ(r, rc::kNotConnected);
  EXPECT_LT(Seconds(Clock::now() - t0), 0.5);
  ASSERT_EQ(c.sink.tcpErrors.size(), 1u);
  EXPECT_TRUE(errorInsideCall);
  EXPECT_EQ(c.sink.tcpErrors[0].first, ECONNREFUSED);
  EXPECT_FALSE(c.sink.tcpErrors[0].second.empty());
  EXPECT_EQ(c.core().PortType, 0);
}

TEST_F(TcpLink, ALocalPortIsUsedAsTheSourcePort) {
  std::uint16_t local = FreePort(SOCK_STREAM);
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), static_cast<Integer>(local)),
            rc::kAccepted);
  Fd peer = listener.Accept();
  ASSERT_TRUE(peer);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::getpeername(peer.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);
  EXPECT_EQ(ntohs(from.sin_port), local);
}

TEST_F(TcpLink, AHostNameIsLookedUpInsideTheConnectWait) {
  bool ranInside = false;
  asio::post(io, [&] { ranInside = true; });
  ASSERT_EQ(c->OpenPortRem("localhost", listener.iport(), 0), rc::kAccepted);
  EXPECT_TRUE(listener.Accept());
  EXPECT_TRUE(ranInside);
}

TEST(TcpPorts, ATerminalOnAPortAbove32767IsReached) {
  // A listener on a port of the upper half, which a signed 16-bit Integer cannot hold.
  Fd fd;
  std::uint16_t port = 0;
  for (std::uint16_t p = 40000; p < 60000 && !fd; p = static_cast<std::uint16_t>(p + 97)) {
    Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(p);
    if (::bind(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(f.get(), 4) == 0) {
      fd = std::move(f);
      port = p;
    }
  }
  ASSERT_TRUE(fd);
  asio::io_context io;
  TRAXIUMctl ctl(io);
  ASSERT_EQ(ctl.OpenPortTCP("127.0.0.1", port), rc::kAccepted);
  EXPECT_TRUE(WaitFd(fd.get(), POLLIN, 1s));
  ctl.ClosePort();
}

TEST_F(TcpLink, TimeoutZeroReturns4WithoutWaiting) {
  ASSERT_EQ(c.SetTcpTimeout(0), rc::kAccepted);
  auto t0 = Clock::now();
  EXPECT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kNotConnected);
  EXPECT_LT(Seconds(Clock::now() - t0), 0.05);
  EXPECT_EQ(c.core().PortType, 0);
  // The connection that the kernel may have completed meanwhile was closed with the wait.
  RunFor(io, 100ms);
  EXPECT_EQ(c.rec->SocketNotifications(), 0);
  if (Fd peer = listener.Accept(100ms)) {
    EXPECT_EQ(ReadN(peer.get(), 1, 500ms), "");
  }
}

TEST(TcpConnectWait, NoAnswerEndsAfterTcpTimeoutTicksWithoutBurningCpu) {
  asio::io_context io;
  SilentListener silent;
  TappedControl c(io);
  ASSERT_EQ(c.SetTcpTimeout(10), rc::kAccepted);

  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  Byte r = c->OpenPortRem("127.0.0.1", silent.listener.iport(), 0);
  double wall = Seconds(Clock::now() - t0);
  double cpu = ProcessCpuSeconds() - cpu0;

  EXPECT_EQ(r, rc::kNotConnected);
  EXPECT_GE(wall, 0.8);
  EXPECT_LE(wall, 1.6);
  EXPECT_LT(cpu, wall / 10) << "the wait must sleep in the loop, not spin";
  EXPECT_EQ(c.core().PortType, 0);
  EXPECT_EQ(c.rec->SocketNotifications(), 0);
  EXPECT_TRUE(c.sink.tcpErrors.empty());

  // The socket was closed with the wait: when the listener takes its queue at last, nothing
  // of it reaches the control.
  std::vector<Fd> accepted;
  while (Fd peer = silent.listener.Accept(50ms)) {
    WriteAll(peer.get(), "late data");
    accepted.push_back(std::move(peer));
  }
  accepted.clear();  // and they all close
  RunFor(io, 300ms);
  EXPECT_EQ(c.rec->SocketNotifications(), 0);
  EXPECT_EQ(c.sink.tcpClose, 0);
  EXPECT_TRUE(c.sink.tcpErrors.empty());
}

TEST(TcpConnectWait, AStoppedLoopEndsTheWaitAtOnce) {
  asio::io_context io;
  SilentListener silent;
  TappedControl c(io);
  io.stop();
  auto t0 = Clock::now();
  EXPECT_EQ(c->OpenPortRem("127.0.0.1", silent.listener.iport(), 0), rc::kNotConnected);
  EXPECT_LT(Seconds(Clock::now() - t0), 0.2);
}

// ----------------------------------------------------------- the waits with the loop running

TEST(TcpConnectWait, InsideAHandlerOfTheRunningLoop) {
  asio::io_context io;
  TcpListener listener;
  SilentListener silent;
  TappedControl c(io);
  std::vector<Byte> results;
  double silentWait = 0;
  asio::post(io, [&] {
    results.push_back(c->OpenPortRem("127.0.0.1", listener.iport(), 0));
    c->ClosePort();
    // A wait that only the timer can end: ticks reach the nested loop.
    c.SetTcpTimeout(3);
    auto t0 = Clock::now();
    results.push_back(c->OpenPortRem("127.0.0.1", silent.listener.iport(), 0));
    silentWait = Seconds(Clock::now() - t0);
    io.stop();
  });
  io.run_for(3s);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], rc::kAccepted);
  EXPECT_EQ(results[1], rc::kNotConnected);
  EXPECT_GE(silentWait, 0.2);
  EXPECT_LE(silentWait, 0.8);
}

TEST(TcpConnectWait, InsideAnEventHandlerOfAnotherControlOnTheSameLoop) {
  asio::io_context io;
  TcpListener forA, forB;
  TappedControl a(io), b(io);
  ASSERT_EQ(b->OpenPortRem("127.0.0.1", forB.iport(), 0), rc::kAccepted);
  Fd peerB = forB.Accept();
  ASSERT_TRUE(peerB);

  int result = -1;
  b.sink.onClose = [&] { result = a->OpenPortRem("127.0.0.1", forA.iport(), 0); };
  peerB.Reset();  // B's terminal goes away; B's handler opens A
  ASSERT_TRUE(RunUntil(io, [&] { return result != -1; }));
  EXPECT_EQ(result, rc::kAccepted);
  EXPECT_EQ(a.core().PortType, 2);

  // A's link works.
  Fd peerA = forA.Accept();
  ASSERT_TRUE(peerA);
  a.core().TransmitFrame(kFrame);
  EXPECT_EQ(ReadN(peerA.get(), kFrame.size()), kFrame);

  // And an error inside B's own connect wait can open A as well.
  a->ClosePort();
  b->ClosePort();
  std::uint16_t refused = 0;
  Fd bound = BindLoopback(SOCK_STREAM, refused);
  result = -1;
  b.sink.onError = [&](Integer) { result = a->OpenPortRem("127.0.0.1", forA.iport(), 0); };
  EXPECT_EQ(b->OpenPortRem("127.0.0.1", static_cast<Integer>(refused), 0), rc::kNotConnected);
  EXPECT_EQ(result, rc::kAccepted);
}

// A peer that answers every byte at once, on a thread of its own.
class EchoPeer {
 public:
  explicit EchoPeer(Fd fd)
      : fd_(std::move(fd)), thread_([this] {
          char buf[4096];
          while (WaitFd(fd_.get(), POLLIN, 2s)) {
            ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) break;
            try {
              WriteAll(fd_.get(), std::string_view(buf, static_cast<std::size_t>(n)));
            } catch (const std::exception&) {
              break;  // the control closed its end
            }
          }
        }) {}
  ~EchoPeer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  Fd fd_;
  std::thread thread_;
};

TEST(TcpPump, ASendInsideARunOnceDoesNotRecurseWithoutBound) {
  asio::io_context io;
  TcpListener listener;
  TappedControl c(io);
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  Fd peer = listener.Accept();
  ASSERT_TRUE(peer);
  EchoPeer echo(std::move(peer));

  // Every piece that comes back is sent again, as a host that sends the next command from
  // the answer event does; each send runs the loop once.
  constexpr int kRounds = 300;
  int rounds = 0, depth = 0, maxDepth = 0;
  c.rec->onData = [&](std::string_view) {
    if (rounds >= kRounds) return;
    ++rounds;
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    c.core().TransmitFrame("x");
    --depth;
  };
  c.core().TransmitFrame("x");
  EXPECT_TRUE(RunUntil(
      io, [&] { return rounds >= kRounds; }, 3s))
      << rounds << " rounds";
  EXPECT_LE(maxDepth, 2);
  c->ClosePort();
}

TEST(TcpReceive, AWaitInsideADeliveryStillReceivesFromTheSameLink) {
  asio::io_context io;
  TcpListener listener;
  TappedControl c(io);
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  Fd peer = listener.Accept();
  ASSERT_TRUE(peer);
  std::string outerAfterNested;
  c.rec->onData = [&](std::string_view bytes) {
    if (bytes != "first") return;
    WriteAll(peer.get(), "second");
    const auto end = Clock::now() + 1s;
    while (c.rec->dataBytes.find("second") == std::string::npos && Clock::now() < end)
      c.core().plat().Pump().WaitOne();
    outerAfterNested = std::string(bytes);  // its buffer was not reused by the nested read
  };
  WriteAll(peer.get(), "first");
  ASSERT_TRUE(RunUntil(io, [&] { return !outerAfterNested.empty(); }));
  EXPECT_EQ(outerAfterNested, "first");
  EXPECT_EQ(c.rec->dataBytes, "firstsecond");
}

// ------------------------------------------------------------------- the platform's socket

class AsioTcp : public ::testing::Test {
 protected:
  asio::io_context io;
  TcpListener listener;
  Recorder rec;
  std::unique_ptr<platform::Platform> p = platform::MakeAsioPlatform(io);
  void SetUp() override { p->SetListener(&rec); }
  Fd Connect() {
    p->Sock().Connect("127.0.0.1", listener.port(), 0, {});
    if (!RunUntil(io, [&] { return rec.connects == 1; })) return Fd();
    return listener.Accept();
  }
};

TEST_F(AsioTcp, ASendNeverBlocksAndAPeerThatDoesNotReadMakesItThrowAtLast) {
  Fd peer = Connect();
  ASSERT_TRUE(peer);
  // Chunks of numbered bytes, so that order and completeness can be checked.
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t accepted = 0;
  bool threw = false;
  double slowest = 0;
  for (int i = 0; i < 1000 && !threw; ++i) {
    std::string chunk(kChunk, '\0');
    for (std::size_t j = 0; j < kChunk; ++j) chunk[j] = static_cast<char>((accepted + j) * 7 % 251);
    auto t0 = Clock::now();
    try {
      p->Sock().Send(chunk);
      accepted += kChunk;
    } catch (const std::exception&) {
      threw = true;
    }
    slowest = std::max(slowest, Seconds(Clock::now() - t0));
  }
  ASSERT_TRUE(threw) << "the waiting bytes have a bound";
  EXPECT_LT(slowest, 0.1);

  // Everything accepted arrives, in order, once the peer reads; nothing of the refused send.
  std::string got;
  got.reserve(accepted);
  const auto end = Clock::now() + 3s;
  char buf[65536];
  while (got.size() < accepted && Clock::now() < end) {
    io.poll();
    ssize_t n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0)
      got.append(buf, static_cast<std::size_t>(n));
    else
      WaitFd(peer.get(), POLLIN, 5ms);
  }
  ASSERT_EQ(got.size(), accepted);
  for (std::size_t j = 0; j < accepted; ++j)
    if (got[j] != static_cast<char>(j * 7 % 251)) FAIL() << "byte " << j << " out of order";
  EXPECT_FALSE(WaitFd(peer.get(), POLLIN, 50ms)) << "nothing beyond what was accepted";
}

TEST_F(AsioTcp, SendWithoutAConnectionThrows) {
  EXPECT_THROW(p->Sock().Send("x"), std::exception);
  Fd peer = Connect();
  ASSERT_TRUE(peer);
  p->Sock().Close();
  EXPECT_THROW(p->Sock().Send("x"), std::exception);
  p->Sock().Close();  // closing a closed socket does nothing
}

TEST_F(AsioTcp, NoNotificationOfAClosedSocketArrives) {
  Fd peer = Connect();
  ASSERT_TRUE(peer);
  WriteAll(peer.get(), "old data");
  peer.Reset();
  // Let the data and the end of the stream reach the kernel, then close from a handler
  // that may run before or after the reactor has completed the read.
  std::this_thread::sleep_for(20ms);
  asio::post(io, [&] { p->Sock().Close(); });
  RunFor(io, 150ms);
  EXPECT_EQ(rec.SocketNotifications(), 1) << "only the connect";

  // A new connection on the same socket delivers only its own data.
  TcpListener second;
  p->Sock().Connect("127.0.0.1", second.port(), 0, {});
  ASSERT_TRUE(RunUntil(io, [&] { return rec.connects == 2; }));
  Fd peer2 = second.Accept();
  ASSERT_TRUE(peer2);
  WriteAll(peer2.get(), "new");
  ASSERT_TRUE(RunUntil(io, [&] { return !rec.dataBytes.empty(); }));
  EXPECT_EQ(rec.dataBytes, "new");
}

TEST_F(AsioTcp, AReadThatHadCompletedBeforeTheCloseIsNotDelivered) {
  Fd peer = Connect();
  ASSERT_TRUE(peer);
  // More than one read takes: the read armed again inside the first delivery finds the rest
  // at once, and its completion waits in the queue while the first delivery closes.
  rec.onData = [&](std::string_view) { p->Sock().Close(); };
  WriteAll(peer.get(), std::string(3 * 4096, 'r'));
  std::this_thread::sleep_for(10ms);
  RunFor(io, 100ms);
  ASSERT_EQ(rec.data.size(), 1u);
  EXPECT_LT(rec.data[0].size(), 3 * 4096u);
  EXPECT_EQ(rec.SocketNotifications(), 2) << "the connect and the first piece";
}

TEST_F(AsioTcp, APeerThatResetsGivesAnError) {
  Fd peer = Connect();
  ASSERT_TRUE(peer);
  linger l{1, 0};  // close with RST
  ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  peer.Reset();
  ASSERT_TRUE(RunUntil(io, [&] { return rec.errors.size() + rec.closes > 0; }));
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].first, ECONNRESET);
  EXPECT_EQ(rec.closes, 0);
}

// ---------------------------------------------------------------------------------- UDP

class UdpLink : public ::testing::Test {
 protected:
  asio::io_context io;
  TappedControl c{io};
  std::uint16_t peerPort = 0;
  Fd peer = BindLoopback(SOCK_DGRAM, peerPort);

  // The next datagram at the peer, with its source port.
  std::string Receive(std::uint16_t* from = nullptr) {
    if (!WaitFd(peer.get(), POLLIN, 1s)) return "<none>";
    char buf[70000];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(peer.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (from) *from = ntohs(src.sin_port);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  void SendTo(std::uint16_t port, std::string_view d) {
    sockaddr_in to = Loopback(port);
    ::sendto(peer.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
};

TEST_F(UdpLink, OneDatagramPerFrameAndEveryDatagramWhole) {
  std::uint16_t local = FreePort(SOCK_DGRAM);
  ASSERT_EQ(
      c->OpenPortUDP("127.0.0.1", static_cast<Integer>(peerPort), static_cast<Integer>(local)),
      rc::kAccepted);
  EXPECT_EQ(c.core().PortType, 3);

  std::string f1 = link::BuildFrame(0x61, 1, std::vector<Byte>{0x02}, 0, true);
  std::string f2 = link::BuildFrame(0xBD, 2, std::vector<Byte>{0x41, 0x42, 0x43}, 1, true);
  c.core().TransmitFrame(f1);
  c.core().TransmitFrame(f2);
  std::uint16_t from = 0;
  EXPECT_EQ(Receive(&from), link::FrameToDatagram(f1));
  EXPECT_EQ(from, local);
  EXPECT_EQ(Receive(), link::FrameToDatagram(f2));

  std::vector<std::string> sent = {std::string(1, '\x01'), std::string(1400, '\xA5'),
                                   std::string("\x61\x00\x00\x61", 4), std::string(9000, 'z')};
  for (const auto& d : sent) SendTo(local, d);
  ASSERT_TRUE(RunUntil(io, [&] { return c.rec->data.size() >= sent.size(); }));
  EXPECT_EQ(c.rec->data, sent);

  c->ClosePort();
  EXPECT_EQ(c.core().PortType, 0);
  SendTo(local, "after close");
  RunFor(io, 100ms);
  EXPECT_EQ(c.rec->data.size(), sent.size());
}

TEST_F(UdpLink, ALocalPortInUseGives255) {
  std::uint16_t taken = 0;
  Fd holder = BindLoopback(SOCK_DGRAM, taken);
  // The control binds the port on every address; the holder has it on 127.0.0.1.
  EXPECT_EQ(
      c->OpenPortUDP("127.0.0.1", static_cast<Integer>(peerPort), static_cast<Integer>(taken)),
      rc::kRunTimeError);
  EXPECT_EQ(c.core().PortType, 0);
}

// A socket on another loopback address of this machine, as a stranger on the network.
Fd StrangerSocket() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

TEST(UdpSenders, OnlyTheTerminalsAddressSpeaksForItUnlessAnySenderIsAllowed) {
  for (bool anySender : {false, true}) {
    SCOPED_TRACE(anySender);
    asio::io_context io;
    ControlOptions options;
    options.udpAnySender = anySender;
    TappedControl c(io, options);
    // The frame trace hears of every datagram the filter drops, with its sender.
    std::vector<std::string> dropped;
    c->SetFrameObserver([&](const FrameTrace& t) {
      if (t.kind == FrameTrace::Kind::kDropped && t.reason == FrameTrace::Reason::kStranger)
        dropped.push_back(std::string(t.bytes) + " from " + std::string(t.from));
    });
    std::uint16_t peerPort = 0, otherPort = 0;
    Fd peer = BindLoopback(SOCK_DGRAM, peerPort);
    Fd samePeerOtherPort = BindLoopback(SOCK_DGRAM, otherPort);
    Fd stranger = StrangerSocket();
    ASSERT_TRUE(stranger);
    sockaddr_in strangerAddress{};
    socklen_t strangerLength = sizeof strangerAddress;
    ::getsockname(stranger.get(), reinterpret_cast<sockaddr*>(&strangerAddress), &strangerLength);
    const std::string strangerText = "127.0.0.2:" + std::to_string(ntohs(strangerAddress.sin_port));
    std::uint16_t local = FreePort(SOCK_DGRAM);
    ASSERT_EQ(
        c->OpenPortUDP("127.0.0.1", static_cast<Integer>(peerPort), static_cast<Integer>(local)),
        rc::kAccepted);
    sockaddr_in to = Loopback(local);
    auto send = [&](const Fd& from, std::string_view d) {
      ::sendto(from.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    send(stranger, "forged key report");
    send(peer, "from the terminal");
    send(samePeerOtherPort, "from another port of the terminal");
    send(stranger, "forged identification request");
    send(peer, "end");
    ASSERT_TRUE(RunUntil(io, [&] { return !c.rec->data.empty() && c.rec->data.back() == "end"; }));
    std::vector<std::string> expected = {"from the terminal", "from another port of the terminal",
                                         "end"};
    if (anySender)
      expected = {"forged key report", "from the terminal", "from another port of the terminal",
                  "forged identification request", "end"};
    EXPECT_EQ(c.rec->data, expected);
    EXPECT_TRUE(c.rec->errors.empty());
    if (anySender)
      EXPECT_TRUE(dropped.empty());
    else
      EXPECT_EQ(dropped,
                (std::vector<std::string>{"forged key report from " + strangerText,
                                          "forged identification request from " + strangerText}));
  }
}

TEST(UdpLookup, AHostNameIsLookedUpInsideTheWaitWithTheLoopRunning) {
  asio::io_context io;
  TappedControl c(io);
  std::uint16_t peerPort = 0;
  Fd peer = BindLoopback(SOCK_DGRAM, peerPort);
  std::uint16_t local = FreePort(SOCK_DGRAM);
  bool ranInside = false;
  asio::post(io, [&] { ranInside = true; });
  ASSERT_EQ(
      c->OpenPortUDP("localhost", static_cast<Integer>(peerPort), static_cast<Integer>(local)),
      rc::kAccepted);
  EXPECT_TRUE(ranInside);  // the loop ran while the name was looked up
  EXPECT_EQ(c.core().PortType, 3);
  c.core().TransmitFrame(link::BuildFrame(0x00, 0, {}, 0, true));
  ASSERT_TRUE(WaitFd(peer.get(), POLLIN, 1s));
  EXPECT_TRUE(c.sink.tcpErrors.empty());
}

TEST(UdpDefaults, SendsTo5500AndListensOn5501) {
  asio::io_context io;
  Fd peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(5500);
  if (::bind(peer.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    GTEST_SKIP() << "UDP port 5500 is taken on this machine";
  TappedControl c(io);
  if (c->OpenPortUDP("127.0.0.1") != rc::kAccepted)
    GTEST_SKIP() << "UDP port 5501 is taken on this machine";

  std::string f = link::BuildFrame(0x01, 0, {}, 0, true);
  c.core().TransmitFrame(f);
  ASSERT_TRUE(WaitFd(peer.get(), POLLIN, 1s));
  char buf[2048];
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = ::recvfrom(peer.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), link::FrameToDatagram(f));
  EXPECT_EQ(ntohs(src.sin_port), 5501);

  sockaddr_in to = Loopback(5501);
  ::sendto(peer.get(), "\x01\x00\x00\x01", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(RunUntil(io, [&] { return c.rec->data.size() == 1; }));
  EXPECT_EQ(c.rec->data[0], std::string("\x01\x00\x00\x01", 4));
}

// A lookup that fails reports the numbers that the reference explains for TCPError, the same
// as the Windows resolver's, not the resolver's own 1 to 4; a system error keeps its number.
TEST(AsioLookup, AFailedLookupCarriesTheNumbersOfTheReference) {
  const std::pair<std::error_code, int> cases[] = {
      {asio::error::host_not_found, platform::kLookupHostNotFound},
      {asio::error::host_not_found_try_again, platform::kLookupTryAgain},
      {asio::error::no_recovery, platform::kLookupFailed},
      {asio::error::no_data, platform::kLookupNoAddress},
      {asio::error::service_not_found, platform::kLookupHostNotFound},
      {std::make_error_code(std::errc::too_many_files_open), EMFILE},
  };
  for (const auto& [code, number] : cases) {
    SCOPED_TRACE(code.message());
    EXPECT_EQ(platform::LookupErrorNumber(code), number);
  }
  EXPECT_EQ(platform::kLookupHostNotFound, 11001);
}

}  // namespace
}  // namespace trax::asio_test
