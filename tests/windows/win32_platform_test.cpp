// The Windows platform under Wine, on the thread's message loop: TCP and UDP on 127.0.0.1,
// the connect wait, the serial port through a Wine COM port on a pseudo-terminal, the shared
// tick, the bounded loop turn, waits from inside handlers, many controls on one thread, and a
// platform destroyed from inside its own notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "platform/code_page.h"
#include "platform/win32_keepalive.h"
#include "tests/windows/win32_support.h"

namespace trax::win32_test {
namespace {

const Winsock kWinsock;
constexpr int kConnectionRefused = WSAECONNREFUSED;
// The terminal answers a hot reset with the same frame.
const std::string kHotReset = link::BuildFrame(0x01, 0, {}, 0, false);
const std::string kFrame = link::BuildFrame(0x61, 1, std::vector<Byte>{0x02}, 0, false);

// ---------------------------------------------------------------------------------- TCP

class TcpLink : public ::testing::Test {
 protected:
  TcpListener listener;
  TappedControl c;
};

TEST_F(TcpLink, ConnectExchangeAndThePeerClosing) {
  auto t0 = Clock::now();
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  EXPECT_LT(Seconds(Clock::now() - t0), 0.5);
  EXPECT_EQ(c.core().PortType, 2);
  Sock peer = listener.Accept();
  ASSERT_TRUE(peer);

  c.core().TransmitFrame(kFrame);
  EXPECT_EQ(ReadN(peer.get(), kFrame.size()), kFrame);

  // A frame and then bytes that no frame holds: the platform hands on every byte.
  std::string answer = kHotReset + std::string("\x00\xFF\r\n", 4);
  SendAll(peer.get(), answer);
  ASSERT_TRUE(RunUntil([&] { return c.rec->dataBytes.size() >= answer.size(); }));
  EXPECT_EQ(c.rec->dataBytes, answer);

  // Bytes sent just before the close still arrive, and before TCPClose.
  SendAll(peer.get(), "last");
  peer.Reset();
  ASSERT_TRUE(RunUntil([&] { return c.sink.tcpClose == 1; }));
  EXPECT_EQ(c.rec->dataBytes, answer + "last");
  EXPECT_EQ(c.core().PortType, 2) << "the host closes the port";
  EXPECT_TRUE(c.sink.tcpErrors.empty());

  c->ClosePort();
  EXPECT_EQ(c.core().PortType, 0);
  RunFor(150ms);
  EXPECT_EQ(c.sink.tcpClose, 1);
  EXPECT_TRUE(c.sink.tcpErrors.empty());
}

TEST_F(TcpLink, ClosePortEndsTheConnectionAndNothingFollows) {
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  Sock peer = listener.Accept();
  ASSERT_TRUE(peer);
  SendAll(peer.get(), "queued before the close");
  c->ClosePort();
  EXPECT_TRUE(SeesEnd(peer.get()));
  RunFor(150ms);
  EXPECT_EQ(c.rec->SocketNotifications(), 1) << "only the connect";
  EXPECT_EQ(c.sink.tcpClose, 0);
  EXPECT_TRUE(c.sink.tcpErrors.empty());
}

TEST_F(TcpLink, AClosedPortGives4WithTCPErrorBeforeTheMethodReturns) {
  std::uint16_t port = 0;
  Sock bound = BindLoopback(SOCK_STREAM, port);  // bound, not listening: refused
  bool inCall = false, errorInsideCall = false;
  c.sink.onError = [&](Integer) { errorInsideCall = inCall; };
  inCall = true;
  auto t0 = Clock::now();
  Byte r = c->OpenPortRem("127.0.0.1", static_cast<Integer>(port), 0);
  inCall = false;
  EXPECT_EQ(r, rc::kNotConnected);
  EXPECT_LT(Seconds(Clock::now() - t0), 0.5);
  ASSERT_EQ(c.sink.tcpErrors.size(), 1u);
  EXPECT_TRUE(errorInsideCall);
  EXPECT_EQ(c.sink.tcpErrors[0].first, kConnectionRefused);
  EXPECT_FALSE(c.sink.tcpErrors[0].second.empty());
  EXPECT_EQ(c.core().PortType, 0);
}

TEST_F(TcpLink, ALocalPortIsUsedAsTheSourcePort) {
  std::uint16_t local = FreePort(SOCK_STREAM);
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), static_cast<Integer>(local)),
            rc::kAccepted);
  Sock peer = listener.Accept();
  ASSERT_TRUE(peer);
  sockaddr_in from{};
  int len = sizeof from;
  ASSERT_EQ(getpeername(peer.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);
  EXPECT_EQ(ntohs(from.sin_port), local);
}

