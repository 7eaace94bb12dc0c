// Faults of the link on the real adapters (127.0.0.1 and a pseudo-terminal): a connection that
// ends inside a frame, a serial line whose far end goes away, a UDP peer that loses datagrams,
// a flood of noise, answers twice or too late. In every case nothing crashes or hangs, every
// command ends with its answer event or a NodeTimeOut, and after ClosePort a new open works.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "control/surface.h"
#include "link/frame.h"
#include "tests/platform/loopback.h"

namespace trax::asio_test {
namespace {

const std::string kLinkTestAnswer = link::BuildFrame(0x00, 0, {}, 0, false);
const std::string kLinkTestDatagram = link::FrameToDatagram(link::BuildFrame(0x00, 0, {}, 0, true));

// Counts every event by name.
struct Events {
  std::map<std::string, int, std::less<>> count;
  EventAdapter adapter{
      [this](const EventInfo& e, std::vector<Value>&) { ++count[std::string(e.name)]; }};
  int operator[](std::string_view name) const {
    auto it = count.find(name);
    return it == count.end() ? 0 : it->second;
  }
};

class Faults : public ::testing::Test {
 protected:
  asio::io_context io;
  Events ev;

  // A control with short attempts: two ticks each, the given number of attempts.
  std::unique_ptr<TappedControl> MakeControl(Integer attempts, ControlOptions o = {}) {
    auto c = std::make_unique<TappedControl>(io, std::move(o));
    (*c)->SetEventSink(&ev.adapter);
    String k = "PAR_RETRY_TOUT";
    Integer v = 2;
    EXPECT_EQ((*c)->SetConfigOCX(k, v), 0);
    k = "PAR_RETRY_NUM";
    v = attempts;
    EXPECT_EQ((*c)->SetConfigOCX(k, v), 0);
    return c;
  }
  static void SelectModel(TappedControl& c, Byte model = 1) {
    c.core().Model = model;
    c.core().ModelVariant = 0;
    c.core().ResetQueue();
  }
  // Opens c's TCP link to the listener, accepts it as the terminal's end and selects Model 1.
  static void Connect(TappedControl& c, TcpListener& listener, Fd& peer) {
    ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
    peer = listener.Accept();
    ASSERT_TRUE(peer);
    SelectModel(c);
  }
  // Every one of n link tests ended with its answer or a NodeTimeOut.
  bool AllAccountedFor(int n) const { return ev["AnsTestNodeLink"] + ev["NodeTimeOut"] >= n; }

