// The frame trace: what the observer sees of the frames sent, received and dropped.
#include <gtest/gtest.h>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;
using Kind = FrameTrace::Kind;

std::string Hex(std::span<const Byte> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (Byte b : bytes) {
    if (!s.empty()) s += ' ';
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

// The wire bytes with control characters shown as <02>, so that expectations stay readable.
std::string Shown(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      const Byte b[] = {c};
      s += "<" + Hex(b) + ">";
    }
  }
  return s;
}

// One line per trace: "out#1 00 NA 0 [] []", "in 7E NA 2 [11 22] []", "drop noise 'A'".
std::string Line(const FrameTrace& t) {
  std::string s;
  switch (t.kind) {
    case Kind::kSent:
      s = "out#" + std::to_string(t.attempt);
      break;
    case Kind::kReceived:
      s = "in";
      break;
    case Kind::kDropped:
      s = "drop " + std::string(ReasonText(t.reason)) + " '" + Shown(t.bytes) + "'";
      if (!t.from.empty()) s += " from " + std::string(t.from);
      break;
  }
  if (t.datagram) s += " udp";
  if (t.decoded) {
    const Byte op[] = {t.opc};
    s += " " + Hex(op) + " NA " + std::to_string(t.na) + " [" + Hex(t.args) + "] [" +
         Hex(t.extended) + "]";
  }
  return s;
}

// A control on the fake platform whose traces are kept as lines, with their ticks and bytes.
struct Traced : Terminal {
  Strings lines;
  std::vector<unsigned long> ticks;
  Strings bytes;
  Traced() {
    ctl().SetFrameObserver([this](const FrameTrace& t) {
      lines.push_back(Line(t));
      ticks.push_back(t.tick);
      bytes.emplace_back(t.bytes);
    });
  }
  Strings TakeLines() { return std::exchange(lines, {}); }
};

const std::string kGood = Terminal::Frame(0x7E, {0x11, 0x22});
const std::string kGoodLine = "in 7E NA 2 [11 22] []";
const std::string kExt = Terminal::Frame(0x7E, {0x41}, {0x43, 0x44});

std::string SpoilLastDigit(std::string frame, std::size_t fromEnd = 2) {
  char& c = frame[frame.size() - fromEnd];
  c = c == '0' ? '1' : '0';
  return frame;
}

struct ReceiveCase {
  const char* name;
  std::vector<std::string> pieces;  // one receive notification each
  int ticksAfter;
  Strings lines;
};

class TraceReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(TraceReceive, ShowsFramesAndDrops) {
  Traced t;
  t.Ready(1);
  t.TakeLines();
  for (const std::string& p : GetParam().pieces) t.Receive(p);
  t.Tick(GetParam().ticksAfter);
  EXPECT_EQ(t.TakeLines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Trace, TraceReceive,
    ::testing::Values(
        ReceiveCase{"WholeFrame", {kGood}, 0, {kGoodLine}},
        ReceiveCase{"SplitFrame", {kGood.substr(0, 5), kGood.substr(5)}, 0, {kGoodLine}},
        ReceiveCase{"ExtendedBlock", {kExt}, 0, {"in 7E NA 1 [41] [43 44]"}},
        ReceiveCase{"NoiseBeforeAndBetween",
                    {"AB" + kGood + "\r\n" + kGood},
                    0,
                    {"drop noise 'AB'", kGoodLine, "drop noise '<0D><0A>'", kGoodLine}},
        ReceiveCase{"NoiseAlone", {"xyz"}, 0, {"drop noise 'xyz'"}},
        ReceiveCase{"BadChecksum",
                    {SpoilLastDigit(kGood) + kGood},
                    0,
                    {"drop bad checksum '" + Shown(SpoilLastDigit(kGood)) + "'", kGoodLine}},
        ReceiveCase{"BadExtendedChecksum",
                    {SpoilLastDigit(kExt)},
                    0,
                    {"drop bad extended block '" + Shown(SpoilLastDigit(kExt)) + "'"}},
        ReceiveCase{"BrokenByACharacter",
                    {"\x02"
                     "7E00x" +
                     kGood},
                    0,
                    {"drop broken frame '<02>7E00x'", kGoodLine}},
        ReceiveCase{"BrokenByANewStx",
                    {"\x02"
                     "7E0002" +
                     kGood},
                    0,
                    {"drop broken frame '<02>7E0002'", kGoodLine}},
        ReceiveCase{"PartialFrameTimesOut",
                    {kGood.substr(0, 6)},
                    5,
                    {"drop partial frame timed out '<02>7E000'"}},
        ReceiveCase{"PartialFrameWithinTheSilence", {kGood.substr(0, 6)}, 4, {}},
        ReceiveCase{"TooLong",
                    {"\x02"
                     "7E0FFF" +
                     std::string(2000, '0')},
                    0,
                    // The character that overflows, and the rest, are outside any frame.
                    {"drop frame too long '<02>7E0FFF" + std::string(1994, '0') + "'",
                     "drop noise '0'", "drop noise '00000'"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Trace, RetriesCountTheirAttemptsAndTicks) {
  Traced t;
  t.Ready(1);
  t.TakeLines();
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  t.Tick(7);  // the attempt time runs out: the second attempt
  t.Tick(7);  // the third
  t.Tick(7);  // the last one runs out: NodeTimeOut, nothing more is sent
  EXPECT_EQ(t.TakeLines(),
            (Strings{"out#1 00 NA 0 [] []", "out#2 00 NA 0 [] []", "out#3 00 NA 0 [] []"}));
  EXPECT_EQ(t.ticks, (std::vector<unsigned long>{0, 7, 14}));
  EXPECT_EQ(t.bytes[0], Terminal::Frame(0x00));
  EXPECT_EQ(t.bytes[1], t.bytes[0]);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
}

TEST(Trace, ReceivedFrameComesBeforeItsEvents) {
  Traced t;
  t.Ready(1);
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
    t.lines.push_back("event " + std::string(e.name));
  };
  t.Receive(Terminal::Frame(0x00));
  EXPECT_EQ(t.TakeLines(),
            (Strings{"out#1 00 NA 0 [] []", "in 00 NA 0 [] []", "event AnsTestNodeLink"}));
}

TEST(Trace, SentFrameWithExtendedBlockIsDecoded) {
  Traced t;
  t.Ready(1);
  t.TakeLines();
  ASSERT_EQ(t.ctl().SendTrama(0x7E, 1, {0x41, 0x42, 0x43}, 2), 0);
  EXPECT_EQ(t.TakeLines(), Strings{"out#1 7E NA 1 [41] [42 43]"});
  EXPECT_EQ(t.bytes.back(), t.wire().Sent().back());
}

TEST(Trace, DatagramsInTheirOwnForm) {
  Traced t;
  t.OpenUdp();
  t.SelectModel(1);
  ASSERT_EQ(t.ctl().SendTrama(0x7E, 1, {0x41, 0x42}, 1), 0);
  const std::string sent = t.wire().Sent().back();
  ASSERT_EQ(t.bytes.back(), sent);  // the datagram, not the text it was built from
  t.Receive(std::string("\x7E\x00\x02\x11\x22\x00", 6));
  t.Receive(std::string("\x7E\x00", 2));
  t.wire().listener->OnDatagramDropped(std::string("\x7E\x00\x00\x00", 4), "192.0.2.7:5500");
  EXPECT_EQ(t.TakeLines(),
            (Strings{"out#1 udp 7E NA 1 [41] [42]", "in udp 7E NA 2 [11 22] []",
                     "drop undecodable '~<00>' udp",
                     "drop datagram from a stranger '~<00><00><00>' from 192.0.2.7:5500 udp"}));
}

TEST(Trace, SerialLineErrorDropsThePartialFrame) {
  Traced t;
  t.OpenSerial();
  t.SelectModel(1);
  t.wire().listener->OnSerial(platform::kSerialReasonReceive, kGood.substr(0, 4));
  t.wire().listener->OnSerial(platform::kSerialReasonLineError, {});
  t.wire().listener->OnSerial(platform::kSerialReasonReceive, kGood);
  EXPECT_EQ(t.TakeLines(), (Strings{"drop serial line error '<02>7E0'", kGoodLine}));
}

TEST(Trace, TurnedOffAndAnObserverThatThrows) {
  Traced t;
  t.Ready(1);
  t.ctl().SetFrameObserver({});
  t.Receive("noise" + kGood);
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  EXPECT_TRUE(t.TakeLines().empty());
  t.rec.Take();
  // An observer that throws changes nothing for the control: the answer still retires.
  t.ctl().SetFrameObserver([](const FrameTrace&) { throw std::runtime_error("observer"); });
  t.Receive(Terminal::Frame(0x00));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsTestNodeLink"});
}

}  // namespace
}  // namespace trax