// The keepalive settings on a connected socket: Winsock takes SO_KEEPALIVE and the idle time
// and interval of SIO_KEEPALIVE_VALS; disabled settings leave the socket alone.
TEST(TcpKeepAlive, SetOnAConnectedSocketAndTheLinkWorksWithThem) {
  TcpListener listener;
  Sock client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_TRUE(client);
  sockaddr_in to = Loopback(listener.port());
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Sock accepted = listener.Accept();
  ASSERT_TRUE(accepted);
  auto keepAlive = [&] {
    BOOL on = FALSE;
    int n = sizeof on;
    getsockopt(client.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &n);
    return on != FALSE;
  };
  EXPECT_TRUE(platform::SetTcpKeepAlive(client.get(), TcpKeepAlive{false, 0, 0, 0}));
  EXPECT_FALSE(keepAlive());
  EXPECT_TRUE(platform::SetTcpKeepAlive(client.get(), TcpKeepAlive{true, 7, 3, 4}));
  EXPECT_TRUE(keepAlive());

  // The control's own connection with the host's settings carries frames as before.
  ControlOptions options;
  options.tcpKeepAlive = TcpKeepAlive{true, 1, 1, 1};
  TappedControl c{options};
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  Sock peer = listener.Accept();
  ASSERT_TRUE(peer);
  c.core().TransmitFrame(kFrame);
  EXPECT_EQ(ReadN(peer.get(), kFrame.size()), kFrame);
  c->ClosePort();
}

TEST_F(TcpLink, AHostNameIsLookedUpWithoutBlockingTheThread) {
  // The lookup runs on a thread of its own: the ticks go on meanwhile, and the connect wait
  // ends when the connection is made.
  ASSERT_EQ(c->OpenPortRem("localhost", listener.iport(), 0), rc::kAccepted);
  EXPECT_TRUE(listener.Accept());
}

TEST_F(TcpLink, CloseCancelsALookupInFlight) {
  platform::Socket& sock = c.core().plat().Sock();
  sock.Connect("localhost", listener.port(), 0, {});
  sock.Close();
  RunFor(500ms);
  EXPECT_EQ(c.rec->SocketNotifications(), 0);
  EXPECT_FALSE(listener.Accept(100ms));
}

TEST_F(TcpLink, TimeoutZeroReturns4WithoutWaiting) {
  ASSERT_EQ(c.SetConfig("PAR_TCP_TOUT", 0), rc::kAccepted);
  auto t0 = Clock::now();
  EXPECT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kNotConnected);
  EXPECT_LT(Seconds(Clock::now() - t0), 0.05);
  EXPECT_EQ(c.core().PortType, 0);
  RunFor(100ms);
  EXPECT_EQ(c.rec->SocketNotifications(), 0);
}

TEST_F(TcpLink, ALargeSendToAPeerThatDoesNotReadIsQueuedInOrder) {
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  Sock peer = listener.Accept();
  ASSERT_TRUE(peer);
  std::string big;
  for (int i = 0; big.size() < 600000; ++i) big += std::to_string(i) + ",";
  platform::Socket& sock = c.core().plat().Sock();
  auto t0 = Clock::now();
  sock.Send(big);
  sock.Send("end");
  EXPECT_LT(Seconds(Clock::now() - t0), 0.5) << "a send never waits for the peer";
  std::string got;
  ASSERT_TRUE(RunUntil(
      [&] {
        while (Ready(peer.get(), 0ms)) {
          char buf[65536];
          int n = recv(peer.get(), buf, sizeof buf, 0);
          if (n <= 0) return true;
          got.append(buf, static_cast<std::size_t>(n));
        }
        return got.size() >= big.size() + 3;
      },
      5s));
  EXPECT_EQ(got, big + "end");
}