  // After the fault: ClosePort, a new TCP connection, and a link test that is answered.
  void ReopenAndAnswer(TappedControl& c) {
    c->ClosePort();
    TcpListener listener;
    ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
    Fd peer = listener.Accept();
    ASSERT_TRUE(peer);
    // Whatever was left of a broken frame is dropped after the silence of the inter-character
    // time-out.
    RunFor(io, 700ms);
    c.core().ResetQueue();
    const int before = ev["AnsTestNodeLink"];
    ASSERT_EQ(c->TestNodeLink(), rc::kAccepted);
    EXPECT_EQ(ReadN(peer.get(), kLinkTestAnswer.size()), kLinkTestAnswer);
    WriteAll(peer.get(), kLinkTestAnswer);
    EXPECT_TRUE(RunUntil(io, [&] { return ev["AnsTestNodeLink"] == before + 1; }));
    EXPECT_EQ(c.core().queue.QueueLength, 0);
    c->ClosePort();
  }
};

TEST_F(Faults, TheTerminalClosesTheConnectionInsideAFrame) {
  auto c = MakeControl(1);
  TcpListener listener;
  Fd peer;
  ASSERT_NO_FATAL_FAILURE(Connect(*c, listener, peer));
  ASSERT_EQ((*c)->TestNodeLink(), rc::kAccepted);
  ASSERT_EQ((*c)->TestNodeLink(), rc::kAccepted);
  ASSERT_EQ(ReadN(peer.get(), kLinkTestAnswer.size()), kLinkTestAnswer);
  WriteAll(peer.get(), kLinkTestAnswer.substr(0, 5));
  peer.Reset();
  ASSERT_TRUE(RunUntil(io, [&] { return ev["TCPClose"] == 1 && AllAccountedFor(2); }));
  EXPECT_EQ(ev["TCPError"], 0);
  EXPECT_EQ(ev["AnsTestNodeLink"], 0);
  EXPECT_EQ(ev["NodeTimeOut"], 2);
  ReopenAndAnswer(*c);
}

TEST_F(Faults, TheFarEndOfTheSerialLineClosesWhileCommandsAreQueued) {
  Pty pty;
  ControlOptions o;
  o.serialDevices[1] = pty.path;
  auto c = MakeControl(2, o);
  Byte port = 1;
  String settings = "19200,n,8,1";
  ASSERT_EQ((*c)->OpenPortCom(port, settings), rc::kAccepted);
  SelectModel(*c);
  for (int i = 0; i < 3; ++i) ASSERT_EQ((*c)->TestNodeLink(), rc::kAccepted);
  pty.master.Reset();
  pty.slave.Reset();
  ASSERT_TRUE(RunUntil(
      io, [&] { return AllAccountedFor(3); }, 3s));
  EXPECT_EQ(ev["NodeTimeOut"], 3);
  EXPECT_EQ(c->core().queue.QueueLength, 0);
  ReopenAndAnswer(*c);
}

TEST_F(Faults, AUdpPeerThatLosesEveryOtherDatagram) {
  auto c = MakeControl(3);
  std::uint16_t peerPort = 0;
  Fd peer = BindLoopback(SOCK_DGRAM, peerPort);
  const std::uint16_t localPort = FreePort(SOCK_DGRAM);
  ASSERT_EQ((*c)->OpenPortUDP("127.0.0.1", static_cast<Integer>(peerPort),
                              static_cast<Integer>(localPort)),
            rc::kAccepted);
  SelectModel(*c);
  constexpr int kCommands = 4;
  for (int i = 0; i < kCommands; ++i) ASSERT_EQ((*c)->TestNodeLink(), rc::kAccepted);

  int received = 0;
  auto serve = [&] {
    char buf[2048];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    ssize_t r;
    while ((r = ::recvfrom(peer.get(), buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &n)) > 0) {
      // The first datagram of every pair is lost, the second one answered.
      if (++received % 2 == 0)
        ::sendto(peer.get(), kLinkTestDatagram.data(), kLinkTestDatagram.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), n);
      n = sizeof from;
    }
  };
  ASSERT_TRUE(RunUntil(
      io,
      [&] {
        serve();
        return AllAccountedFor(kCommands);
      },
      3s));
  EXPECT_EQ(ev["AnsTestNodeLink"], kCommands) << "each command's retry is answered";
  EXPECT_EQ(ev["NodeTimeOut"], 0);
  EXPECT_EQ(received, 2 * kCommands);
  ReopenAndAnswer(*c);
}

TEST_F(Faults, ATerminalThatFloodsTenMegabytesOfNoise) {
  auto c = MakeControl(1);
  String k = "PAR_RETRY_TOUT";
  Integer v = 30000;  // the command waits through the whole flood
  ASSERT_EQ((*c)->SetConfigOCX(k, v), 0);
  TcpListener listener;
  Fd peer;
  ASSERT_NO_FATAL_FAILURE(Connect(*c, listener, peer));
  ASSERT_EQ((*c)->TestNodeLink(), rc::kAccepted);

  // Noise that keeps the assembler busy: frame starts, hex digits, broken ends.
  std::string noise(10u << 20, '\0');
  std::mt19937 rng(7);
  const char kAlphabet[] = "\x02\x03\x17&b0123456789ABCDEF\xFFz";
  for (char& ch : noise) ch = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  noise.push_back('z');  // no frame can be open when the answer begins
  std::thread writer([&] {
    try {
      WriteAll(peer.get(), noise);
      WriteAll(peer.get(), kLinkTestAnswer);
    } catch (...) {
    }
  });
  const bool answered = RunUntil(
      io, [&] { return ev["AnsTestNodeLink"] == 1; }, 10s);
  writer.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(c->rec->dataBytes.size(), noise.size() + kLinkTestAnswer.size());
  const auto& rx = c->core().rx;
  EXPECT_LE(rx.RxBuffer.size() + rx.ExtBuffer.size(), link::kMaxBuffered + 1);
  EXPECT_EQ(c->core().queue.QueueLength, 0);
  ReopenAndAnswer(*c);
}

TEST_F(Faults, ATerminalThatAnswersEveryCommandTwice) {
  auto c = MakeControl(1);
  TcpListener listener;
  Fd peer;
  ASSERT_NO_FATAL_FAILURE(Connect(*c, listener, peer));
  constexpr int kCommands = 3;
  for (int i = 0; i < kCommands; ++i) ASSERT_EQ((*c)->TestNodeLink(), rc::kAccepted);
  int served = 0;
  ASSERT_TRUE(RunUntil(io, [&] {
    // Each frame that arrives is answered twice in one write.
    while (served < kCommands &&
           ReadN(peer.get(), kLinkTestAnswer.size(), 20ms).size() == kLinkTestAnswer.size()) {
      WriteAll(peer.get(), kLinkTestAnswer + kLinkTestAnswer);
      ++served;
    }
    return AllAccountedFor(kCommands) && served == kCommands;
  }));
  RunFor(io, 100ms);  // the last duplicate
  EXPECT_EQ(ev["AnsTestNodeLink"], kCommands) << "a duplicate retires no further command";
  EXPECT_EQ(ev["NodeTimeOut"], 0);
  EXPECT_EQ(c->core().queue.QueueLength, 0);
  ReopenAndAnswer(*c);
}

TEST_F(Faults, ATerminalThatAnswersAfterTheNodeTimeOut) {
  auto c = MakeControl(1);
  TcpListener listener;
  Fd peer;
  ASSERT_NO_FATAL_FAILURE(Connect(*c, listener, peer));
  ASSERT_EQ((*c)->TestNodeLink(), rc::kAccepted);
  ASSERT_TRUE(RunUntil(io, [&] { return ev["NodeTimeOut"] == 1; }));
  WriteAll(peer.get(), kLinkTestAnswer);
  RunFor(io, 200ms);
  EXPECT_EQ(ev["AnsTestNodeLink"], 0) << "the late answer matches nothing";
  EXPECT_EQ(c->core().queue.QueueLength, 0);
  ReopenAndAnswer(*c);
}

}  // namespace
}  // namespace trax::asio_test
