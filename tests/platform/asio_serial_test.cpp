// The serial port of the Asio platform on a pseudo-terminal: line settings, open failures,
// bytes both ways, a line that goes away.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "link/frame.h"
#include "tests/platform/loopback.h"

namespace trax::asio_test {
namespace {

using platform::Parity;
using platform::SerialSettings;
using platform::StopBits;

constexpr tcflag_t kLineBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// ------------------------------------------------------------------ termios of the settings

struct LineCase {
  const char* text;
  speed_t speed;
  tcflag_t bits;  // the kLineBits that the settings set
};

class LineSettings : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineSettings, RawLineWithExactlyTheseBits) {
  const LineCase& c = GetParam();
  // Start from a line in the state another program may have left it: cooked, echoing, with
  // both kinds of flow control and every line bit set.
  termios t{};
  t.c_iflag = ICRNL | IXON | IXOFF | IXANY | ISTRIP | INLCR | IGNCR | BRKINT;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  t.c_cflag = kLineBits | CRTSCTS | HUPCL;
  cfsetispeed(&t, B300);
  cfsetospeed(&t, B300);

  platform::ApplyLineSettings(t, *platform::ParseSerialSettings(c.text));

  EXPECT_EQ(cfgetispeed(&t), c.speed);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(t.c_cflag & kLineBits, c.bits);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "no hardware handshake";
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << "no software handshake";
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, LineSettings,
                         ::testing::Values(LineCase{"19200,n,8,1", B19200, CS8},
                                           LineCase{"9600,e,7,2", B9600, CS7 | PARENB | CSTOPB},
                                           LineCase{"300,o,5,1", B300, CS5 | PARENB | PARODD},
                                           LineCase{"115200,m,6,2", B115200,
                                                    CS6 | PARENB | CMSPAR | PARODD | CSTOPB},
                                           LineCase{"2400,s,8,1", B2400, CS8 | PARENB | CMSPAR},
                                           LineCase{"1000000,N,8,1", B1000000, CS8}));

TEST(LineSettings, OnePointFiveStopBitsAndUnknownSpeedsAreRefused) {
  termios t{};
  EXPECT_THROW(platform::ApplyLineSettings(t, *platform::ParseSerialSettings("19200,n,8,1.5")),
               std::invalid_argument);
  EXPECT_THROW(platform::ApplyLineSettings(t, *platform::ParseSerialSettings("12345,n,8,1")),
               std::invalid_argument);
}

// ------------------------------------------------------------- through the control, on a pty

class SerialOnPty : public ::testing::Test {
 protected:
  static constexpr Byte kPort = 3;
  asio::io_context io;
  Pty pty;
  TappedControl c{io, Options(pty.path)};

  static ControlOptions Options(const std::string& path) {
    ControlOptions o;
    o.serialDevices[kPort] = path;
    return o;
  }
  Byte Open(String settings) {
    Byte port = kPort;
    return c->OpenPortCom(port, settings);
  }
  // The bytes that reach the master within the limit.
  std::string MasterReads(std::size_t n) { return ReadN(pty.master.get(), n, 1s); }
};

TEST_F(SerialOnPty, DefaultSettingsGiveARawLineAt19200) {
  ASSERT_EQ(Open("19200,n,8,1"), rc::kAccepted);
  EXPECT_EQ(c.core().PortType, 1);
  EXPECT_EQ(c.core().SerialPortNo, kPort);
  termios t = pty.SlaveAttributes();
  EXPECT_EQ(cfgetospeed(&t), speed_t{B19200});
  EXPECT_EQ(cfgetispeed(&t), speed_t{B19200});
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
  EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

TEST_F(SerialOnPty, EmptySettingsOpenAtTheDefaultAndHandItBack) {
  String settings;
  Byte port = kPort;
  ASSERT_EQ(c->OpenPortCom(port, settings), rc::kAccepted);
  EXPECT_EQ(settings, "19200,n,8,1");
  termios t = pty.SlaveAttributes();
  EXPECT_EQ(cfgetospeed(&t), speed_t{B19200});
}

// A pseudo-terminal keeps the speed, the stop bits and the kind of parity that the line was
// given; it always reports eight data bits without a parity bit (PARENB and CSIZE are its
// own), which the table of LineSettings covers instead.
struct PtyCase {
  const char* text;
  speed_t speed;
  tcflag_t kept;  // of PARODD | CMSPAR | CSTOPB
};

class SerialOnPtyLines : public SerialOnPty, public ::testing::WithParamInterface<PtyCase> {};

TEST_P(SerialOnPtyLines, TheLineCarriesTheSettings) {
  const PtyCase& p = GetParam();
  ASSERT_EQ(Open(p.text), rc::kAccepted) << p.text;
  termios t = pty.SlaveAttributes();
  EXPECT_EQ(cfgetospeed(&t), p.speed);
  EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR | CSTOPB), p.kept);
}