// The connect wait blocks in the message loop: a connection that is never answered ends after
// the ticks of the time-out, with the thread asleep meanwhile.
TEST(TcpConnectWait, NoAnswerEndsAfterTheTimeoutWithoutBurningCpu) {
  // A listener that never answers: its queue (backlog 0) is full with a connection that it
  // never accepts, so the system drops every further connection request.
  TcpListener silent(0);
  Sock filler(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(silent.port());
  connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  TappedControl c;
  ASSERT_EQ(c.SetConfig("PAR_TCP_TOUT", 15), rc::kAccepted);
  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  EXPECT_EQ(c->OpenPortRem("127.0.0.1", silent.iport(), 0), rc::kNotConnected);
  double wall = Seconds(Clock::now() - t0);
  double cpu = ProcessCpuSeconds() - cpu0;
  EXPECT_GT(wall, 1.3);
  EXPECT_LT(wall, 2.5);
  EXPECT_LT(cpu, wall / 10) << "the wait must block, not spin";
  EXPECT_TRUE(c.sink.tcpErrors.empty());
  EXPECT_EQ(c.core().PortType, 0);
}

// ---------------------------------------------------------------------------------- UDP

class UdpLink : public ::testing::Test {
 protected:
  std::uint16_t terminalPort = 0;
  Sock terminal = BindLoopback(SOCK_DGRAM, terminalPort);
  std::uint16_t localPort = FreePort(SOCK_DGRAM);
  TappedControl c;

  std::optional<std::string> Receive(Clock::duration limit = 1s) {
    if (!Ready(terminal.get(), limit)) return std::nullopt;
    char buf[2048];
    int n = recv(terminal.get(), buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional(std::string(buf, static_cast<std::size_t>(n)));
  }
  void SendFrom(SOCKET s, std::string_view datagram) {
    sockaddr_in to = Loopback(localPort);
    sendto(s, datagram.data(), static_cast<int>(datagram.size()), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
};

TEST_F(UdpLink, DatagramsBothWaysWhole) {
  ASSERT_EQ(c->OpenPortUDP("127.0.0.1", static_cast<Integer>(terminalPort),
                           static_cast<Integer>(localPort)),
            rc::kAccepted);
  c.core().TransmitFrame(kFrame);
  EXPECT_EQ(Receive(), link::FrameToDatagram(kFrame));

  SendFrom(terminal.get(), std::string("\x01\x00\x00\x21", 4));
  SendFrom(terminal.get(), std::string(1500, 'x'));
  ASSERT_TRUE(RunUntil([&] { return c.rec->data.size() == 2; }));
  EXPECT_EQ(c.rec->data[0], std::string("\x01\x00\x00\x21", 4)) << "one datagram, one notice";
  EXPECT_EQ(c.rec->data[1].size(), 1500u);
  EXPECT_TRUE(c.rec->errors.empty());
}

TEST_F(UdpLink, TheTerminalsHostIsHeardFromAnyPort) {
  ASSERT_EQ(c->OpenPortUDP("127.0.0.1", static_cast<Integer>(terminalPort),
                           static_cast<Integer>(localPort)),
            rc::kAccepted);
  std::uint16_t otherPort = 0;
  Sock other = BindLoopback(SOCK_DGRAM, otherPort);
  SendFrom(other.get(), "from another port");
  ASSERT_TRUE(RunUntil([&] { return c.rec->data.size() == 1; }));
  EXPECT_EQ(c.rec->data[0], "from another port");
}

TEST_F(UdpLink, ALocalPortInUseGives255) {
  std::uint16_t busy = 0;
  Sock holder = BindLoopback(SOCK_DGRAM, busy);
  EXPECT_EQ(
      c->OpenPortUDP("127.0.0.1", static_cast<Integer>(terminalPort), static_cast<Integer>(busy)),
      rc::kRunTimeError);
  EXPECT_EQ(c.core().PortType, 0);
}

TEST_F(UdpLink, AHostNameIsLookedUpThenBound) {
  platform::Socket& sock = c.core().plat().Sock();
  EXPECT_FALSE(sock.Bind("localhost", terminalPort, localPort, false)) << "a lookup first";
  ASSERT_TRUE(RunUntil([&] { return c.rec->connects == 1; })) << "looked up and bound";
  sock.Send("hello");
  EXPECT_EQ(Receive(), "hello");
  SendFrom(terminal.get(), "answer");
  ASSERT_TRUE(RunUntil([&] { return c.rec->data.size() == 1; }));
  EXPECT_EQ(c.rec->data[0], "answer");
}

TEST_F(UdpLink, ClosePortStopsTheDatagrams) {
  ASSERT_EQ(c->OpenPortUDP("127.0.0.1", static_cast<Integer>(terminalPort),
                           static_cast<Integer>(localPort)),
            rc::kAccepted);
  SendFrom(terminal.get(), "before");
  c->ClosePort();
  SendFrom(terminal.get(), "after");
  RunFor(150ms);
  EXPECT_EQ(c.rec->SocketNotifications(), 0) << "nothing of a closed socket";
}

// ------------------------------------------------------------------------------ serial

// The serial tests play the terminal through pty_bridge (test-windows.sh starts it): a
// connection to it makes a pseudo-terminal and links the prefix's COM port to it.
struct ComBridge {
  int port = 0;
  Sock line;
  ComBridge() {
    const char* com = std::getenv("TRAX_TEST_COM_PORT");
    const char* bridge = std::getenv("TRAX_TEST_COM_BRIDGE");
    if (!com || !bridge) return;
    line = Sock(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(static_cast<std::uint16_t>(std::atoi(bridge)));
    if (connect(line.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ReadN(line.get(), 1, 2s) != "R") {
      line.Reset();
      return;
    }
    port = std::atoi(com);
  }
};

class SerialLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bridge.port == 0) GTEST_SKIP() << "no Wine COM port on a pseudo-terminal (test-windows.sh)";
  }
  ComBridge bridge;
  TappedControl c;
};

TEST_F(SerialLink, BytesBothWaysThroughTheComPort) {
  Byte portNo = static_cast<Byte>(bridge.port);
  String settings = "19200,n,8,1";
  ASSERT_EQ(c->OpenPortCom(portNo, settings), rc::kAccepted);
  EXPECT_EQ(c.core().PortType, 1);
  ASSERT_EQ(c->SetUpORVANT2(), rc::kAccepted);
  EXPECT_EQ(ReadN(bridge.line.get(), kHotReset.size(), 2s), kHotReset);
  SendAll(bridge.line.get(), kHotReset);
  ASSERT_TRUE(RunUntil([&] { return c.sink.hotResets == 1; }));

  // Every byte value passes unchanged, in order.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  c.rec->serialBytes.clear();
  SendAll(bridge.line.get(), all);
  ASSERT_TRUE(RunUntil([&] { return c.rec->serialBytes.size() >= all.size(); }));
  EXPECT_EQ(c.rec->serialBytes, all);
  c.core().plat().Serial().Write(all);
  EXPECT_EQ(ReadN(bridge.line.get(), all.size(), 2s), all);
}

TEST_F(SerialLink, EveryLineSettingOpens) {
  // Windows has 1.5 stop bits (with five data bits, as a line has them).
  for (const char* text :
       {"9600,e,7,1", "19200,o,8,2", "4800,m,8,1", "2400,s,7,2", "115200,n,5,1.5", "1200,N,6,1"}) {
    SCOPED_TRACE(text);
    Byte portNo = static_cast<Byte>(bridge.port);
    String settings = text;
    EXPECT_EQ(c->OpenPortCom(portNo, settings), rc::kAccepted);
    c->ClosePort();
  }
}

TEST_F(SerialLink, APortThatDoesNotExistGives255) {
  Byte portNo = 250;
  String settings = "19200,n,8,1";
  EXPECT_EQ(c->OpenPortCom(portNo, settings), rc::kRunTimeError);
  EXPECT_EQ(c.core().PortType, 0);
}

TEST_F(SerialLink, TheLineGoingAwayIsALineErrorAndNoSpin) {
  Byte portNo = static_cast<Byte>(bridge.port);
  String settings = "19200,n,8,1";
  ASSERT_EQ(c->OpenPortCom(portNo, settings), rc::kAccepted);
  bridge.line.Reset();  // the bridge closes the master
  ASSERT_TRUE(RunUntil([&] { return c.rec->lineErrors >= 1; }));
  double cpu0 = ProcessCpuSeconds();
  RunFor(1s);
  EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.2);
  EXPECT_LE(c.rec->lineErrors, 2);
  c->ClosePort();
}

// A loop that stalls while the line brings bytes in many pieces: the thread's queue holds
// one notification of the line, not one a piece (a thread's queue takes 10,000 messages on
// Windows, and then posts fail), and every byte arrives in order once the loop runs again,
// also beyond what the port's thread holds for it meanwhile.
TEST_F(SerialLink, AStalledLoopHoldsOneNotificationAndLosesNoByte) {
  Byte portNo = static_cast<Byte>(bridge.port);
  String settings = "19200,n,8,1";
  ASSERT_EQ(c->OpenPortCom(portNo, settings), rc::kAccepted);
  std::string sent;
  for (int i = 0; i < 40; ++i) {
    const std::string piece(100, static_cast<char>('a' + i % 26));
    SendAll(bridge.line.get(), piece);
    sent += piece;
    Sleep(10);  // the port's thread reads each piece on its own
  }
  std::string bulk(128 * 1024, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 % 251);
  SendAll(bridge.line.get(), bulk);
  sent += bulk;
  Sleep(500);

  // Everything the thread's queue holds, taken out and then dispatched in its order.
  std::vector<MSG> queued;
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) queued.push_back(m);
  std::size_t posted = 0;
  for (const MSG& q : queued) posted += q.message >= WM_APP ? 1 : 0;
  EXPECT_LE(posted, 2u);
  for (MSG& q : queued) {
    TranslateMessage(&q);
    DispatchMessageW(&q);
  }
  ASSERT_TRUE(RunUntil([&] { return c.rec->serialBytes.size() >= sent.size(); }, 10s))
      << c.rec->serialBytes.size() << " of " << sent.size();
  EXPECT_TRUE(c.rec->serialBytes == sent);
  EXPECT_EQ(c.rec->lineErrors, 0);
  c->ClosePort();
}

// -------------------------------------------------------------------- tick and the loop

// A platform of this thread with its timer on, heard by a recorder.
struct TickingPlatform {
  Recorder rec;
  std::unique_ptr<platform::Platform> p = platform::MakeWin32Platform();
  TickingPlatform() {
    p->SetListener(&rec);
    p->Tmr().Start();
  }
};

TEST(Tick, EveryPlatformOfTheThreadTicksEvery100Ms) {
  TickingPlatform a, b;
  auto t0 = Clock::now();
  RunFor(1s);
  double s = Seconds(Clock::now() - t0);
  for (Recorder* r : {&a.rec, &b.rec}) {
    EXPECT_GE(r->ticks, static_cast<int>(s * 10) - 3);
    EXPECT_LE(r->ticks, static_cast<int>(s * 10) + 1);
  }
  // The ticks of the thread are aligned: both tick in the same turn.
  EXPECT_LE(std::abs(a.rec.ticks - b.rec.ticks), 1);
}

TEST(Tick, AnIdleControlLetsTheTimerRest) {
  TappedControl c;
  RunFor(300ms);
  EXPECT_EQ(c.rec->ticks, 0) << "nothing to count";
  TcpListener listener;
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  int ticks = c.rec->ticks;
  RunFor(300ms);
  EXPECT_GE(c.rec->ticks - ticks, 2) << "a link open: the ticks come";
}

// Under a stream of notifications that never lets the queue run dry, the ticks still come
// every 100 ms (a window timer's message alone would wait for a quiet queue).
TEST(Tick, TicksKeepComingUnderAFloodOfDatagrams) {
  std::uint16_t localPort = FreePort(SOCK_DGRAM);
  std::uint16_t floodPort = 0;
  Sock flood = BindLoopback(SOCK_DGRAM, floodPort);
  TappedControl c;
  ASSERT_EQ(
      c->OpenPortUDP("127.0.0.1", static_cast<Integer>(floodPort), static_cast<Integer>(localPort)),
      rc::kAccepted);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    sockaddr_in to = Loopback(localPort);
    while (!stop) sendto(flood.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  ASSERT_TRUE(RunUntil([&] { return c.rec->data.size() > 100; }));
  int ticks0 = c.rec->ticks;
  auto t0 = Clock::now();
  RunFor(1s);
  double s = Seconds(Clock::now() - t0);
  int ticks = c.rec->ticks - ticks0;
  stop = true;
  sender.join();
  EXPECT_GE(ticks, static_cast<int>(s * 10) - 3) << c.rec->data.size() << " datagrams";
}

TEST(Tick, AStoppedTimerTicksNoMore) {
  TickingPlatform a, b;
  ASSERT_TRUE(RunUntil([&] { return a.rec.ticks > 0; }));
  a.p->Tmr().Stop();
  int ticks = a.rec.ticks, others = b.rec.ticks;
  RunFor(300ms);
  EXPECT_EQ(a.rec.ticks, ticks);
  EXPECT_GT(b.rec.ticks, others) << "the others go on";
}

// A window of the host's own: WM_APP counts, WM_APP + 1 lets the control's loop run once from
// inside the message.
struct HostWindow {
  static inline int ran = 0;
  static inline int ranInsideNestedTurn = -1;
  static inline platform::MessagePump* pump = nullptr;
  HWND hwnd;
  // A window procedure keeps the system's calling convention (stdcall on 32-bit Windows),
  // which a lambda's function pointer does not have.
  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_APP) ++ran;
    if (m == WM_APP + 1) {
      int before = ran;
      pump->RunOnce();
      ranInsideNestedTurn = ran - before;
    }
    return DefWindowProcW(h, m, w, l);
  }
  HostWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TraxTestHostWindow";
    RegisterClassW(&wc);
    hwnd = CreateWindowW(L"TraxTestHostWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         wc.hInstance, nullptr);
    ran = 0;
    ranInsideNestedTurn = -1;
  }
  ~HostWindow() { DestroyWindow(hwnd); }
  void Post(UINT m, int times = 1) {
    for (int i = 0; i < times; ++i) PostMessageW(hwnd, m, 0, 0);
  }
};

