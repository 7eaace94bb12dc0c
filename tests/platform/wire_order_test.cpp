// The terminal answers the head command and sends a report right after it, with a command
// queued behind the answered one: over TCP, UDP and a pseudo-terminal, the host hears the
// answer first in every round.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <netinet/tcp.h>

#include "link/frame.h"
#include "tests/platform/loopback.h"

namespace trax::asio_test {
namespace {

// Plays the terminal against a real control over loopback sockets or a pseudo-terminal and checks
// the order in which events reach the host. Rounds opens the link of the chosen Kind, then repeats
// one exchange: two commands are queued, the first is read off the wire, its answer and a key
// report are sent back to back, and the second command is read and answered. OrderSink turns the
// callbacks into strings in order of arrival, so one vector comparison covers order and content.
struct OrderSink final : TRAXIUMctlEvents {
  std::vector<std::string> seen;
  void AnsTestNodeLink() override { seen.push_back("AnsTestNodeLink"); }
  void OnKey(String& key) override { seen.push_back("OnKey " + key); }
  void AnsGetFirmwareVersion(Byte& a, Byte& b) override {
    seen.push_back("AnsGetFirmwareVersion " + std::to_string(a) + " " + std::to_string(b));
  }
  void NodeTimeOut() override { seen.push_back("NodeTimeOut"); }
};

enum class Kind { Tcp, Udp, Pty };

std::string TextFrame(Byte opc, std::vector<Byte> args = {}) {
  return link::BuildFrame(opc, static_cast<Integer>(args.size()), args, 0, false);
}

// Reads from fd until at least one whole frame or datagram is there.
bool ReadFrame(int fd, Kind kind) {
  // TCP and the pseudo-terminal may deliver a frame in pieces, so bytes pile up here until an ETX
  // shows; a UDP read returns one whole datagram. A failed or empty read is retried until the two
  // seconds are over.
  std::string got;
  const auto end = Clock::now() + 2s;
  while (Clock::now() < end) {
    if (!WaitFd(fd, POLLIN, 100ms)) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    if (kind == Kind::Udp) return true;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find(link::ETX) != std::string::npos) return true;
  }
  return false;
}

void Rounds(Kind kind) {
  asio::io_context io;
  ControlOptions options;
  Pty pty;
  // Index 1 matches the port number 1 given to OpenPortCom below, and must be filled in before the
  // control is built from the options.
  options.serialDevices[1] = pty.path;
  TRAXIUMctl ctl(io, options);
  OrderSink sink;
  ctl.SetEventSink(&sink);

  TcpListener listener;
  Fd peer;
  std::uint16_t peerPort = 0;
  std::uint16_t local = 0;
  int fd = -1;
  switch (kind) {
    case Kind::Tcp:
      ASSERT_EQ(ctl.OpenPortRem("127.0.0.1", listener.iport(), 0), 0);
      peer = listener.Accept();
      fd = peer.get();
      {
        // Without this, Nagle's algorithm could hold back the second small write until the first
        // is acknowledged, and the report would no longer follow closely.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      break;
    case Kind::Udp:
      peer = BindLoopback(SOCK_DGRAM, peerPort);
      local = FreePort(SOCK_DGRAM);
      ASSERT_EQ(
          ctl.OpenPortUDP("127.0.0.1", static_cast<Integer>(peerPort), static_cast<Integer>(local)),
          0);
      fd = peer.get();
      break;
    case Kind::Pty: {
      Byte port = 1;
      String settings;
      ASSERT_EQ(ctl.OpenPortCom(port, settings), 0);
      fd = pty.master.get();
      break;
    }
  }
  ASSERT_GE(fd, 0);
  ctl.core().Model = 10;
  ctl.core().ModelVariant = 100;
  // The terminal's frames go out as two writes (two datagrams on UDP), the report right
  // behind the answer.
  auto send = [&](const std::string& frame) {
    if (kind == Kind::Udp) {
      std::string d = link::FrameToDatagram(frame);
      sockaddr_in to = Loopback(local);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      WriteAll(fd, frame);
    }
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    sink.seen.clear();
    ASSERT_EQ(ctl.TestNodeLink(), 0);
    ASSERT_EQ(ctl.GetFirmwareVersion(), 0);
    ASSERT_TRUE(ReadFrame(fd, kind));
    // Both frames are written before RunUntil runs the loop, so the host can find the report
    // already waiting while it handles the answer.
    send(TextFrame(0x00));
    send(TextFrame(0x80, {'1'}));
    ASSERT_TRUE(RunUntil(io, [&] { return sink.seen.size() >= 2; }));
    ASSERT_TRUE(ReadFrame(fd, kind));
    send(TextFrame(0x02, {1, 2}));
    ASSERT_TRUE(RunUntil(io, [&] { return sink.seen.size() >= 3; }));
    // Comparing the whole vector also catches extras, such as a NodeTimeOut or a repeated event.
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"AnsTestNodeLink", "OnKey 1",
                                                   "AnsGetFirmwareVersion 1 2"}));
  }
  ctl.ClosePort();
}

TEST(WireOrder, AnAnswerThenAReportOverTcp) {
  Rounds(Kind::Tcp);
}
TEST(WireOrder, AnAnswerThenAReportOverUdp) {
  Rounds(Kind::Udp);
}
TEST(WireOrder, AnAnswerThenAReportOverAPseudoTerminal) {
  Rounds(Kind::Pty);
}

}  // namespace
}  // namespace trax::asio_test
