/*
 * Drives the control's open, close and settings calls against a fake wire that takes the place of
 * the serial port, the socket and the message loop. A test sets onWaitOne to decide what happens
 * in a turn of a blocking wait, such as a connect, an error or a tick, and then makes the call. It
 * checks the result code, what reached the wire, the events the recorder gathered in order, and
 * PortType, which is 0 without a link, 1 for serial, 2 for TCP and 3 for UDP. An open link refuses
 * another open, so tests that open several times call ClosePort in between.
 */
#include <gtest/gtest.h>

#include <functional>

#include "control/core.h"
#include "link/frame.h"
#include "tests/support/fake_platform.h"

namespace trax {
namespace {

using testing::FakeControl;
using testing::FakeWire;

// Keeps the two socket events as text in the order they arrive, so a test can compare both their
// number and their content.
struct Recorder : TRAXIUMctlEvents {
  std::vector<std::string> seen;
  void TCPClose() override { seen.push_back("TCPClose"); }
  void TCPError(Integer& n, String& d) override {
    seen.push_back("TCPError " + std::to_string(n) + " " + d);
  }
};

class Ports : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so counters, link state and recorded events start
  // fresh. The sink is set in the body, when both members exist.
  Ports() { c->SetEventSink(&events); }
  FakeControl c;
  Recorder events;
  FakeWire& wire() { return *c.wire; }
};

TEST_F(Ports, OpenPortComWithEmptySettingsUsesAndHandsBackTheDefault) {
  Byte port = 3;
  String settings;
  EXPECT_EQ(c->OpenPortCom(port, settings), 0);
  // The settings string is passed by reference and comes back filled in, so the host can see which
  // defaults were used.
  EXPECT_EQ(settings, "19200,n,8,1");
  EXPECT_EQ(wire().serialDevice, platform::DefaultSerialDevice(3));
  EXPECT_EQ(wire().serialSettings.baud, 19200u);
  EXPECT_EQ(c.core().PortType, 1);
  EXPECT_EQ(c.core().SerialPortNo, 3);
}

TEST_F(Ports, SerialDeviceMapping) {
  ControlOptions o;
  o.serialDevices[7] = "/dev/pts/9";
  // The device table is read from the options given at construction, so this test needs a control
  // of its own instead of the fixture's.
  FakeControl mapped(o);
  Byte port = 7;
  String settings = "9600,e,7,2";
  EXPECT_EQ(mapped->OpenPortCom(port, settings), 0);
  EXPECT_EQ(mapped.wire->serialDevice, "/dev/pts/9");
  EXPECT_EQ(mapped.wire->serialSettings.baud, 9600u);
  EXPECT_EQ(mapped.wire->serialSettings.parity, platform::Parity::Even);
}

TEST_F(Ports, OpenPortComFailures) {
  Byte zero = 0;
  String settings;
  EXPECT_EQ(c->OpenPortCom(zero, settings), rc::kNoModel);

  Byte port = 1;
  // The parity letter x is unknown. The call fails on the text and leaves no link behind, so the
  // next open below is not refused as a second one.
  String bad = "19200,x,8,1";
  EXPECT_EQ(c->OpenPortCom(port, bad), rc::kRunTimeError);
  EXPECT_EQ(c.core().PortType, 0);

  wire().failSerialOpen = true;
  String good = "19200,n,8,1";
  EXPECT_EQ(c->OpenPortCom(port, good), rc::kRunTimeError);
  EXPECT_EQ(c.core().PortType, 0);
  // The number must go back to 0 as well: a failed open of port 1 may not leave the control
  // looking as if it held that port.
  EXPECT_EQ(c.core().SerialPortNo, 0);
}

TEST_F(Ports, SecondOpenWhileALinkIsOpenReturns1) {
  ASSERT_EQ(c->OpenPortUDP("127.0.0.1"), 0);
  Byte port = 1;
  String settings;
  EXPECT_EQ(c->OpenPortCom(port, settings), rc::kNoLink);
  EXPECT_EQ(c->OpenPortRem("127.0.0.1"), rc::kNoLink);
  EXPECT_EQ(c->OpenPortTCP("127.0.0.1"), rc::kNoLink);
  EXPECT_EQ(c->OpenPortUDP("127.0.0.1"), rc::kNoLink);
  EXPECT_EQ(c->OpenPort(0, "127.0.0.1", 1001), rc::kNoLink);
  // A first argument other than 0 names a serial port, so this covers the refusal on the serial
  // path of OpenPort too; the empty address plays no part there.
  EXPECT_EQ(c->OpenPort(2, "", 0), rc::kNoLink);
  // The refused calls must leave the link that is already open as it was, here UDP.
  EXPECT_EQ(c.core().PortType, 3);
}

TEST_F(Ports, EmptyAddressReturns3) {
  EXPECT_EQ(c->OpenPortRem(""), rc::kNotServed);
  EXPECT_EQ(c->OpenPortUDP(""), rc::kNotServed);
  EXPECT_EQ(c->OpenPort(0, "", 1001), rc::kNotServed);
}

// The port goes in a parameter of its own: an address that carries one is refused before
// anything reaches the socket (a lookup of it would fail as a host not found), and the detail
// says how to give it. An IPv6 address without brackets holds colons and no port.
TEST_F(Ports, AnAddressWithAPortInItReturns3AndSaysWhereThePortGoes) {
  // The detail is compared word for word, so a change to the message has to be made here too. In
  // the bracketed case the suggested address loses its brackets: [::1]:1001 becomes ::1.
  const struct {
    const char* address;
    const char* detail;
  } refused[] = {
      {"127.0.0.1:52340",
       "the address \"127.0.0.1:52340\" has a port in it: give the address alone "
       "(\"127.0.0.1\") and the port on its own (52340 as iRemotePort)"},
      {"terminal.example:1001",
       "the address \"terminal.example:1001\" has a port in it: give the address alone "
       "(\"terminal.example\") and the port on its own (1001 as iRemotePort)"},
      {"[::1]:1001",
       "the address \"[::1]:1001\" has a port in it: give the address alone (\"::1\") and "
       "the port on its own (1001 as iRemotePort)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(c->OpenPortRem(r.address), rc::kNotServed);
    EXPECT_EQ(c->LastResultDetail(), r.detail);
    EXPECT_EQ(c->OpenPortUDP(r.address), rc::kNotServed);
    EXPECT_EQ(c->OpenPort(0, r.address, 1001), rc::kNotServed);
  }
  // This holds because the fixture's wire is new and no earlier call in this test got as far as
  // setting a host.
  EXPECT_EQ(wire().host, "") << "nothing reached the socket";
  // Accepting this address also shows that the refusals above left no half-open link, which would
  // have given kNoLink.
  EXPECT_EQ(c->OpenPortUDP("::1"), rc::kAccepted);
  EXPECT_EQ(wire().host, "::1");
}

TEST_F(Ports, OpenPortForwards) {
  EXPECT_EQ(c->OpenPort(3, "", 0), 0);
  EXPECT_EQ(wire().serialDevice, platform::DefaultSerialDevice(3));
  EXPECT_EQ(wire().serialSettings.baud, 19200u);
  // Needed before the network open below, which would otherwise be refused because the serial link
  // is still open.
  c->ClosePort();

  // Without this notification the wait would run into its time-out and the open would fail.
  wire().onWaitOne = [&] { wire().listener->OnSocketConnect(); };
  EXPECT_EQ(c->OpenPort(0, "192.0.2.1", 1001), 0);
  EXPECT_EQ(wire().remotePort, 1001);
  // The local port was left out of the call, and 0 reaches the wire for it.
  EXPECT_EQ(wire().localPort, 0);
  EXPECT_EQ(c.core().PortType, 2);
}

// A network port outside 0..65535 (and the negative values that stand for the upper half) is
// refused with 11.
TEST_F(Ports, OpenPortWithPortOutsideThePortRangeReturns11) {
  // 65536 is one above the highest port and -32769 one below the lowest negative value accepted.
  // Both port parameters are tried, the other one being valid or left out.
  for (Long bad : {65536, -32769, 100000}) {
    EXPECT_EQ(c->OpenPort(0, "127.0.0.1", bad), rc::kOutOfRange) << bad;
    EXPECT_EQ(c->OpenPort(0, "127.0.0.1", 1001, bad), rc::kOutOfRange) << bad;
  }
  // No turn of the wait was taken, so the range is checked before any connecting starts.
  EXPECT_EQ(wire().waitOneCalls, 0);
  EXPECT_EQ(c.core().PortType, 0);
}

TEST_F(Ports, ConnectWaitEndsWithTheConnectNotification) {
  int ticks = 0;
  wire().onWaitOne = [&] {
    // Two turns pass as plain ticks and the third brings the connection, which shows that the wait
    // goes on through ticks and stops on the notification.
    if (++ticks == 3)
      wire().listener->OnSocketConnect();
    else
      wire().Tick();
  };
  EXPECT_EQ(c->OpenPortRem("192.0.2.1", 4000, 4001), 0);
  EXPECT_EQ(c.core().PortType, 2);
  EXPECT_EQ(wire().host, "192.0.2.1");
  EXPECT_EQ(wire().remotePort, 4000);
  EXPECT_EQ(wire().localPort, 4001);
}

// Without an answer the wait lasts TcpTimeout ticks, then the socket is closed.
TEST_F(Ports, ConnectTimeOutAfterTcpTimeoutTicksClosesTheSocket) {
  Integer timeout = 12;
  String key = "PAR_TCP_TOUT";
  ASSERT_EQ(c->SetConfigOCX(key, timeout), 0);
  EXPECT_EQ(c->OpenPortRem("192.0.2.1"), rc::kNotConnected);
  // One tick passes per turn here, so a time-out of 12 gives 12 turns. The host learns of it from
  // the result alone, without an event.
  EXPECT_EQ(wire().waitOneCalls, 12);
  EXPECT_EQ(wire().sock, FakeWire::Sock::Closed);
  EXPECT_EQ(c.core().PortType, 0);
  EXPECT_TRUE(events.seen.empty());
}

TEST_F(Ports, ConnectErrorEndsTheWaitAtOnceWithTheEventFirst) {
  wire().onWaitOne = [&] { wire().listener->OnSocketError(111, "Connection refused"); };
  // The result is the same as for a time-out; the TCPError event is what tells a refused
  // connection from a silent one.
  EXPECT_EQ(c->OpenPortRem("127.0.0.1", 1), rc::kNotConnected);
  EXPECT_EQ(wire().waitOneCalls, 1);
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0], "TCPError 111 Connection refused");
  EXPECT_EQ(wire().sock, FakeWire::Sock::Closed);
}