TEST(Loop, RunOnceDispatchesWhatIsPendingAtMost16) {
  TappedControl c;
  HostWindow host;
  host.pump = &c.core().plat().Pump();
  host.Post(WM_APP, 40);
  host.pump->RunOnce();
  EXPECT_EQ(host.ran, 16);
  host.pump->RunOnce();
  host.pump->RunOnce();
  EXPECT_EQ(host.ran, 40);
  host.pump->RunOnce();  // nothing pending: returns at once
  EXPECT_EQ(host.ran, 40);
}

TEST(Loop, ATurnInsideATurnReturnsAtOnce) {
  TappedControl c;
  HostWindow host;
  host.pump = &c.core().plat().Pump();
  host.Post(WM_APP + 1);
  host.Post(WM_APP, 5);
  host.pump->RunOnce();
  EXPECT_EQ(host.ranInsideNestedTurn, 0) << "the outer turn goes on with what is pending";
  EXPECT_EQ(host.ran, 5);
}

TEST(Loop, WaitOneEndsAtWmQuitAndLeavesItForTheHost) {
  TappedControl c;
  PostQuitMessage(3);
  EXPECT_FALSE(c.core().plat().Pump().WaitOne());
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(m.wParam, 3u);
}

TEST(Loop, PostedFunctionsRunFromTheLoopInOrderAlsoAfterThePlatformIsGone) {
  std::vector<int> ran;
  {
    TappedControl c;
    platform::MessagePump& pump = c.core().plat().Pump();
    pump.Post([&] {
      ran.push_back(1);
      // Posted while the posted ones run: a turn of its own.
      TappedControl again;
      again.core().plat().Pump().Post([&] { ran.push_back(3); });
    });
    pump.Post([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty()) << "never inside the call";
  }
  // The last platform of the thread is gone: the window waits for what was posted.
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Loop, APostedFunctionRunsWhenTheQueueIsFull) {
  TappedControl c;
  HostWindow host;
  // Fill the thread's queue (Windows and Wine take 10 000 posted messages).
  int posted = 0;
  while (posted < 20000 && PostMessageW(host.hwnd, WM_APP, 0, 0)) ++posted;
  bool ran = false;
  c.core().plat().Pump().Post([&] { ran = true; });
  EXPECT_TRUE(RunUntil([&] { return ran; }, 10s));
}

// ------------------------------------------------------ waits inside handlers, many controls

TEST(Reentry, AConnectWaitFromInsideAnEventHandler) {
  TcpListener listener;
  TappedControl a, b;
  ASSERT_EQ(a->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  Sock peerA = listener.Accept();
  ASSERT_TRUE(peerA);
  // A's answer event opens B's link: B's connect wait runs inside A's data notification.
  std::optional<Byte> opened;
  a.sink.onHotReset = [&] { opened = b->OpenPortRem("127.0.0.1", listener.iport(), 0); };
  ASSERT_EQ(a->SetUpORVANT2(), rc::kAccepted);
  EXPECT_EQ(ReadN(peerA.get(), kHotReset.size()), kHotReset);
  SendAll(peerA.get(), kHotReset);
  ASSERT_TRUE(RunUntil([&] { return opened.has_value(); }));
  EXPECT_EQ(*opened, rc::kAccepted);
  Sock peerB = listener.Accept();
  ASSERT_TRUE(peerB);
  // And B works from there on.
  ASSERT_EQ(b->SetUpORVANT2(), rc::kAccepted);
  EXPECT_EQ(ReadN(peerB.get(), kHotReset.size()), kHotReset);
  SendAll(peerB.get(), kHotReset);
  ASSERT_TRUE(RunUntil([&] { return b.sink.hotResets == 1; }));
}

TEST(ManyControls, FiftyOnOneThread) {
  constexpr int kControls = 50;
  TcpListener listener(kControls + 8);
  std::vector<std::unique_ptr<TappedControl>> controls;
  std::vector<Sock> peers;
  for (int i = 0; i < kControls; ++i) {
    controls.push_back(std::make_unique<TappedControl>());
    ASSERT_EQ((*controls.back())->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
    peers.push_back(listener.Accept());
    ASSERT_TRUE(peers.back());
  }
  for (auto& c : controls) ASSERT_EQ((*c)->SetUpORVANT2(), rc::kAccepted);
  for (auto& p : peers) {
    EXPECT_EQ(ReadN(p.get(), kHotReset.size()), kHotReset);
    SendAll(p.get(), kHotReset);
  }
  ASSERT_TRUE(RunUntil([&] {
    for (auto& c : controls)
      if (c->sink.hotResets != 1) return false;
    return true;
  }));
  // One unanswered command each: every control's own ticks time it out.
  for (auto& c : controls) ASSERT_EQ((*c)->TestNodeLink(), rc::kAccepted);
  ASSERT_TRUE(RunUntil(
      [&] {
        for (auto& c : controls)
          if (c->sink.timeouts != 1) return false;
        return true;
      },
      6s));
}

// ---------------------------------------------------- a platform destroyed while it notifies

TEST(Destruction, APlatformDestroyedInsideItsNotificationsHearsNoMore) {
  TcpListener listener;
  Recorder rec;
  auto p = platform::MakeWin32Platform();
  p->SetListener(&rec);
  p->Tmr().Start();
  p->Sock().Connect("127.0.0.1", listener.port(), 0, {});
  ASSERT_TRUE(RunUntil([&] { return rec.connects == 1; }));
  Sock peer = listener.Accept();
  ASSERT_TRUE(peer);
  // The first data notification destroys the platform; what is queued behind it is dropped.
  rec.onData = [&](std::string_view) { p.reset(); };
  SendAll(peer.get(), "one");
  ASSERT_TRUE(RunUntil([&] { return !p; }));
  SendAll(peer.get(), "two");
  peer.Reset();
  int ticks = rec.ticks;
  RunFor(300ms);
  EXPECT_EQ(rec.data.size(), 1u);
  EXPECT_EQ(rec.closes, 0);
  EXPECT_EQ(rec.ticks, ticks);
}

TEST(Destruction, APlatformDestroyedInsideItsTick) {
  Recorder rec;
  auto p = platform::MakeWin32Platform();
  p->SetListener(&rec);
  p->Tmr().Start();
  TickingPlatform other;  // shares the thread's window and timer
  rec.onTick = [&] { p.reset(); };
  ASSERT_TRUE(RunUntil([&] { return !p; }));
  int otherTicks = other.rec.ticks;
  RunFor(300ms);
  EXPECT_EQ(rec.ticks, 1);
  EXPECT_GT(other.rec.ticks, otherTicks) << "the others still tick";
}

TEST(Destruction, NoNotificationAfterSetListenerNull) {
  TcpListener listener;
  Recorder rec;
  auto p = platform::MakeWin32Platform();
  p->SetListener(&rec);
  p->Tmr().Start();
  p->Sock().Connect("127.0.0.1", listener.port(), 0, {});
  ASSERT_TRUE(RunUntil([&] { return rec.connects == 1; }));
  Sock peer = listener.Accept();
  p->SetListener(nullptr);
  SendAll(peer.get(), "data");
  RunFor(300ms);
  EXPECT_EQ(rec.SocketNotifications(), 1);
  EXPECT_EQ(rec.ticks, 0);
}

// ------------------------------------------------------------------------- the code page

TEST(CodePageOnWindows, TheDefaultIsTheSystemsAnsiCodePage) {
  CPINFO info{};
  ASSERT_TRUE(GetCPInfo(GetACP(), &info));
  EXPECT_EQ(ControlOptions{}.codePage, platform::SystemCodePageName());
  if (info.MaxCharSize == 1) {
    EXPECT_EQ(platform::SystemCodePageName(), "CP" + std::to_string(GetACP()));
    EXPECT_EQ(platform::CodePage("ANSI").Decode("\xE9"),
              platform::CodePage(platform::SystemCodePageName()).Decode("\xE9"));
  } else {
    // A multi-byte ANSI code page cannot serve the terminal's single bytes.
    EXPECT_EQ(platform::SystemCodePageName(), "CP1252");
    EXPECT_THROW(platform::CodePage("ANSI"), std::invalid_argument);
  }
}

// Run again in other locales of Wine (tests/windows/CMakeLists.txt): TRAX_TEST_ANSI_CODE_PAGE
// names the default that the system's ANSI code page gives there, TRAX_TEST_ANSI_C0 the code
// point (hex) of the character of byte C0h in it.
TEST(CodePageOnWindows, TheDefaultFollowsTheSystem) {
  const char* expected = std::getenv("TRAX_TEST_ANSI_CODE_PAGE");
  const char* c0 = std::getenv("TRAX_TEST_ANSI_C0");
  if (!expected || !c0) GTEST_SKIP() << "run in another locale by its own test entry";
  std::string textOfC0;
  platform::AppendUtf8(textOfC0, static_cast<char32_t>(std::strtoul(c0, nullptr, 16)));
  EXPECT_EQ(platform::SystemCodePageName(), expected);
  TappedControl c;  // the default options
  EXPECT_EQ(c.core().codePage().Name(), expected);
  EXPECT_EQ(c.core().codePage().Decode("\xC0"), textOfC0);
  EXPECT_EQ(c.core().codePage().Encode(textOfC0), "\xC0");
}

TEST(CodePageOnWindows, WindowsNamesOfTheCodePages) {
  // The same table under its Windows names.
  for (const char* name : {"windows-1252", "1252", "cp1252"})
    EXPECT_EQ(platform::CodePage(name).Decode("\x80\xE9"), "\xE2\x82\xAC\xC3\xA9") << name;
  EXPECT_EQ(platform::CodePage("KOI8-R").Decode("\xE9"), "\xD0\x98");  // U+0418
}

}  // namespace
}  // namespace trax::win32_test
