// traxctl --json with real links: a scripted terminal on a pseudo-terminal, on TCP and on UDP,
// all on this machine (127.0.0.1).
#include <pty.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

// The hot reset that every SetUp method sends: operation code 01, no arguments.
const std::string kHotResetFrame =
    "\x02"
    "010000"
    "21"
    "\x03";
const std::string kHotResetDatagram("\x01\x00\x00\x21", 4);

Json Args(const char* text) {
  return Json::parse(text);
}

// SetUpORVANT chooses a model and sends the hot reset; the terminal (send) answers it and the
// answer comes back as AnsHotReset while traxctl waits for input.
void SetUpAndAnswerHotReset(Traxctl& t, const std::function<std::string()>& receive,
                            const std::function<void(const std::string&)>& send,
                            const std::string& expectedFrame) {
  auto r = t.Call("SetUpORVANT");
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(receive(), expectedFrame);
  send(expectedFrame);  // the terminal answers with the same operation code and no arguments
  auto e = t.WaitEvent("AnsHotReset");
  ASSERT_TRUE(e) << "no AnsHotReset";
  EXPECT_EQ((*e)["dispid"], 3);
  EXPECT_EQ((*e)["args"], Json::array());
}

TEST(TraxctlLink, SerialPortOnAPseudoTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Fd m(master), s(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  std::string path = ::ttyname(slave);

  Traxctl t({"--json", "--serial-device", "7=" + path});
  auto r = t.Call("OpenPortCom", Args(R"([7, ""])"));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["args"], Args(R"([7, "19200,n,8,1"])"));
  termios tio{};
  ASSERT_EQ(::tcgetattr(slave, &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));

  EXPECT_EQ(t.Call("GetVersion").answer["result"], "VER 3.85f");
  EXPECT_EQ(t.Call("OpenPortCom", Args("[7]")).answer["result"], 1);
  EXPECT_EQ(t.Call("OpenPortTCP", Args(R"(["127.0.0.1", 1])")).answer["result"], 1);

  SetUpAndAnswerHotReset(
      t, [&] { return ReadUntil(master, kETX); },
      [&](const std::string& f) { WriteAll(master, f); }, kHotResetFrame);

  r = t.Call("ClosePort");
  EXPECT_TRUE(r.answer["result"].is_null());
  EXPECT_TRUE(r.before.empty());
  // Closed: the port can be opened again.
  EXPECT_EQ(t.Call("OpenPortCom", Args("[7]")).answer["result"], 0);
}

TEST(TraxctlLink, TcpOpenCommandAnswerAndClose) {
  std::uint16_t port = 0;
  Fd listener = Listen(port);
  ASSERT_TRUE(listener);
  Traxctl t;
  EXPECT_EQ(t.Call("GetVersion").answer["result"], "VER 3.85f");
  auto r = t.Call("OpenPortTCP", Json::array({"127.0.0.1", port}));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["args"], Json::array({"127.0.0.1", port, 0}));
  EXPECT_TRUE(r.before.empty());
  Fd peer = Accept(listener.get());
  ASSERT_TRUE(peer);

  EXPECT_EQ(t.Call("GetVersion").answer["result"], "VER 3.85f");
  EXPECT_EQ(t.Call("OpenPortTCP", Json::array({"127.0.0.1", port})).answer["result"], 1);
  EXPECT_EQ(t.Call("OpenPortUDP", Json::array({"127.0.0.1"})).answer["result"], 1);

  SetUpAndAnswerHotReset(
      t, [&] { return ReadUntil(peer.get(), kETX); },
      [&](const std::string& f) { WriteAll(peer.get(), f); }, kHotResetFrame);

  // A raw frame: the byte array runs from index 1, and an answer that no family takes comes
  // back raw with its whole argument array.
  r = t.Call("SendTrama", Args("[97, 1, [2]]"));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["args"], Args("[97, 1, [2], 0]"));
  EXPECT_EQ(ReadUntil(peer.get(), kETX),
            "\x02"
            "610001"
            "02"
            "8A"
            "\x03");
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 20; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 13));
  WriteAll(peer.get(), TextFrame(0x62, bytes));
  auto e = t.WaitEvent("AnsSendTrama");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["dispid"], 60);
  const Json& a = (*e)["args"];
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0], 0x62);
  EXPECT_EQ(a[1], 20);
  ASSERT_GE(a[2].size(), 20u);
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(a[2][i], bytes[i]) << i;
  EXPECT_EQ(a[3], 0);

  r = t.Call("ClosePort");
  EXPECT_TRUE(r.answer["result"].is_null());
  EXPECT_TRUE(SeesEnd(peer.get()));
}

