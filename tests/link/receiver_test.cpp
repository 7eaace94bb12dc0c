/*
 * Checks the receiving side from bytes on a link to events. Bytes given to a Terminal are
 * assembled in the core's rx buffers, decoded into an answer and offered to the parsers of the
 * selected model; the recorder then holds the events as text. Most tests use Model 1 and codes
 * such as 7Eh that end at the raw parser, so the event shows exactly what was decoded. Two
 * parameterised suites cover text streams and UDP datagrams, single tests cover limits, silence,
 * line errors and nested delivery, and the last ones call DecodeAnswer directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "control/core.h"
#include "link/dispatch.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Fourteen characters: STX, "7E", "0002", "1122", checksum, ETX. The checksum is the low byte of
// the sum of the characters after STX: 7Ch + C2h + C6h = 204h, so "04". The cut points used below
// count on this layout.
const std::string kGood = Terminal::Frame(0x7E, {0x11, 0x22});
// The event shows numbers in decimal: code 7Eh is 126, the arguments 11h 22h are 17,34. The 830 is
// the size of the array, and the last number is the extended count.
const std::string kGoodEvent = "AnsSendTrama 126 2 [830:17,34] 0";

struct StreamCase {
  // Becomes part of the test's name, so it must be unique in its suite and hold just letters,
  // digits or underscores.
  const char* name;
  std::vector<std::string> pieces;  // one receive notification each
  Strings events;
};

class Stream : public ::testing::TestWithParam<StreamCase> {};

// The pieces follow each other with no tick between them, so a partial frame never ages here; just
// the content and the cuts matter.
TEST_P(Stream, Assembles) {
  Terminal t;
  t.Ready(1);
  for (const std::string& p : GetParam().pieces) t.Receive(p);
  EXPECT_EQ(t.rec.Take(), GetParam().events);
}

// Same start as a plain frame, but ETB replaces the ETX and a second block follows with its own
// count, data, checksum and ETX: 23 characters.
const std::string kExt = Terminal::Frame(0x7E, {0x41, 0x42}, {0x43});

// The split case cuts inside the count: STX "7E0", then "002", then the rest. In the raw block the
// data bytes 03h and 17h equal ETX and ETB, yet are kept as data because the count of 3 governs,
// and the byte after them (99h) is not reported. Cases that end with kGood show that the receiver
// finds its way back after a broken frame. 4000h is 16384, the first count whose double no longer
// fits a signed 16-bit number.
INSTANTIATE_TEST_SUITE_P(
    Receiver, Stream,
    ::testing::Values(
        StreamCase{"WholeFrame", {kGood}, {kGoodEvent}},
        StreamCase{"SplitOverNotifications",
                   {kGood.substr(0, 4), kGood.substr(4, 3), kGood.substr(7)},
                   {kGoodEvent}},
        StreamCase{"OneCharacterAtATime",
                   [] {
                     std::vector<std::string> v;
                     for (char ch : kGood) v.emplace_back(1, ch);
                     return v;
                   }(),
                   {kGoodEvent}},
        StreamCase{"TwoFramesInOne",
                   {kGood + Terminal::Frame(0x7D)},
                   {kGoodEvent, "AnsSendTrama 125 0 [830:] 0"}},
        StreamCase{"NoiseBeforeStx", {"A\x03\x17zz" + kGood}, {kGoodEvent}},
        StreamCase{"LowerCaseDigitDiscards",
                   {"\x02"
                    "7e0000"
                    "00\x03",
                    kGood},
                   {kGoodEvent}},
        StreamCase{"ShortArgumentList",
                   {"\x02"
                    "7E0002"
                    "11"
                    "\x03",
                    "00\x03"},  // ETX where a digit belongs
                   {}},
        StreamCase{"BadChecksumDropped", {kGood.substr(0, kGood.size() - 3) + "00\x03"}, {}},
        StreamCase{"NeitherEtxNorEtbAfterChecksum",
                   {kGood.substr(0, kGood.size() - 1) + "\x04", kGood},
                   {kGoodEvent}},
        StreamCase{"ExtendedBlock", {kExt}, {"AnsSendTrama 126 2 [830:65,66,67] 1"}},
        StreamCase{"BadExtendedChecksumDropped", {kExt.substr(0, kExt.size() - 3) + "00\x03"}, {}},
        StreamCase{"WrongEndOfExtendedBlock",
                   {kExt.substr(0, kExt.size() - 1) + "0", kGood},
                   {kGoodEvent}},
        // A raw-byte extended block: "&b", count, data, one further byte, ETX.
        StreamCase{"RawExtendedBlockCompletes",
                   {Terminal::Frame(0x7E, {0x41, 0x42}).substr(0, 13) + "\x17&b" +
                    B({0x00, 0x03, 0x02, 0x03, 0x17, 0x99, 0x03})},
                   {"AnsSendTrama 126 2 [830:65,66,2,3,23] 3"}},
        StreamCase{
            "RawExtendedBlockWithoutEtxDiscarded",
            {Terminal::Frame(0x7E).substr(0, 9) + "\x17&b" + B({0x00, 0x01, 0x55, 0x99, 0x04}),
             kGood},
            {kGoodEvent}},
        // An STX inside a broken frame starts the next frame, which then arrives whole.
        StreamCase{"StxRestartsInHeader",
                   {"\x02"
                    "7E0" +
                    kGood},
                   {kGoodEvent}},
        StreamCase{"StxRestartsInArguments",
                   {"\x02"
                    "7E00021" +
                    kGood},
                   {kGoodEvent}},
        StreamCase{"StxRestartsWhereEtxBelongs",
                   {kGood.substr(0, kGood.size() - 1) + kGood},
                   {kGoodEvent}},
        StreamCase{"StxRestartsInHexExtendedBlock",
                   {kExt.substr(0, kExt.size() - 5) + kGood},
                   {kGoodEvent}},
        // A huge count cannot overflow; the frame is cut and the next one still arrives.
        StreamCase{"CountOf4000hOrMore",
                   {"\x02"
                    "7E4000" +
                        std::string(100, '0'),
                    kGood},
                   {kGoodEvent}},
        StreamCase{"NegativeCount",
                   {"\x02"
                    "7EFFFF"
                    "00\x03",
                    kGood},
                   {kGoodEvent}},
        StreamCase{"NoStxNoFrame", {kGood.substr(1)}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit lies between 4 and 5 ticks of silence. After the drop, the rest of the frame arrives
// without an STX and is passed over as noise, which leaves the buffer empty.
TEST(Receiver, SilenceOfFiveTicksDropsThePartialFrame) {
  Terminal t;
  t.Ready(1);
  t.Receive(kGood.substr(0, 5));
  t.Tick(4);
  t.Receive(kGood.substr(5));
  EXPECT_EQ(t.rec.Take(), Strings{kGoodEvent});  // 4 ticks: still whole

  t.Receive(kGood.substr(0, 5));
  t.Tick(5);
  t.Receive(kGood.substr(5));
  EXPECT_TRUE(t.rec.Take().empty());
  EXPECT_TRUE(t.core().rx.RxBuffer.empty());
}

TEST(Receiver, TwoThousandCharacterLimit) {
  Terminal t;
  t.Ready(1);
  // A frame announcing 1000 argument bytes would need 2010 characters: it is cut at 2000.
  std::vector<Byte> args(1000, 0x10);
  // Ten fixed characters and two digits for each of 1000 bytes make the 2010. What follows the cut
  // holds no STX until kGood begins, so that frame is still found.
  std::string big = link::BuildFrame(0x7E, 1000, args, 0, false);
  t.Receive(big + kGood);
  EXPECT_EQ(t.rec.Take(), Strings{kGoodEvent});
  EXPECT_LE(t.core().rx.RxBuffer.size() + t.core().rx.ExtBuffer.size(), 2001u);

  // Endless digits never grow the buffers beyond the limit.
  t.Receive(
      "\x02"
      "7E0300" +
      std::string(5000, 'A'));
  // 0300h announces 768 bytes, or 1536 digits, so the 5000 characters run far past the place where
  // the checksum and ETX are due.
  EXPECT_LE(t.core().rx.RxBuffer.size(), 2001u);
}

// An answer whose count does not fit the 830 arguments is dropped without harm.
TEST(Receiver, CountsBeyondTheArgumentArrayAreDropped) {
  Terminal t;
  t.Ready(1);
  // The two refused frames have 1672 and 1679 characters, below the 2000 limit, so it is the
  // argument count that stops them. The sum of both counts matters: 831 and 800 + 31 are one too
  // many, 800 + 30 = 830 just fits.
  std::vector<Byte> args(900, 0x01);
  t.Receive(link::BuildFrame(0x7E, 831, args, 0, false));
  t.Receive(link::BuildFrame(0x7E, 800, args, 31, false));
  EXPECT_TRUE(t.rec.Take().empty());
  t.Receive(link::BuildFrame(0x7E, 800, args, 30, false));
  EXPECT_EQ(t.rec.Take().size(), 1u);
}

TEST(Receiver, SerialLineErrorDropsThePartialFrame) {
  Terminal t;
  t.OpenSerial();
  t.SelectModel(1);
  // Calls the listener directly because the reason code matters here; 2 is the one that delivers
  // data. The notice in between drops the first six characters, so the other eight come without an
  // STX and give nothing. Of the two whole frames after that, the one with reason 2 raises the
  // single event.
  t.wire().listener->OnSerial(2, kGood.substr(0, 6));
  t.wire().listener->OnSerial(1009, "");
  t.wire().listener->OnSerial(2, kGood.substr(6));
  t.wire().listener->OnSerial(2, kGood);
  t.wire().listener->OnSerial(3, kGood);  // a reason that is neither data nor error
  EXPECT_EQ(t.rec.Take(), Strings{kGoodEvent});
}

// The link is open but SelectModel is not called, so even complete frames raise no event.
TEST(Receiver, NothingIsDispatchedBeforeAModelIsChosen) {
  Terminal t;
  t.OpenTcp();
  t.Receive(kGood + Terminal::Frame(0x00));
  EXPECT_TRUE(t.rec.Take().empty());
}

// Bytes that arrive inside an event handler (which let the loop run) are assembled after the
// ones already received, never in between.
TEST(Receiver, NestedDeliveryKeepsTheOrder) {
  Terminal t;
  t.Ready(1);
  bool nested = false;
  t.rec.onEvent = [&](const EventInfo&, std::vector<Value>&) {
    // Without the flag, the event of the nested frame would deliver another one, and so on without
    // end.
    if (!nested) {
      nested = true;
      t.Receive(Terminal::Frame(0x7C));
    }
  };
  // Both frames come in one delivery, so 7Dh is already waiting when the handler for 7Eh brings in
  // 7Ch. The expected order is therefore 126, 125, 124.
  t.Receive(kGood + Terminal::Frame(0x7D));
  EXPECT_EQ(t.rec.Take(),
            (Strings{kGoodEvent, "AnsSendTrama 125 0 [830:] 0", "AnsSendTrama 124 0 [830:] 0"}));
}

struct DatagramCase {
  const char* name;
  std::string datagram;
  Strings events;
};

class Datagram : public ::testing::TestWithParam<DatagramCase> {};

// UDP gets its own suite because a datagram carries raw bytes without STX or ETX and is converted
// as a whole, never joined with the next one.
TEST_P(Datagram, Converts) {
  Terminal t;
  t.OpenUdp();
  t.SelectModel(1);
  t.Receive(GetParam().datagram);
  EXPECT_EQ(t.rec.Take(), GetParam().events);
}

// Layout: code, count in two bytes with the high one first, arguments, one checksum byte; an
// extended part adds 17h 26h 62h, its own count and its data. Three bytes are too few even without
// arguments, since the checksum byte is missing. The count 0340h is 832, beyond the 830 arguments.
// Plain and ChecksumNotTested differ just in the checksum byte and give the same event.
INSTANTIATE_TEST_SUITE_P(
    Receiver, Datagram,
    ::testing::Values(
        DatagramCase{"ThreeBytesIgnored", B({0x7E, 0x00, 0x00}), {}},
        DatagramCase{"Plain", B({0x7E, 0x00, 0x02, 0x11, 0x22, 0x00}), {kGoodEvent}},
        DatagramCase{"ChecksumNotTested", B({0x7E, 0x00, 0x02, 0x11, 0x22, 0xEE}), {kGoodEvent}},
        DatagramCase{"Extended",
                     B({0x7E, 0x00, 0x02, 0x41, 0x42, 0x13, 0x17, 0x26, 0x62, 0x00, 0x01, 0x43}),
                     {"AnsSendTrama 126 2 [830:65,66,67] 1"}},
        DatagramCase{
            "TwoBytesAfterChecksumIgnored", B({0x7E, 0x00, 0x01, 0x41, 0x13, 0x17, 0x26}), {}},
        DatagramCase{"BrokenMarkerIgnored",
                     B({0x7E, 0x00, 0x01, 0x41, 0x13, 0x17, 0x26, 0x63, 0x00, 0x01, 0x43}),
                     {}},
        DatagramCase{"ExtendedCountBeyondTheBytes",
                     B({0x7E, 0x00, 0x01, 0x41, 0x13, 0x17, 0x26, 0x62, 0x00, 0x05, 0x43}),
                     {}},
        DatagramCase{"FewerArgumentsThanAnnounced", B({0x7E, 0x00, 0x05, 0x41}), {}},
        DatagramCase{"CountBeyond830", B({0x7E, 0x03, 0x40, 0x00}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The control decodes into one answer of its own and clears just the arguments it wrote; an
// answer that arrives while that one is being dispatched gets one of its own.
TEST(Receiver, EachAnswerSeesOnlyItsOwnArgumentsAlsoWhenOneArrivesInsideAnother) {
  Terminal t;
  t.Ready(1);
  bool nested = false;
  t.rec.onEvent = [&](const EventInfo&, std::vector<Value>&) {
    if (nested) return;
    nested = true;
    // Arrives while the answer to kGood is still being dispatched; its 33h must show as 51 alone,
    // without the 34 that the outer answer holds in second place.
    t.Receive(Terminal::Frame(0x7E, {0x33}));
  };
  t.Receive(kGood);
  // One argument after an answer with two: a leftover would show as 68,34. The next frame has none
  // at all and must show an empty list.
  t.Receive(Terminal::Frame(0x7E, {0x44}));
  t.Receive(Terminal::Frame(0x7D));
  EXPECT_EQ(t.rec.Take(),
            (Strings{kGoodEvent, "AnsSendTrama 126 1 [830:51] 0", "AnsSendTrama 126 1 [830:68] 0",
                     "AnsSendTrama 125 0 [830:] 0"}));
}

TEST(Decode, RawBlockFromTheDatagramPath) {
  link::Answer a;
  std::string frame =
      "\x02"
      "BD00024142"
      "13";
  frame.push_back('\x03');
  ASSERT_TRUE(link::DecodeAnswer(frame, "&b" + B({0x00, 0x03, 0x07, 0x08, 0x09}), a));
  // A() counts from 1, and the raw block continues right after the two main arguments: its 07h 08h
  // 09h land in 3, 4 and 5, and argument 6 stays zero.
  EXPECT_EQ(a.iNumETB, 3);
  EXPECT_EQ(a.A(3), 7);
  EXPECT_EQ(a.A(5), 9);
  EXPECT_EQ(a.A(6), 0);
  // Announces four bytes but holds one, so decoding must report failure.
  EXPECT_FALSE(link::DecodeAnswer(frame, "&b" + B({0x00, 0x04, 0x07}), a));
}

// The main arguments of every count are decoded, each byte value right, and nothing past them
// is written (an answer whose arguments lie beyond them keeps those).
TEST(Decode, MainArgumentsOfEveryCountAndNothingBeyondThem) {
  std::vector<int> counts;
  for (int na = 0; na <= 40; ++na) counts.push_back(na);
  // Values on both sides of 64 and 256, and the last two counts that fit the array.
  for (int na : {63, 64, 65, 255, 256, 257, 829, 830}) counts.push_back(na);
  for (int na : counts) {
    std::vector<Byte> args(static_cast<std::size_t>(na));
    // The factor 37 is odd, so 256 successive values all differ and a byte decoded into the wrong
    // place shows up; adding na changes the pattern from one count to the next.
    for (std::size_t i = 0; i < args.size(); ++i) args[i] = static_cast<Byte>(i * 37 + 11 + na);
    const std::string frame = link::BuildFrame(0x5C, static_cast<Integer>(na), args, 0, false);
    link::Answer a;
    // Fills the array with a marker, so a write past argument na is seen even if it writes zero.
    a.Arg.fill(0xEE);
    ASSERT_TRUE(link::DecodeAnswer(frame, {}, a)) << na;
    EXPECT_EQ(a.OpC, 0x5C);
    EXPECT_EQ(a.NA, na);
    for (std::size_t i = 0; i < a.Arg.size(); ++i)
      ASSERT_EQ(a.Arg[i], i < args.size() ? args[i] : 0xEE)
          << "NA " << na << ", argument " << i + 1;
  }
  // Every byte value, with digits of both kinds in both places.
  std::vector<Byte> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<Byte>(i);
  link::Answer a;
  ASSERT_TRUE(link::DecodeAnswer(link::BuildFrame(0x01, 256, all, 0, false), {}, a));
  // Compares the first 256 arguments, those the frame carried: 00 to FF puts each hex digit in
  // both the high and the low place.
  EXPECT_TRUE(std::equal(all.begin(), all.end(), a.Arg.begin()));
}

}  // namespace
}  // namespace trax