INSTANTIATE_TEST_SUITE_P(Texts, SerialOnPtyLines,
                         ::testing::Values(PtyCase{"9600,e,7,2", B9600, CSTOPB},
                                           PtyCase{"4800,o,8,1", B4800, PARODD},
                                           PtyCase{"1200,m,8,1", B1200, CMSPAR | PARODD},
                                           PtyCase{"57600,s,8,2", B57600, CMSPAR | CSTOPB},
                                           PtyCase{"9600,n,8,1", B9600, 0}));

class SerialOnPtyRefused : public SerialOnPty, public ::testing::WithParamInterface<const char*> {};

TEST_P(SerialOnPtyRefused, OpenFailsWith255AndNoLink) {
  EXPECT_EQ(Open(GetParam()), rc::kRunTimeError) << GetParam();
  EXPECT_EQ(c.core().PortType, 0);
  EXPECT_EQ(c.core().SerialPortNo, 0);
  // Nothing was left half open: the good settings open the same port afterwards.
  EXPECT_EQ(Open("19200,n,8,1"), rc::kAccepted);
}

INSTANTIATE_TEST_SUITE_P(Texts, SerialOnPtyRefused,
                         ::testing::Values("19200,x,8,1", "abc", "19200,n,9,1", "19200,n,8,1,",
                                           "19200,n,8", "19200,n,8,1.5", "12345,n,8,1"));

TEST_F(SerialOnPty, AMissingDeviceGives255) {
  ControlOptions o;
  o.serialDevices[kPort] = "/dev/no-such-serial-device";
  TappedControl other(io, o);
  Byte port = kPort;
  String settings = "19200,n,8,1";
  EXPECT_EQ(other->OpenPortCom(port, settings), rc::kRunTimeError);
  EXPECT_EQ(other.core().PortType, 0);
}

TEST_F(SerialOnPty, APortThatAnotherControlHoldsIsInUse) {
  ASSERT_EQ(Open("19200,n,8,1"), rc::kAccepted);
  TappedControl other(io, Options(pty.path));
  Byte port = kPort;
  String settings = "19200,n,8,1";
  EXPECT_EQ(other->OpenPortCom(port, settings), rc::kRunTimeError);
  EXPECT_EQ(other.core().PortType, 0);
  // Once the first one lets go, the second one gets it.
  c->ClosePort();
  EXPECT_EQ(other->OpenPortCom(port, settings), rc::kAccepted);
}

TEST_F(SerialOnPty, EveryByteGoesOutUnchanged) {
  ASSERT_EQ(Open("19200,n,8,1"), rc::kAccepted);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string frame = link::BuildFrame(0x61, 1, std::vector<Byte>{0x02}, 0, false);
  c.core().TransmitFrame(frame);
  c.core().TransmitFrame(all);  // CR, LF, XON, XOFF, DEL, 8-bit bytes: no line processing
  EXPECT_EQ(MasterReads(frame.size() + all.size()), frame + all);
}

TEST_F(SerialOnPty, BytesFromTheTerminalArriveInOrderInPiecesOfAnySize) {
  ASSERT_EQ(Open("19200,n,8,1"), rc::kAccepted);
  std::string sent;
  std::mt19937 rnd(7);
  for (int i = 0; i < 12000; ++i) sent.push_back(static_cast<char>(i % 256 ^ (i / 256)));
  std::size_t pos = 0;
  while (pos < sent.size()) {
    std::size_t n = std::min<std::size_t>(1 + rnd() % 700, sent.size() - pos);
    WriteAll(pty.master.get(), std::string_view(sent).substr(pos, n));
    pos += n;
    ASSERT_TRUE(RunUntil(io, [&] { return c.rec->serialBytes.size() == pos; }))
        << "received " << c.rec->serialBytes.size() << " of " << pos;
  }
  EXPECT_EQ(c.rec->serialBytes, sent);
  for (const auto& [reason, bytes] : c.rec->serial) {
    EXPECT_EQ(reason, platform::kSerialReasonReceive);
    EXPECT_FALSE(bytes.empty());
  }
}

