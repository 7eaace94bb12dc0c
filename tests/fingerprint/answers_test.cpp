// Answer packets translated into names and data texts (every row of both answer tables), and
// the parsers of acknowledgements and answers.
#include <gtest/gtest.h>

#include "control/core.h"
#include "fingerprint/fp.h"
#include "tests/fingerprint/packets.h"
#include "tests/support/recorder.h"

namespace trax::fingerprint {
namespace {

using testing::Terminal;
using testing::fp::Bytes;
using testing::fp::Fim;
using testing::fp::HexBytes;
using testing::fp::HexDigits;
using testing::fp::Short;
using Strings = std::vector<std::string>;

// Holds both outputs of one translation, so that a single EXPECT_EQ checks the name and the data
// together. The defaulted equality compares whole std::strings, so raw packets with zero bytes
// inside are compared to their end.
struct Translated {
  std::string ins, data;
  bool operator==(const Translated&) const = default;
};
// Used by gtest when a comparison fails. The data is cut after 60 characters because a record text
// runs to more than 1600; the full length follows, so two texts with the same beginning can still
// be told apart if their sizes differ.
std::ostream& operator<<(std::ostream& os, const Translated& t) {
  return os << "{" << t.ins << ", " << t.data.substr(0, 60) << (t.data.size() > 60 ? "..." : "")
            << " (" << t.data.size() << ")}";
}

// Both outputs start empty. A packet that cannot be translated comes back as the name ">>" with
// the packet itself as data, which is why the tests compare such results with Translated{">>", p}.
Translated Answer(const std::string& packet) {
  Translated t;
  TranslateAnswer(packet, t.ins, t.data);
  return t;
}

// The 816-byte record and its text.
const std::string kRecordData = HexDigits(1600, 7);
// 2 + 2 + 800 + 12 bytes make 816. Words are little-endian: 34 12 reads as 1234h, and the six
// words at the end as 2023, 12, 31, 23, 59 and 58. kRecordData has to be defined above this,
// because these objects are initialised in the order of their definitions.
const std::string kRecord = HexBytes(
                                "3412"
                                "BEEF" +
                                kRecordData) +
                            HexBytes("E7070C001F0017003B003A00");
// The text leaves out the bytes BE EF and puts the day before the month and the year: 31 12 2023,
// then 23 59 58. Its length is 4 + 1600 + 14 = 1618 characters.
const std::string kRecordText = "1234" + kRecordData + "31122023235958";

// P1 and P2 appear in full or as their low bytes: with 1234h and ABCDh, command 41h shows 34 and
// 45h shows 34CD. In the 44h row E8 07, 02 00, 01 00 become the date 01022024, and of the closing
// bytes 05 0A just the 05 is shown.
struct ShortRow {
  int command;
  std::string ins;
  std::string payload;  // of the valid answer with status 0
  std::string shown;    // its data after the prefix
  // Where this is false, a status 0 answer of another length is expected back raw. The rows where
  // it is true have an empty shown text, so "00;" is their whole data.
  bool anyLength;       // other lengths are translated as well (with the prefix alone)
};

// P1 1234h, P2 ABCDh in every answer.
const ShortRow kShortRows[] = {
    {0x05, "05", "", "1234ABCD", false},
    {0x10, "10", "", "", true},
    {0x16, "16", "", "1234ABCD", false},
    {0x22, "22", "", "", true},
    {0x23, "23", "", "", true},
    {0x24, "24", "", "", false},
    {0x25, "25", "", "", true},
    {0x40, "40", HexBytes(HexDigits(800, 2)), HexDigits(800, 2), false},
    {0x41, "41", "", "34", false},
    {0x42, "42", "", "1234ABCD", false},
    {0x44, "44", HexBytes("E8070200010003000400050A"), "01022024030405", false},
    {0x45, "45", "", "34CD", false},
    {0x55, "55", "", "1234", false},
    {0x70, "70", "", "1234", false},
    {0x71, "71", "", "", true},
    {0x72, "72", "", "1234", false},
    {0x73, "73", kRecord, kRecordText, false},
    {0x74, "74", kRecord, kRecordText, false},
    {0x75, "75", kRecord, kRecordText, false},
    {0x76, "76", "", "", true},
    {0x77, "77", kRecord, kRecordText, false},
    {0x80, "80", "", "1234", false},
    {0x81, "81", HexBytes(HexDigits(32, 5)), HexDigits(32, 5), false},
    {0x82, "82", "", "1234", false},
    {0xD0, "D0", "", "", true},
};

TEST(FpShortAnswers, EveryRow) {
  for (const ShortRow& r : kShortRows) {
    Short s{0, static_cast<std::uint8_t>(r.command), 0x1234, 0xABCD, r.payload};
    EXPECT_EQ(Answer(s.Packet()), (Translated{r.ins, "00;" + r.shown})) << r.ins;
    // Any status but 0: the prefix alone, at any valid length.
    for (std::string payload : {r.payload, std::string("\x01\x02", 2)}) {
      // The status is looked at before the length: two payload bytes are a wrong length for row
      // 05h, yet with status 9Ch the answer keeps its name. The copy keeps s unchanged for the
      // next loop.
      Short bad = s;
      bad.payload = payload;
      bad.status = 0x9C;
      EXPECT_EQ(Answer(bad.Packet()), (Translated{r.ins, "9C;"})) << r.ins;
    }
    // Status 0 at another length: the prefix alone where no length is required, else raw.
    for (std::string payload : {r.payload + "\x07", r.payload.substr(0, r.payload.size() / 2)}) {
      // Half of an empty payload is again empty, which would be the valid length and not another
      // one. For the 816-byte record the two variants have 817 and 408 bytes.
      if (payload == r.payload) continue;
      Short other = s;
      other.payload = payload;
      const std::string p = other.Packet();
      // These packets are well formed, with a matching size and checksum, so it is the row's
      // length rule alone that turns them into ">>".
      EXPECT_EQ(Answer(p), (r.anyLength ? Translated{r.ins, "00;"} : Translated{">>", p}))
          << r.ins << " with " << payload.size() << " payload bytes";
    }
  }
}

TEST(FpShortAnswers, ExamplesOfTheProtocol) {
  // Command 05h, status 0, P1 bytes 34h 12h: 11 characters.
  std::string p = HexBytes("000534120000000000000000");
  // The last header byte is the sum of the bytes before it: 05h + 34h + 12h = 4Bh.
  p[11] = static_cast<char>(0x05 + 0x34 + 0x12);
  EXPECT_EQ(Answer(p), (Translated{"05", "00;12340000"}));
  p[10] = 1;
  // The status byte is part of the sum. Without this step the packet would fail its checksum and
  // come back as ">>" instead of "05".
  p[11] = static_cast<char>(p[11] + 1);
  EXPECT_EQ(Answer(p), (Translated{"05", "01;"}));
}

// Unlike a command of the table, an unknown one keeps its full data when the status is not 0:
// status 3 changes the prefix to "03;" and cuts nothing.
TEST(FpShortAnswers, UnknownCommandShowsEverything) {
  for (int status : {0, 3}) {
    // The first two header bytes, A5 and 99, are shown as they stand, then P1 and P2 as numbers,
    // then the payload. The name is FF whatever the command was, so the data is where the command
    // can still be read.
    Short s{0xA5, 0x99, 0x1234, 0x5678, Bytes({0xDE, 0xAD}), static_cast<std::uint8_t>(status)};
    std::string prefix = status ? "03;" : "00;";
    EXPECT_EQ(Answer(s.Packet()), (Translated{"FF", prefix + "A599"
                                                             "1234"
                                                             "5678"
                                                             "DEAD"}));
  }
  // 06h has no row in the table. With no payload the data ends after the twelve digits of the
  // header values.
  EXPECT_EQ(Answer(Short{0, 0x06}.Packet()), (Translated{"FF",
                                                         "00;0006"
                                                         "0000"
                                                         "0000"}));
}

TEST(FpShortAnswers, InvalidPacketsAreRaw) {
  std::string cases[] = {
      Short{0, 0x05}.Packet().substr(0, 11),                   // shorter than a header
      Short{0, 0x05, 0, 0, "", 0, -1, 1}.Packet(),             // checksum
      Short{0, 0x10, 0, 0, Bytes({1, 2, 3}), 0, 2}.Packet(),   // size says 2, 3 follow
      Short{0, 0x10, 0, 0, Bytes({1, 2}), 0, 3}.Packet(),      // size says 3, 2 follow
      Short{0, 0x10, 0, 0, "", 0, 0x10000}.Packet() + "\x01",  // only the low 16 bits count
  };
  for (const std::string& p : cases) {
    std::string ins, data;
    // A refused packet gives false and leaves both strings empty; the raw form ">>" is added a
    // level higher, by TranslateAnswer, as the last check of the loop shows.
    EXPECT_FALSE(TranslateShortAnswer(p, ins, data));
    EXPECT_TRUE(ins.empty() && data.empty());
    EXPECT_EQ(Answer(p), (Translated{">>", p}));
  }
  // The size's upper bytes are not looked at.
  EXPECT_EQ(Answer(Short{0, 0x10, 0, 0, "", 0, 0x10000}.Packet()), (Translated{"10", "00;"}));
}

// ------------------------------------------------------------------------- FIM answers

enum class Group { P1P2, P1, P1Payload10, P1Payload400, AnyLength };

// The command is a 32-bit word here, not a byte as in the short answers, and the whole word has to
// match a row.
struct FimRow {
  std::uint32_t command;
  const char* ins;
  // The group fixes what follows the prefix: P1 and P2 for P1P2, P1 alone for the others, and
  // which payload lengths are accepted. An answer without payload is translated in all five
  // groups.
  Group group;
};

const FimRow kFimRows[] = {
    {0x01, "FIM01", Group::P1P2},        {0x02, "FIM02", Group::P1P2},
    {0x04, "FIM04", Group::P1P2},        {0x11, "FIM11", Group::P1},
    {0x12, "FIM12", Group::P1Payload10}, {0x13, "FIM13", Group::P1Payload10},
    {0x15, "FIM15", Group::P1},          {0x16, "FIM16", Group::P1Payload400},
    {0x22, "FIM22", Group::P1P2},        {0x23, "FIM23", Group::P1P2},
    {0x24, "FIM24", Group::P1P2},        {0x26, "FIM26", Group::P1},
    {0x27, "FIM27", Group::P1},          {0x2E, "FIM2E", Group::P1},
    {0x2F, "FIM2F", Group::P1P2},        {0x30, "FIM30", Group::AnyLength},
    {0x31, "FIM31", Group::AnyLength},   {0x33, "FIM33", Group::P1P2},
    {0x35, "FIM35", Group::P1},          {0x40, "FIM40", Group::P1P2},
    {0x41, "FIM41", Group::P1P2},        {0x42, "FIM42", Group::P1P2},
    {0x43, "FIM43", Group::P1P2},        {0x44, "FIM44", Group::P1P2},
    {0x45, "FIM45", Group::P1P2},        {0x4A, "FIM4A", Group::P1P2},
    {0x4B, "FIM4B", Group::P1P2},        {0x65, "FIM65", Group::P1},
    {0x66, "FIM66", Group::AnyLength},   {0x68, "FIM68", Group::P1P2},
};

TEST(FpFimAnswers, EveryRow) {
  const std::string p1 = "11223344", p2 = "55667788";
  for (const FimRow& r : kFimRows) {
    Fim f{r.command, 0x11223344, 0x55667788};
    // With P1P2 the header text has 16 digits, "1122334455667788"; for the other groups P2 is in
    // the packet but not in the text.
    const std::string header = r.group == Group::P1P2 ? p1 + p2 : p1;
    EXPECT_EQ(Answer(f.Packet()), (Translated{r.ins, "00000000;" + header})) << r.ins;

    // The payload lengths that each row allows after the header.
    std::vector<std::size_t> allowed, refused;
    // The lists probe the edges of each rule: 10 and 11 bytes pass for P1Payload10 while 9 and 12
    // do not, and for P1Payload400 the lengths 400 and 404 pass while 401 and 403 do not.
    switch (r.group) {
      case Group::P1P2:
      case Group::P1:
        refused = {1, 10, 400};
        break;
      case Group::P1Payload10:
        allowed = {10, 11}, refused = {1, 9, 12, 400};
        break;
      case Group::P1Payload400:
        allowed = {400, 404}, refused = {10, 401, 403};
        break;
      case Group::AnyLength:
        allowed = {1, 10, 401, 805};
        break;
    }
    for (std::size_t n : allowed) {
      Fim g = f;
      g.payload = HexBytes(HexDigits(2 * n, 3));
      // Using p1 alone is right because the P1P2 group lists no allowed length, so this loop does
      // not run for it. The payload follows P1 with no separator.
      EXPECT_EQ(Answer(g.Packet()), (Translated{r.ins, "00000000;" + p1 + HexDigits(2 * n, 3)}))
          << r.ins << " " << n;
    }
    for (std::size_t n : refused) {
      Fim g = f;
      g.payload = HexBytes(HexDigits(2 * n, 3));
      EXPECT_EQ(Answer(g.Packet()).ins, ">>") << r.ins << " " << n;
    }
    // An error code: the prefix with its low byte alone, whatever the length.
    for (std::size_t n : {0, 3}) {
      // The error is looked at before the length, as with the short answers: three payload bytes
      // fit no P1P2 row, but with error 5 the name is kept.
      Fim g = f;
      g.error = 0x00000005;
      g.payload = std::string(n, '\x01');
      EXPECT_EQ(Answer(g.Packet()), (Translated{r.ins, "00000005;"})) << r.ins;
    }
  }
}

TEST(FpFimAnswers, ExamplesOfTheProtocol) {
  Fim f{0x01};
  EXPECT_EQ(Answer(f.Packet()), (Translated{"FIM01", "00000000;" + std::string(16, '0')}));
  // 8 digits of error code, the semicolon and 16 digits of P1 and P2 make 25 characters.
  EXPECT_EQ(Answer(f.Packet()).data.size(), 25u);
  f.error = 5;
  EXPECT_EQ(Answer(f.Packet()), (Translated{"FIM01", "00000005;"}));
}

TEST(FpFimAnswers, OnlyTheLowByteOfTheErrorCodeCounts) {
  Fim f{0x23, 0xA, 0xB};
  // The low byte is 00, so this counts as success and P1 and P2 are shown, although the word
  // itself is not zero.
  f.error = 0xABCDEF00;
  EXPECT_EQ(Answer(f.Packet()), (Translated{"FIM23", "00000000;0000000A0000000B"}));
  // 1FEh is cut to FEh and then padded to eight digits; the 1 is lost from the text.
  f.error = 0x000001FE;
  EXPECT_EQ(Answer(f.Packet()), (Translated{"FIM23", "000000FE;"}));
}

TEST(FpFimAnswers, UnknownCommandWordsAreFimFF) {
  // The data starts with the command word as eight digits, since the name FIMFF no longer tells
  // which command was answered. P1, P2 and any payload follow.
  Fim f{0x7F, 1, 2};
  EXPECT_EQ(Answer(f.Packet()), (Translated{"FIMFF",
                                            "00000000;0000007F"
                                            "00000001"
                                            "00000002"}));
  f.payload = Bytes({0xC0, 0xFF, 0xEE});
  EXPECT_EQ(Answer(f.Packet()), (Translated{"FIMFF",
                                            "00000000;0000007F"
                                            "00000001"
                                            "00000002"
                                            "C0FFEE"}));
  // The whole word selects the name: 01000001h is not FIM01.
  EXPECT_EQ(Answer(Fim{0x01000001}.Packet()).ins, "FIMFF");
  // f still has its three payload bytes, but an error leaves the prefix alone. This differs from
  // unknown short commands, which show their data with any status.
  f.error = 0x42;
  EXPECT_EQ(Answer(f.Packet()), (Translated{"FIMFF", "00000042;"}));
}

TEST(FpFimAnswers, LargeSumsAndAnyStartByte) {
  // 400 bytes of FFh: a payload sum above 65535 is still a valid packet.
  Fim f{0x16, 9};
  // 400 x 255 = 102000, more than 16 bits can hold, so a payload sum kept in 16 bits would refuse
  // this packet.
  f.payload = std::string(400, '\xFF');
  EXPECT_EQ(Answer(f.Packet()), (Translated{"FIM16", "00000000;00000009" + std::string(800, 'F')}));
  f.payload += '\xFF';
  EXPECT_EQ(Answer(f.Packet()).ins, ">>");
  Fim g{0x01};
  // The start byte is not tested, so a packet that begins with 00h is still translated.
  g.start = 0x00;
  EXPECT_EQ(Answer(g.Packet()).ins, "FIM01");
}

TEST(FpFimAnswers, InvalidPacketsAreRaw) {
  std::string cases[] = {
      Fim{0x01}.Packet().substr(0, 24),
      Fim{0x01}.Packet() + std::string(1, '\0'),
      Fim{0x01, 0, 0, "", 0, 0x7E, -1, 1}.Packet(),                // header sum
      Fim{0x30, 0, 0, Bytes({1, 2}), 0, 0x7E, -1, 0, 1}.Packet(),  // payload sum
      Fim{0x30, 0, 0, Bytes({1, 2}), 0, 0x7E, 3}.Packet(),         // size 3, 2 follow
      Fim{0x30, 0, 0, "", 0, 0x7E, 0x00010000}.Packet(),           // size of 65536 and more
      Fim{0x30, 0, 0, "", 0, 0x7E, 0x01000000}.Packet(),
      Fim{0x30, 0, 0, Bytes({1, 2}), 0, 0x7E, 0}.Packet(),  // size 0 with bytes after
  };
  for (const std::string& p : cases) {
    // The strings start filled to show that a refusal clears them, so a caller cannot mistake old
    // contents for a result.
    std::string ins = "x", data = "y";
    EXPECT_FALSE(TranslateFimAnswer(p, ins, data));
    EXPECT_TRUE(ins.empty() && data.empty());
    EXPECT_EQ(Answer(p), (Translated{">>", p}));
  }
  // An empty packet is handled like any other invalid one and gives ">>" with empty data.
  EXPECT_EQ(Answer(""), (Translated{">>", ""}));
}

// ---------------------------------------------------------------------------- parsers

std::vector<Byte> V(std::string_view bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(FpParsers, AcknowledgementsRetireTheirCommand) {
  Terminal t;
  t.Ready(5);
  ASSERT_EQ(t.ctl().OutputFP("05", ""), 0);
  ASSERT_EQ(t.ctl().OutputUART(1, "05", ""), 0);
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  // Sent hands over the frames so far and forgets them, so the next call shows just what the
  // acknowledgement released. Of the three queued commands the first alone is on the wire at this
  // point.
  t.Sent();
  t.Receive(Terminal::Frame(0x50));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsOutputFP"});
  Strings next = t.Sent();  // the UART packet goes out at once
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].substr(1, 2), "51");
  t.Receive(Terminal::Frame(0x51));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsOutputUART"});
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0x00)});
  // With another command at the head, or nothing pending: consumed, nothing raised.
  t.Receive(Terminal::Frame(0x50));
  t.Receive(Terminal::Frame(0x51, {1, 2}));
  EXPECT_TRUE(t.rec.Take().empty());
  // The link test is still at the head. Had a late 50h or 51h removed it, its own acknowledgement
  // below would raise nothing.
  EXPECT_EQ(t.core().queue.QueueLength, 1);
  t.Receive(Terminal::Frame(0x00));
  // The queue is empty by now, so this acknowledgement adds no event after AnsTestNodeLink.
  t.Receive(Terminal::Frame(0x50));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsTestNodeLink"});
}