TEST_F(Ports, TcpTimeoutOfZeroOrBelowDoesNotWait) {
  // Zero, a small negative value and the lowest Integer all give up at once, so a negative
  // time-out is not taken for a large unsigned one.
  for (Integer t : {Integer{0}, Integer{-1}, Integer{-32768}}) {
    String key = "PAR_TCP_TOUT";
    ASSERT_EQ(c->SetConfigOCX(key, t), 0);
    EXPECT_EQ(c->OpenPortRem("192.0.2.1"), rc::kNotConnected) << t;
  }
  EXPECT_EQ(wire().waitOneCalls, 0);
}

// A loop that can run nothing more (stopped) ends the wait instead of spinning.
TEST_F(Ports, StoppedLoopEndsTheConnectWait) {
  wire().loopStopped = true;
  EXPECT_EQ(c->OpenPortRem("192.0.2.1"), rc::kNotConnected);
  // The turn that finds the loop stopped is counted, hence 1 and not 0. A loop that waited for
  // ticks would hang here, since none can come.
  EXPECT_EQ(wire().waitOneCalls, 1);
}

TEST_F(Ports, TheWholePortRangeAndNegativeNumbersAsTheirUnsignedValue) {
  struct Case {
    Long remote, local;
    std::uint16_t wireRemote, wireLocal;
  };
  const Case cases[] = {
      {40000, 65535, 40000, 65535},
      {-25536, -1, 40000, 65535},  // as an Integer of the interface carries them
      {32768, -32768, 32768, 32768},
      {0, 0, 0, 0},
  };
  // Each pair goes through UDP, TCP and the general OpenPort, so the three paths have to convert
  // the numbers alike.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.remote);
    EXPECT_EQ(c->OpenPortUDP("127.0.0.1", k.remote, k.local), 0);
    EXPECT_EQ(wire().remotePort, k.wireRemote);
    EXPECT_EQ(wire().localPort, k.wireLocal);
    c->ClosePort();
    wire().onWaitOne = [&] { wire().listener->OnSocketConnect(); };
    EXPECT_EQ(c->OpenPortTCP("127.0.0.1", k.remote, k.local), 0);
    EXPECT_EQ(wire().remotePort, k.wireRemote);
    EXPECT_EQ(wire().localPort, k.wireLocal);
    c->ClosePort();
    EXPECT_EQ(c->OpenPort(0, "127.0.0.1", k.remote, k.local), 0);
    EXPECT_EQ(wire().remotePort, k.wireRemote);
    c->ClosePort();
    wire().onWaitOne = nullptr;
  }
  for (Long bad : {65536, -32769}) {
    EXPECT_EQ(c->OpenPortRem("127.0.0.1", bad), rc::kOutOfRange);
    EXPECT_EQ(c->OpenPortUDP("127.0.0.1", 5500, bad), rc::kOutOfRange);
  }
  EXPECT_EQ(c.core().PortType, 0);
}