TEST(TraxctlLink, ConnectToAClosedPortAnswers4AtOnceAfterTheTCPErrorEvent) {
  // A port that is bound but not listening refuses connections.
  std::uint16_t port = 0;
  Fd bound = BindLoopback(SOCK_STREAM, port);
  ASSERT_TRUE(bound);
  Traxctl t;
  auto start = Clock::now();
  auto r = t.Call("OpenPortTCP", Json::array({"127.0.0.1", port}));
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(r.answer["result"], 4);
  ASSERT_EQ(r.before.size(), 1u);
  const Json& e = r.before[0];
  EXPECT_EQ(e["event"], "TCPError");
  EXPECT_EQ(e["dispid"], 62);
  EXPECT_EQ(e["args"][0], ConnectionRefusedNumber());
  EXPECT_TRUE(e["args"][1].is_string() && !e["args"][1].get<std::string>().empty());
  EXPECT_TRUE(e["t"].is_number_integer());
  // The failed open left no link.
  EXPECT_EQ(t.Call("OpenPortTCP", Args(R"([""])")).answer["result"], 3);
}

TEST(TraxctlLink, ConnectWithoutAnswerEndsAfterTcpTimeoutTicksWithoutSpinning) {
  // A listener that never accepts, its accept queue filled first: further SYNs are dropped.
  std::uint16_t port = 0;
  Fd listener = Listen(port, 0);
  ASSERT_TRUE(listener);
  std::vector<Fd> fillers;
  for (int i = 0; i < 2; ++i) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(c));
  }
  std::this_thread::sleep_for(50ms);

  Traxctl t;
  auto r = t.Call("SetConfigOCX", Args(R"(["PAR_TCP_TOUT", 10])"));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["args"], Args(R"(["PAR_TCP_TOUT", 10])"));

  long long cpuBefore = t.CpuTicks();
  auto start = Clock::now();
  // The next call is already waiting on the input: it must run after the open has answered.
  t.SendJson({{"call", "OpenPortTCP"}, {"args", Json::array({"127.0.0.1", port})}, {"id", 1}});
  t.SendJson({{"call", "GetVersion"}, {"id", 2}});
  r = t.AnswerTo(1, 4s);
  long long waited = MsSince(start);
  long long cpuMs = (t.CpuTicks() - cpuBefore) * 1000 / ::sysconf(_SC_CLK_TCK);
  EXPECT_EQ(r.answer["result"], 4);
  EXPECT_TRUE(r.before.empty()) << r.before.size() << " lines before the answer";
  EXPECT_EQ(t.AnswerTo(2).answer["result"], "VER 3.85f");

  // Nor does traxctl spin while it waits for input.
  cpuBefore = t.CpuTicks();
  std::this_thread::sleep_for(300ms);
  cpuMs = (t.CpuTicks() - cpuBefore) * 1000 / ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(cpuMs, 100) << "traxctl used " << cpuMs << " ms of CPU in 300 ms without input";
  EXPECT_GE(waited, 800);
  EXPECT_LE(waited, 1600);
  EXPECT_LT(cpuMs, waited / 10) << "traxctl used " << cpuMs << " ms of CPU in a " << waited
                                << " ms wait";
}

TEST(TraxctlLink, PeerCloseRaisesTCPCloseWhileIdleAndClosePortEndsItQuietly) {
  std::uint16_t port = 0;
  Fd listener = Listen(port);
  ASSERT_TRUE(listener);
  Traxctl t;
  // OpenPort with port number 0 opens TCP.
  auto r = t.Call("OpenPort", Json::array({0, "127.0.0.1", port}));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["args"], Json::array({0, "127.0.0.1", port, 0}));
  Fd peer = Accept(listener.get());
  ASSERT_TRUE(peer);

  peer.Reset();  // no call is running: the event must come while traxctl waits for input
  std::vector<Json> others;
  auto e = t.WaitEvent("TCPClose", 3s, &others);
  ASSERT_TRUE(e);
  EXPECT_TRUE(others.empty());
  EXPECT_EQ((*e)["dispid"], 1);
  EXPECT_EQ((*e)["args"], Json::array());

  r = t.Call("ClosePort");
  EXPECT_TRUE(r.answer["result"].is_null());
  EXPECT_TRUE(r.before.empty());
  EXPECT_TRUE(t.Call("GetVersion").before.empty());
}