TEST(FpParsers, ModuleAnswers) {
  Terminal t;
  t.Ready(1);
  ASSERT_EQ(t.ctl().OutputFP("05", ""), 0);
  // Cleared by hand, so that the check below proves that this very answer set it. The two-part
  // FIM35 transfer depends on such answers to end its wait.
  t.core().FpAnswerSeen = false;
  Short s{0, 0x05, 0x1234, 0xABCD};
  t.Receive(Terminal::Frame(0x82, V(s.Packet())));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsInputFP '05' '00;1234ABCD'"});
  EXPECT_TRUE(t.core().FpAnswerSeen);
  EXPECT_EQ(t.core().queue.QueueLength, 1);  // an answer retires no command

  // The bytes include 00h and values above 7Fh, which have to reach the event unchanged and uncut.
  std::string raw = Bytes({0x01, 0xFF, 0x80, 0x00});
  t.Receive(Terminal::Frame(0x82, V(raw)));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsInputFP '>>' '" + raw + "'"});
  t.Receive(Terminal::Frame(0x82));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsInputFP '>>' ''"});
  // The largest answer that a frame carries.
  raw = std::string(830, '\x81');
  t.Receive(Terminal::Frame(0x82, V(raw)));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsInputFP '>>' '" + raw + "'"});
}