// Opening the same control again from inside its own connect wait is refused.
TEST_F(Ports, NestedOpenDuringTheConnectWaitIsRefused) {
  // Starts at a value that differs from the expected result, so the check below also proves that
  // the nested call ran.
  Byte nested = 0xEE;
  wire().onWaitOne = [&] {
    nested = c->OpenPortUDP("127.0.0.1");
    wire().listener->OnSocketConnect();
  };
  // The refused nested call must not disturb the outer open, which still completes when the
  // notification comes.
  EXPECT_EQ(c->OpenPortRem("127.0.0.1"), 0);
  EXPECT_EQ(nested, rc::kNoLink);
}

TEST_F(Ports, ClosePortDuringTheConnectWaitEndsIt) {
  wire().onWaitOne = [&] { c->ClosePort(); };
  // Closing from inside the wait makes the pending open return as not connected after that same
  // turn, without using up the time-out.
  EXPECT_EQ(c->OpenPortRem("127.0.0.1"), rc::kNotConnected);
  EXPECT_EQ(wire().waitOneCalls, 1);
  EXPECT_EQ(c.core().PortType, 0);
}

TEST_F(Ports, UdpDefaultsAndExplicitPorts) {
  EXPECT_EQ(c->OpenPortUDP("127.0.0.1"), 0);
  EXPECT_EQ(wire().remotePort, 5500);
  EXPECT_EQ(wire().localPort, 5501);
  c->ClosePort();
  EXPECT_EQ(c->OpenPortUDP("127.0.0.1", 7000, 7001), 0);
  EXPECT_EQ(wire().remotePort, 7000);
  EXPECT_EQ(wire().localPort, 7001);
  // The failure takes effect at the next open. The ClosePort after it is still needed, or the
  // result would be kNoLink instead of the bind error.
  wire().failBind = true;
  c->ClosePort();
  EXPECT_EQ(c->OpenPortUDP("127.0.0.1"), rc::kRunTimeError);
  EXPECT_EQ(c.core().PortType, 0);
}