TEST_F(SerialOnPty, AWaitInsideADeliveryStillReceivesFromTheSameLine) {
  ASSERT_EQ(Open("19200,n,8,1"), rc::kAccepted);
  std::string outerAfterNested;
  c.rec->onSerial = [&](int, std::string_view bytes) {
    if (bytes != "first") return;
    WriteAll(pty.master.get(), "second");
    const auto end = Clock::now() + 1s;
    while (c.rec->serialBytes.find("second") == std::string::npos && Clock::now() < end)
      c.core().plat().Pump().WaitOne();
    // The nested delivery used a buffer of its own: these bytes are still intact.
    outerAfterNested = std::string(bytes);
  };
  WriteAll(pty.master.get(), "first");
  ASSERT_TRUE(RunUntil(io, [&] { return !outerAfterNested.empty(); }));
  EXPECT_EQ(outerAfterNested, "first");
  EXPECT_EQ(c.rec->serialBytes, "firstsecond");
}

TEST_F(SerialOnPty, ClosingTheOtherEndGivesOneLineErrorAndNoBusyLoop) {
  ASSERT_EQ(Open("19200,n,8,1"), rc::kAccepted);
  WriteAll(pty.master.get(), "abc");
  ASSERT_TRUE(RunUntil(io, [&] { return c.rec->serialBytes == "abc"; }));
  pty.master.Reset();
  pty.slave.Reset();
  ASSERT_TRUE(RunUntil(io, [&] { return c.rec->lineErrors == 1; }));
  const auto& last = c.rec->serial.back();
  EXPECT_GT(last.first, 10);
  EXPECT_TRUE(last.second.empty());

  // Reading has stopped: the loop sleeps until the next tick instead of spinning on the
  // dead line.
  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  RunFor(io, 400ms);
  double wall = Seconds(Clock::now() - t0);
  EXPECT_LT(ProcessCpuSeconds() - cpu0, wall / 10);
  EXPECT_EQ(c.rec->lineErrors, 1);
  EXPECT_EQ(c.core().PortType, 1) << "the host closes the port";
  c->ClosePort();
  EXPECT_EQ(c.core().PortType, 0);
}

TEST_F(SerialOnPty, NothingArrivesFromAPortClosedAndNothingFromBeforeAnOpen) {
  ASSERT_EQ(Open("19200,n,8,1"), rc::kAccepted);
  c->ClosePort();
  WriteAll(pty.master.get(), "while closed");
  RunFor(io, 100ms);
  EXPECT_TRUE(c.rec->serial.empty());
  // Opening again starts from an empty line.
  ASSERT_EQ(Open("19200,n,8,1"), rc::kAccepted);
  WriteAll(pty.master.get(), "now");
  ASSERT_TRUE(RunUntil(io, [&] { return c.rec->serialBytes.size() >= 3; }));
  RunFor(io, 50ms);
  EXPECT_EQ(c.rec->serialBytes, "now");
}

// ------------------------------------------------------------ the platform's port directly

TEST(AsioSerial, WriteToAClosedPortThrowsAndCloseTwiceIsHarmless) {
  asio::io_context io;
  auto p = platform::MakeAsioPlatform(io);
  Recorder rec;
  p->SetListener(&rec);
  EXPECT_FALSE(p->Serial().IsOpen());
  EXPECT_THROW(p->Serial().Write("x"), std::exception);
  p->Serial().Close();
  Pty pty;
  p->Serial().Open(pty.path, SerialSettings{});
  EXPECT_TRUE(p->Serial().IsOpen());
  p->Serial().Close();
  p->Serial().Close();
  EXPECT_FALSE(p->Serial().IsOpen());
  EXPECT_THROW(p->Serial().Write("x"), std::exception);
}

}  // namespace
}  // namespace trax::asio_test