TEST(FpParsers, UartAnswers) {
  Terminal t;
  t.Ready(10, 100);
  t.core().FpAnswerSeen = false;
  // The UART number is the main argument and the packet travels in the extended block, the same
  // layout that OutputUART uses for sending.
  t.Receive(Terminal::Frame(0x83, {3}, V(Fim{0x01, 0, 7}.Packet())));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsInputUART 3 'FIM01' '00000000;0000000000000007'"});
  EXPECT_TRUE(t.core().FpAnswerSeen);
  t.Receive(Terminal::Frame(0x83, {3}));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsInputUART 3 '>>' ''"});
  std::string raw(829, '\x33');
  t.Receive(Terminal::Frame(0x83, {9}, V(raw)));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsInputUART 9 '>>' '" + raw + "'"});
  // The count of main arguments is not looked at: the packet starts at argument 2.
  t.Receive(Terminal::Frame(0x83, {4, 0x10}, V("\x20")));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsInputUART 4 '>>' '" + Bytes({0x10}) + "'"});
}

TEST(FpParsers, NotInTheChainOfModel4) {
  Terminal t;
  t.Ready(4);
  t.Receive(Terminal::Frame(0x50));
  t.Receive(Terminal::Frame(0x82, V(Short{0, 0x05}.Packet())));
  Strings events = t.rec.Take();
  ASSERT_EQ(events.size(), 2u);
  // Model 4 reports both frames through the general event, with the operation code in decimal: 50h
  // is 80 and 82h is 130. The second number counts the arguments, 0 and then the 12 bytes of a
  // short header. rfind with position 0 tests the beginning of the text.
  EXPECT_EQ(events[0].rfind("AnsSendTrama 80 0", 0), 0u) << events[0];
  EXPECT_EQ(events[1].rfind("AnsSendTrama 130 12", 0), 0u) << events[1];
}

TEST(FpParsers, EveryOtherModelHasBoth) {
  // Model 4 is left out. Answers from a UART are parsed on models 1 to 3 as well, although
  // OutputUART is refused there.
  for (int m : {1, 2, 3, 5, 6, 7, 8, 9, 10}) {
    Terminal t;
    t.Ready(static_cast<Byte>(m));
    // Nothing is pending, so this is swallowed; on a model without the parser it would show up as
    // an AnsSendTrama event and break the comparison.
    t.Receive(Terminal::Frame(0x50));
    t.Receive(Terminal::Frame(0x82, V(Short{0, 0x16, 1, 2}.Packet())));
    t.Receive(Terminal::Frame(0x83, {1}, V(Short{0, 0x16, 1, 2}.Packet())));
    EXPECT_EQ(t.rec.Take(),
              (Strings{"AnsInputFP '16' '00;00010002'", "AnsInputUART 1 '16' '00;00010002'"}))
        << m;
  }
}

}  // namespace
}  // namespace trax::fingerprint