TEST(TraxctlLink, EndOfInputClosesTheOpenLinkAndExits0) {
  std::uint16_t port = 0;
  Fd listener = Listen(port);
  ASSERT_TRUE(listener);
  Traxctl t;
  ASSERT_EQ(t.Call("OpenPortTCP", Json::array({"127.0.0.1", port})).answer["result"], 0);
  Fd peer = Accept(listener.get());
  ASSERT_TRUE(peer);
  t.CloseInput();
  EXPECT_TRUE(SeesEnd(peer.get()));
  EXPECT_EQ(t.ExitCode(), 0);
}

TEST(TraxctlLink, UdpWithTheDefaultPorts) {
  std::uint16_t terminalPort = 5500;
  Fd terminal(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(terminalPort);
  if (::bind(terminal.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    GTEST_SKIP() << "UDP port 5500 is busy on this machine";
  if (!UdpPortFree(5501)) GTEST_SKIP() << "UDP port 5501 is busy on this machine";

  Traxctl t;
  auto r = t.Call("OpenPortUDP", Json::array({"127.0.0.1"}));
  if (r.answer["result"] == 255) GTEST_SKIP() << "UDP port 5501 was taken in the meantime";
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["args"], Json::array({"127.0.0.1", 5500, 5501}));
  EXPECT_FALSE(UdpPortFree(5501)) << "the control does not listen on 5501";

  sockaddr_in from{};
  SetUpAndAnswerHotReset(
      t, [&] { return ReceiveDatagram(terminal.get(), 2s, &from).value_or(""); },
      [&](const std::string&) { SendDatagram(terminal.get(), 5501, kHotResetDatagram); },
      kHotResetDatagram);
  EXPECT_EQ(ntohs(from.sin_port), 5501);

  r = t.Call("ClosePort");
  EXPECT_TRUE(r.answer["result"].is_null());
  EXPECT_TRUE(UdpPortFree(5501));
}

TEST(TraxctlLink, UdpWithExplicitPorts) {
  std::uint16_t terminalPort = 0, localPort = 0;
  Fd terminal = BindLoopback(SOCK_DGRAM, terminalPort);
  ASSERT_TRUE(terminal);
  BindLoopback(SOCK_DGRAM, localPort);  // found free, and released again at once

  Traxctl t;
  auto r = t.Call("OpenPortUDP", Json::array({"127.0.0.1", terminalPort, localPort}));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["args"], Json::array({"127.0.0.1", terminalPort, localPort}));

  sockaddr_in from{};
  SetUpAndAnswerHotReset(
      t, [&] { return ReceiveDatagram(terminal.get(), 2s, &from).value_or(""); },
      [&](const std::string&) { SendDatagram(terminal.get(), localPort, kHotResetDatagram); },
      kHotResetDatagram);
  EXPECT_EQ(ntohs(from.sin_port), localPort);
  EXPECT_TRUE(t.Call("ClosePort").answer["result"].is_null());
}

// The terminal's text bytes go through the code page named on the command line, both ways.
TEST(TraxctlLink, CodePageOptionDecidesTheTextBytes) {
  struct Case {
    const char* codePage;
    const char* text;  // the text of byte E9h in that code page
  };
  const Case cases[] = {{"CP1252", "\u00e9"}, {"KOI8-R", "\u0418"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    std::uint16_t port = 0;
    Fd listener = Listen(port);
    ASSERT_TRUE(listener);
    Traxctl t({"--json", "--codepage", c.codePage});
    ASSERT_EQ(t.Call("OpenPortTCP", Json::array({"127.0.0.1", port})).answer["result"], 0);
    Fd peer = Accept(listener.get());
    ASSERT_TRUE(peer);
    // Model 5 takes SendGCR.
    ASSERT_EQ(t.Call("SetUpORVANT2").answer["result"], 0);
    ASSERT_EQ(ReadUntil(peer.get(), kETX), kHotResetFrame);
    WriteAll(peer.get(), kHotResetFrame);
    ASSERT_TRUE(t.WaitEvent("AnsHotReset"));

    auto r = t.Call("SendGCR", Json::array({c.text}));
    EXPECT_EQ(r.answer["result"], 0);
    EXPECT_EQ(r.answer["args"], Json::array({c.text, ""}));
    EXPECT_EQ(ReadUntil(peer.get(), kETX), TextFrame(0xBD, {0xE9}));
    WriteAll(peer.get(), TextFrame(0xBD, {0xE9, 'A'}));
    auto e = t.WaitEvent("AnsSendGCR");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["args"], Json::array({std::string(c.text) + "A", ""}));
  }
}

}  // namespace
}  // namespace traxctl_test