TEST_F(Ports, UdpHostNameIsLookedUpInsideAWaitThatEndsLikeTheConnectWait) {
  // Makes the fake look the host name up, which turns the UDP open into one that waits. Its
  // failures give kRunTimeError, where a failed TCP connect gives kNotConnected.
  wire().bindLooksUp = true;
  struct Case {
    const char* name;
    std::function<void()> outcome;  // what the platform reports in the wait
    Byte result;
    Byte portType;
    // Turns of the wait the case should take. The 40 is the TcpTimeout in force without any
    // setting, used up at one tick per turn.
    int waits;
  };
  const Case cases[] = {
      {"found", [&] { wire().listener->OnSocketConnect(); }, 0, 3, 1},
      // No TCPError: the open's result says it.
      {"not found", [&] { wire().listener->OnSocketError(-2, "Name not found"); },
       rc::kRunTimeError, 0, 1},
      {"no answer within TcpTimeout", [&] { wire().Tick(); }, rc::kRunTimeError, 0, 40},
      {"ClosePort", [&] { c->ClosePort(); }, rc::kRunTimeError, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one control, and the first leaves its link open. Closing it and clearing the
    // counter keep one case from spoiling the next.
    c->ClosePort();
    wire().waitOneCalls = 0;
    wire().onWaitOne = k.outcome;
    EXPECT_EQ(c->OpenPortUDP("terminal.example", 7000, 7001), k.result);
    EXPECT_EQ(c.core().PortType, k.portType);
    EXPECT_TRUE(events.seen.empty());
    EXPECT_EQ(wire().waitOneCalls, k.waits);
    if (k.portType == 0) {
      EXPECT_EQ(wire().sock, FakeWire::Sock::Closed);
    }
  }
}

TEST_F(Ports, UdpAnySenderOptionReachesThePlatform) {
  EXPECT_EQ(c->OpenPortUDP("127.0.0.1"), 0);
  EXPECT_FALSE(wire().anySender);
  ControlOptions options;
  options.udpAnySender = true;
  // The option is fixed when a control is made, so the true case needs a second control.
  FakeControl open(options);
  EXPECT_EQ(open->OpenPortUDP("127.0.0.1"), 0);
  EXPECT_TRUE(open.wire->anySender);
}

TEST_F(Ports, KeepAliveSettingsReachThePlatformOnEveryTcpOpen) {
  // The default: probes after 5 s of silence, every 2 s, 3 of them.
  wire().onWaitOne = [&] { wire().listener->OnSocketConnect(); };
  ASSERT_EQ(c->OpenPortRem("127.0.0.1"), 0);
  EXPECT_TRUE(wire().keepAlive.enabled);
  EXPECT_EQ(wire().keepAlive.idleSeconds, 5);
  EXPECT_EQ(wire().keepAlive.intervalSeconds, 2);
  EXPECT_EQ(wire().keepAlive.probes, 3);

  // Three public ways to open a TCP link; the settings have to reach the wire through each of
  // them.
  const std::function<Byte(TRAXIUMctl&)> opens[] = {
      [](TRAXIUMctl& t) { return t.OpenPortTCP("127.0.0.1"); },
      [](TRAXIUMctl& t) { return t.OpenPortRem("127.0.0.1"); },
      [](TRAXIUMctl& t) { return t.OpenPort(0, "127.0.0.1", 1001); },
  };
  // The values 7, 1 and 9 differ from the defaults and from each other, so two swapped fields
  // would show. The second set checks that keepalive can be turned off.
  for (const TcpKeepAlive& k : {TcpKeepAlive{true, 7, 1, 9}, TcpKeepAlive{false, 0, 0, 0}}) {
    ControlOptions options;
    options.tcpKeepAlive = k;
    for (const auto& open : opens) {
      FakeControl f(options);
      f.wire->onWaitOne = [&] { f.wire->listener->OnSocketConnect(); };
      ASSERT_EQ(open(*f.ctl), 0);
      const TcpKeepAlive& got = f.wire->keepAlive;
      EXPECT_EQ(got.enabled, k.enabled);
      EXPECT_EQ(got.idleSeconds, k.idleSeconds);
      EXPECT_EQ(got.intervalSeconds, k.intervalSeconds);
      EXPECT_EQ(got.probes, k.probes);
    }
  }
}

TEST(KeepAliveOptions, SettingsOutOfRangeAreRefusedWhenTheControlIsMade) {
  struct Case {
    TcpKeepAlive k;
    bool ok;
  };
  // With keepalive on, idle and interval may be 1 to 32767 and probes 1 to 127. The rows test both
  // ends and the values just outside, so 5/2/127 would pass and 5/2/128 throws.
  const Case cases[] = {
      {{true, 1, 1, 1}, true},      {{true, 32767, 32767, 127}, true}, {{true, 0, 2, 3}, false},
      {{true, 5, 0, 3}, false},     {{true, 5, 2, 0}, false},          {{true, -1, 2, 3}, false},
      {{true, 32768, 2, 3}, false}, {{true, 5, 32768, 3}, false},      {{true, 5, 2, 128}, false},
      {{false, 0, -5, 1000}, true},  // off: not looked at
  };
  for (const Case& t : cases) {
    ControlOptions options;
    options.tcpKeepAlive = t.k;
    const std::string what = std::to_string(t.k.idleSeconds) + "/" +
                             std::to_string(t.k.intervalSeconds) + "/" + std::to_string(t.k.probes);
    if (t.ok)
      EXPECT_NO_THROW(FakeControl{options}) << what;
    else
      EXPECT_THROW(FakeControl{options}, std::invalid_argument) << what;
  }
}

TEST_F(Ports, AConnectionThatTheProbesFindDeadRaisesTCPErrorAndStaysUntilClosePort) {
  wire().onWaitOne = [&] { wire().listener->OnSocketConnect(); };
  ASSERT_EQ(c->OpenPortRem("127.0.0.1"), 0);
  // The read fails as a dead keepalive ends it (ETIMEDOUT).
  wire().listener->OnSocketError(110, "Connection timed out");
  EXPECT_EQ(events.seen, std::vector<std::string>{"TCPError 110 Connection timed out"});
  EXPECT_EQ(c.core().PortType, 2);  // the link stays until the host closes it
  // The error is remembered in the core while PortType still says TCP, so a dead connection and a
  // closed one can be told apart.
  EXPECT_TRUE(c.core().SocketError);
  c->ClosePort();
  EXPECT_EQ(wire().sock, FakeWire::Sock::Closed);
}

TEST_F(Ports, PeerCloseRaisesTCPCloseAndKeepsTheLinkUntilClosePort) {
  wire().onWaitOne = [&] { wire().listener->OnSocketConnect(); };
  ASSERT_EQ(c->OpenPortRem("127.0.0.1"), 0);
  wire().listener->OnSocketClose();
  EXPECT_EQ(events.seen, std::vector<std::string>{"TCPClose"});
  EXPECT_EQ(c.core().PortType, 2);
  c->ClosePort();
  EXPECT_EQ(c.core().PortType, 0);
  EXPECT_EQ(wire().runOnceCalls, 1);
  // ClosePort adds no second TCPClose to the one the peer's close raised.
  EXPECT_EQ(events.seen.size(), 1u);
}

TEST_F(Ports, ClosePortWithoutALinkDoesNothing) {
  c->ClosePort();
  // Both counters at 0 show that the call neither runs the loop nor touches the socket.
  EXPECT_EQ(wire().runOnceCalls, 0);
  EXPECT_EQ(wire().socketCloses, 0);
  EXPECT_TRUE(events.seen.empty());
}

// ClosePort keeps the model, so commands work after reopening without a new SetUp.
TEST_F(Ports, ClosePortKeepsTheModel) {
  ASSERT_EQ(c->OpenPortUDP("127.0.0.1"), 0);
  // Set directly in the core, which spares the test a SetUp exchange with a terminal.
  c.core().Model = 5;
  c.core().ModelVariant = 1;
  c->ClosePort();
  EXPECT_EQ(c.core().Model, 5);
  EXPECT_EQ(c.core().ModelVariant, 1);
}

TEST_F(Ports, SetConfigOCXKeysAreExact) {
  struct Case {
    const char* key;
    Integer value;
    Byte result;
  } cases[] = {{"PAR_TCP_TOUT", 10, 0}, {"PAR_RETRY_TOUT", 3, 0}, {"PAR_RETRY_NUM", 5, 0},
               {"par_tcp_tout", 99, 1}, {"PAR_TCP_TOUT ", 99, 1}, {"", 99, 1}};
  // Keys match by exact text: lower case, a trailing blank or an empty key gives 1. Key and value
  // go in by reference, so they are also checked for being unchanged.
  for (const Case& k : cases) {
    String key = k.key;
    Integer v = k.value;
    EXPECT_EQ(c->SetConfigOCX(key, v), k.result) << k.key;
    EXPECT_EQ(key, k.key);
    EXPECT_EQ(v, k.value);
  }
  // Still 10, so the 99 of the refused rows was not stored.
  EXPECT_EQ(c.core().TcpTimeout, 10);
  EXPECT_EQ(c.core().RetryTimeout, 3);
  EXPECT_EQ(c.core().RetryNum, 5);
}

TEST_F(Ports, TransmitFrameOnEachLink) {
  std::vector<Byte> arg{0x41, 0x42, 0x43};
  Core& core = c.core();

  core.TransmitFrame(link::BuildFrame(0xBD, 2, arg, 1, false));  // no link: nothing
  EXPECT_TRUE(wire().Sent().empty());

  Byte port = 1;
  String settings;
  ASSERT_EQ(c->OpenPortCom(port, settings), 0);
  std::string text = link::BuildFrame(0xBD, 2, arg, 1, false);
  core.TransmitFrame(text);
  EXPECT_EQ(wire().serialWrites, std::vector<std::string>{text});
  // A serial write does not run the message loop, while the socket send further down runs it once.
  EXPECT_EQ(wire().runOnceCalls, 0);
  c->ClosePort();

  ASSERT_EQ(c->OpenPortUDP("127.0.0.1"), 0);
  // The last argument has to match the link: for UDP the core turns this form into the datagram
  // before sending it.
  core.TransmitFrame(link::BuildFrame(0xBD, 2, arg, 1, true));
  ASSERT_EQ(wire().socketSends.size(), 1u);
  // The length is given because the data holds zero bytes, at which the literal would otherwise
  // end.
  EXPECT_EQ(wire().socketSends[0],
            std::string("\xBD\x00\x02\x41\x42\x13\x17\x26\x62\x00\x01\x43", 12));
  EXPECT_EQ(wire().runOnceCalls, 1);

  // BuildFrame returns an empty string when the counts exceed its limit, so such a result can be
  // passed on without sending a stray packet.
  core.TransmitFrame("");  // an empty frame puts nothing on the wire
  EXPECT_EQ(wire().socketSends.size(), 1u);
}

}  // namespace
}  // namespace trax
