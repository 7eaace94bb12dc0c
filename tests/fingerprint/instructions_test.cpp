// Every row of both instruction tables: data that the row accepts and the packet it gives, byte
// for byte, and data that it refuses.
#include <gtest/gtest.h>

#include <set>

#include "fingerprint/fp.h"
#include "fingerprint/instructions.h"
#include "tests/fingerprint/packets.h"

namespace trax::fingerprint {
namespace {

using testing::fp::Bytes;
using testing::fp::Fim;
using testing::fp::HexBytes;
using testing::fp::HexDigits;
using testing::fp::Short;

// One row's input and the packet it must give. The packet is built by Short or Fim, which compute
// sizes and sums on their own, so a mistake in the translation cannot hide in the expectation.
struct Accepted {
  std::string ins;
  std::string data;
  std::string packet;
};

// Both outcomes pass through here. The packet starts as "stale" so that a refusal which left the
// output untouched would show up: RefusedData expects an empty string, not this text.
std::string Translate(const std::string& ins, const std::string& data, bool* ok = nullptr) {
  std::string packet = "stale";
  bool r = TranslateFpCommand(ins, data, packet);
  if (ok) *ok = r;
  return packet;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Accepted. It prints the length only, because some rows hold more than 1600 characters.
void PrintTo(const Accepted& a, std::ostream* os) {
  *os << a.ins << " with " << a.data.size() << " characters";
}

class AcceptedRows : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedRows, GiveTheirPacket) {
  const Accepted& a = GetParam();
  bool ok = false;
  std::string packet = Translate(a.ins, a.data, &ok);
  // Stops the case here on a refusal, since comparing the packet would then only add noise.
  ASSERT_TRUE(ok);
  EXPECT_EQ(packet, a.packet);
}

// Builds the text for instruction 71 and, through payload, the bytes expected from it. The text is
// P1 (2 characters), a number (4), 1600 hex digits and the time. The payload is the number as 32
// bits, least significant byte first (1234 gives 34 12 00 00), then 800 data bytes and the 12
// bytes of the time block: 816 in all.
std::string Record(const std::string& p1, const std::string& time, std::string* payload) {
  std::string data = HexDigits(1600, 3);
  *payload = HexBytes(
                 "3412"
                 "0000" +
                 data) +
             HexBytes(DateTimeToBlock(time));
  return p1 + "1234" + data + time;
}

std::vector<Accepted> ShortRows() {
  std::vector<Accepted> rows;
  auto add = [&](std::string ins, std::string data, Short s) {
    rows.push_back({ins, data, s.Packet()});
  };
  // For these rows the name read as hex is the command byte, so "16" stands for 16h and not for
  // decimal 16.
  for (const char* ins :
       {"05", "16", "41", "42", "44", "45", "70", "74", "75", "76", "77", "80", "82"})
    add(ins, "", {0, static_cast<std::uint8_t>(std::stoi(ins, nullptr, 16))});
  for (int v : {0, 1, 2, 3})
    add("10", "0" + std::to_string(v), {0, 0x10, static_cast<std::uint16_t>(v)});
  // These are the largest values accepted: 012Eh is 302 and 0168h is 360. RefusedData holds the
  // rows one above each, 012F and 0169.
  add("22", "012E0168", {0, 0x22, 0x012E, 0x0168});
  add("22", "00000000", {0, 0x22});
  for (int v : {1, 2, 4, 8})
    add("23", "0" + std::to_string(v), {0, 0x23, static_cast<std::uint16_t>(v)});
  // The time is day, month, year, hour, minute, second, but the payload starts with the year: 2023
  // is 07E7h and goes out as E7 07, then month 0C 00, day 1F 00, and so on.
  add("24", "31122023235958", {0, 0x24, 0, 0, HexBytes("E7070C001F0017003B003A00")});
  // Each half must lie in 1 to 9, and the two may come in either order.
  add("25", "0109", {0, 0x25, 1, 9});
  add("25", "0901", {0, 0x25, 9, 1});
  // 64h, or 100, is the upper limit; 65 is among the refused rows.
  add("40", "64", {0, 0x40, 0x64});
  add("40", "00", {0, 0x40});
  // The data fills P1 alone; the 1 in P2 is fixed by the row.
  add("55", "ABCD", {0, 0x55, 0xABCD, 1});
  for (const char* ins : {"72", "73", "81"})
    add(ins, "0A0B", {0, static_cast<std::uint8_t>(std::stoi(ins, nullptr, 16)), 0x0A0B});
  std::string payload;
  std::string record = Record("01", "01022024030405", &payload);
  add("71", record, {0, 0x71, 1, 0, payload});
  // Characters after the 14 of the time are ignored; missing time fields read 0.
  add("71", record + "99", {0, 0x71, 1, 0, payload});
  // Only the day is given, so the other five fields of the block are 0. This is the shortest
  // record accepted: 2 + 4 + 1600 + 2 = 1608 characters.
  record = Record("00", "31", &payload);
  add("71", record, {0, 0x71, 0, 0, payload});
  // Only the first two characters of the time are tested, so the "x" is let through and the month
  // reads 0.
  record = Record("00", "31x", &payload);
  add("71", record, {0, 0x71, 0, 0, payload});
  std::string d0 = HexDigits(800, 1);
  add("D0", d0, {0, 0xD0, 1, 0, HexBytes(d0)});
  // Raw: lead, command, P1, P2 from the data; half a byte rounds to the even neighbour.
  add("FF", "000500000000", {0, 0x05});
  add("FF", "A5C3123456780102", {0xA5, 0xC3, 0x1234, 0x5678, Bytes({1, 2})});
  // One digit is half a byte, which rounds to 0, so the packet has no payload at all.
  add("FF",
      "A5C312345678"
      "1",
      {0xA5, 0xC3, 0x1234, 0x5678});
  // Three digits are one and a half bytes, which round to 2: the pair 12 gives 12h and the lone 3
  // gives 03h.
  add("FF",
      "A5C312345678"
      "123",
      {0xA5, 0xC3, 0x1234, 0x5678, Bytes({0x12, 0x03})});
  // The longest raw text: 12 digits of header and 1632 of payload make 1644, and RefusedData has
  // 1645.
  std::string big = HexDigits(1632, 5);
  add("FF", "010203040506" + big, {0x01, 0x02, 0x0304, 0x0506, HexBytes(big)});
  return rows;
}

std::vector<Accepted> FimRows() {
  std::vector<Accepted> rows;
  auto add = [&](std::string ins, std::string data, Fim f) {
    rows.push_back({ins, data, f.Packet()});
  };
  // Takes the two hex digits after "FIM" as the command, so "FIM2E" gives 2Eh. It suits only names
  // where those digits are the command.
  auto code = [](const char* ins) {
    return static_cast<std::uint32_t>(std::stoi(std::string(ins).substr(3, 2), nullptr, 16));
  };
  for (const char* ins : {"FIM01", "FIM04", "FIM12", "FIM16", "FIM26", "FIM2E", "FIM30", "FIM31",
                          "FIM41", "FIM43", "FIM45", "FIM4B", "FIM66", "FIM68"})
    add(ins, "", {code(ins)});
  // The HD form shares its command with the plain one and differs in P1, as FIM15HD does below.
  add("FIM16HD", "", {0x16, 1});
  // P2 from 8 characters not tested for hex, read leniently.
  for (const char* ins : {"FIM02", "FIM40", "FIM42", "FIM44", "FIM4A"}) {
    add(ins, "1234abcd", {code(ins), 0, 0x1234ABCD});
    // Read pair by pair: "12" is 12h, "*4" is 0 because its first character is no hex digit, "AB"
    // is ABh, and "9x" keeps the leading 9 as 09h. Together they give 1200AB09h.
    add(ins, "12*4AB9x", {code(ins), 0, 0x1200AB09});
  }
  // With 16 characters the first eight become P1 and the rest P2; with eight, as above, P1 stays
  // 0.
  add("FIM44", "0000000a1234ABCD", {0x44, 0x0A, 0x1234ABCD});
  // FIM45 also stands among the rows without data. Eight characters are its other form and go to
  // P1, lower case included.
  add("FIM45", "fedcba98", {0x45, 0xFEDCBA98});
  // The leading number decides which lengths fit: 1 takes 54 or 52 further digits, 0 takes 22 or
  // 20. RefusedData swaps these lengths to show that each belongs to its own number.
  std::string p = HexDigits(54, 2);
  add("FIM11", "00000001" + p, {0x11, 1, 0, HexBytes(p)});
  add("FIM11", "00000001" + p.substr(2), {0x11, 1, 0, HexBytes(p.substr(2))});
  add("FIM11", "00000000" + p.substr(0, 22), {0x11, 0, 0, HexBytes(p.substr(0, 22))});
  add("FIM11", "00000000" + p.substr(0, 20), {0x11, 0, 0, HexBytes(p.substr(0, 20))});
  // Stars are allowed here and the pairs are read leniently: "*4" gives 00 but "A*" gives 0A,
  // since only the digits before the star count.
  add("FIM13", "12*45678A*BCDEF0123456",
      {0x13, 0, 0,
       HexBytes("12005678"
                "0ABCDEF0123456")});
  // Nine pairs of stars give nine zero bytes, and "9*" gives 09. The zeros need the counted
  // constructor, because a literal would end at the first one.
  add("FIM13", "******************9*", {0x13, 0, 0, std::string(9, '\0') + "\x09"});
  p = HexDigits(24, 7);
  add("FIM15", p, {0x15, 0, 0, HexBytes(p)});
  add("FIM15HD", p, {0x15, 1, 0, HexBytes(p)});
  // 25 digits: 12 bytes, the last digit is not sent; 27 digits: 14, the last is the digit.
  add("FIM15", p + "9", {0x15, 0, 0, HexBytes(p)});
  add("FIM15", p + "9AB", {0x15, 0, 0, HexBytes(p + "9A") + "\x0B"});
  // 1624 digits, or 812 bytes, is the most FIM15 takes; 24 digits is the least.
  p = HexDigits(1624, 4);
  add("FIM15", p, {0x15, 0, 0, HexBytes(p)});
  p = HexDigits(22, 9);
  add("FIM22", p, {0x22, 0, 0, HexBytes(p)});
  add("FIM22", p.substr(0, 20), {0x22, 0, 0, HexBytes(p.substr(0, 20))});
  add("FIM23", "89ABCDEF", {0x23, 0x89ABCDEF});
  add("FIM24", "00001234" + p, {0x24, 0x1234, 0, HexBytes(p)});
  add("FIM24", "00001234" + p.substr(0, 20), {0x24, 0x1234, 0, HexBytes(p.substr(0, 20))});
  p = HexDigits(32, 11);
  add("FIM27", p, {0x27, 0, 0, HexBytes(p)});
  add("FIM2F", "ABCDEF01", {0x2F, 0xABCDEF01});
  // A single digit after P1 rounds down to no payload, so the packet equals the one above, with no
  // payload sum.
  add("FIM2F",
      "ABCDEF01"
      "5",
      {0x2F, 0xABCDEF01});
  p = HexDigits(52, 6);
  add("FIM2F", "ABCDEF01" + p, {0x2F, 0xABCDEF01, 0, HexBytes(p)});
  add("FIM30", "ABCDEF01", {0x30, 0xABCDEF01});
  add("FIM30", "ABCDEF0123456789", {0x30, 0xABCDEF01, 0x23456789});
  add("FIM33", "1111111122222222", {0x33, 0x11111111, 0x22222222});
  p = HexDigits(54, 1);
  add("FIM33", "1111111122222222" + p, {0x33, 0x11111111, 0x22222222, HexBytes(p)});
  // P1 is fixed at 1 here and the eight digits become P2, unlike in FIM23 or FIM2F, where they
  // become P1.
  add("FIM35", "00000007", {0x35, 1, 7});
  p = HexDigits(1602, 8);
  add("FIM35", "00000001" + p, {0x35, 1, 1, HexBytes(p)});
  // More than 1610 digits: all of them are the payload, its odd last digit a byte of its own.
  p = HexDigits(1611, 8);
  // 1611 digits round from 805.5 to 806 bytes. HexBytes gives the 805 whole pairs and drops the
  // last digit, so its byte is appended by hand. P2 is 0 because no digits are set apart for it.
  add("FIM35", p,
      {0x35, 1, 0, HexBytes(p) + static_cast<char>(std::stoi(p.substr(1610), nullptr, 16))});
  add("FIM65", "", {0x65});
  add("FIM65", "ABC", {0x65, 0, 0, Bytes({0xAB, 0x0C})});
  p = HexDigits(16, 2);
  add("FIM65", p, {0x65, 0, 0, HexBytes(p)});
  // Raw: command, P1 and P2 from the data.
  add("FIMFF",
      "00000001"
      "00000000"
      "00000000",
      {1});
  add("FIMFF",
      "7F000000"
      "00000002"
      "00000003"
      "AB",
      {0x7F000000, 2, 3, Bytes({0xAB})});
  // 24 digits of header and 1600 of payload make 1624, the longest text this row takes.
  p = HexDigits(1600, 13);
  add("FIMFF",
      "0000002A"
      "00000000"
      "00000000" +
          p,
      {0x2A, 0, 0, HexBytes(p)});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Short, AcceptedRows, ::testing::ValuesIn(ShortRows()));
INSTANTIATE_TEST_SUITE_P(Fim, AcceptedRows, ::testing::ValuesIn(FimRows()));

// The examples of the protocol description, byte for byte.
TEST(FpInstructions, ExamplePackets) {
  EXPECT_EQ(Translate("05", ""), HexBytes("000500000000000000000005"));
  EXPECT_EQ(Translate("FF", "000500000000"), HexBytes("000500000000000000000005"));
  std::string fim01 = HexBytes("7E00000001" + std::string(32, '0') + "00000001");
  EXPECT_EQ(Translate("FIM01", ""), fim01);
  EXPECT_EQ(Translate("FIMFF",
                      "00000001"
                      "00000000"
                      "00000000"),
            fim01);
  // 800 digits make 400 bytes, and the 12-byte header brings the packet to 412. The size 400 is
  // 0190h, sent as 90 01 00 00; the comparison stops before the checksum in byte 11.
  std::string d0 = Translate("D0", HexDigits(800));
  ASSERT_EQ(d0.size(), 412u);
  EXPECT_EQ(d0.substr(0, 11), HexBytes("00D0"
                                       "0100"
                                       "0000"
                                       "90010000"
                                       "00"));
}

// Many rows sit one step outside a limit that the accepted rows reach. Several with a bad
// character keep a valid length, so that the character alone causes the refusal: "a" with 799
// digits is 800 characters for D0.
TEST(FpInstructions, RefusedData) {
  struct Refused {
    const char* ins;
    std::string data;
  } cases[] = {
      // rows that take no data
      {"05", "0"},
      {"16", "00"},
      {"41", " "},
      {"42", "0"},
      {"44", "0"},
      {"45", "0"},
      {"70", "0"},
      {"74", "0"},
      {"75", "0"},
      {"76", "0"},
      {"77", "0"},
      {"80", "0"},
      {"82", "0"},
      {"FIM01", "0"},
      {"FIM04", "0"},
      {"FIM12", "0"},
      {"FIM16", "0"},
      {"FIM16HD", "0"},
      {"FIM26", "0"},
      {"FIM2E", "0"},
      {"FIM31", "0"},
      {"FIM41", "0"},
      {"FIM43", "0"},
      {"FIM4B", "0"},
      {"FIM66", "0"},
      {"FIM68", "0"},
      // value rules
      {"10", "04"},
      {"10", "0"},
      {"10", "001"},
      {"23", "03"},
      {"23", "00"},
      {"23", "10"},
      {"22", "012F0000"},
      {"22", "00000169"},
      {"22", "012E016"},
      {"22", "012e0168"},
      {"24", "3112202323595"},
      {"24", "311220232359589"},
      {"24", "3112202323595A"},
      {"25", "0A01"},
      {"25", "0100"},
      {"25", "0001"},
      {"25", "010"},
      {"25", "1001"},
      {"40", "65"},
      {"40", "FF"},
      {"40", "6"},
      {"40", "0a"},
      {"55", "ABC"},
      {"55", "abcd"},
      {"55", "ABCDE"},
      {"72", "0a0b"},
      {"72", "0A0"},
      {"73", "0A0BC"},
      {"81", ""},
      {"81", "G000"},
      {"D0", HexDigits(799)},
      {"D0", HexDigits(801)},
      {"D0", "a" + HexDigits(799)},
      {"FF", HexDigits(11)},
      {"FF", HexDigits(1645)},
      {"FF", "a" + HexDigits(11)},
      // FIM rows
      {"FIM02", "1234567"},
      {"FIM02", "123456789"},
      {"FIM40", ""},
      {"FIM42", "1234567"},
      {"FIM4A", "123456789"},
      {"FIM44", "123456789012"},
      {"FIM44", "1234567"},
      {"FIM45", "1234567"},
      {"FIM45", "123456789"},
      {"FIM11", "00000000" + HexDigits(54)},
      {"FIM11", "00000001" + HexDigits(22)},
      {"FIM11", "00000001" + HexDigits(53)},
      {"FIM11", "0000000a" + HexDigits(52)},
      {"FIM11", "00000002" + HexDigits(52)},
      {"FIM13", HexDigits(21)},
      {"FIM13", HexDigits(24)},
      {"FIM13", "G" + HexDigits(21)},
      {"FIM13", "a" + HexDigits(21)},
      {"FIM15", HexDigits(23)},
      {"FIM15", HexDigits(1625)},
      {"FIM15HD", HexDigits(23)},
      {"FIM15", "b" + HexDigits(23)},
      {"FIM22", HexDigits(21)},
      {"FIM22", HexDigits(24)},
      {"FIM22", HexDigits(18)},
      {"FIM23", "89ABCDE"},
      {"FIM23", "89abcdef"},
      {"FIM24", HexDigits(29)},
      {"FIM24", HexDigits(32)},
      {"FIM24", HexDigits(26)},
      {"FIM27", HexDigits(31)},
      {"FIM27", HexDigits(33)},
      {"FIM2F", HexDigits(7)},
      {"FIM2F", HexDigits(61)},
      {"FIM2F", HexDigits(62)},
      {"FIM2F", ""},
      {"FIM2F", "abcdef01"},
      {"FIM30", HexDigits(4)},
      {"FIM30", HexDigits(12)},
      {"FIM30", "abcdef01"},
      {"FIM33", HexDigits(15)},
      {"FIM33", HexDigits(71)},
      {"FIM33", ""},
      {"FIM35", HexDigits(7)},
      {"FIM35", ""},
      {"FIM35", "0000000g"},
      {"FIM35", "1" + HexDigits(1610) + "x"},
      {"FIM65", HexDigits(17)},
      {"FIM65", "abc"},
      {"FIMFF", HexDigits(23)},
      {"FIMFF", HexDigits(1625)},
      {"FIMFF", "a" + HexDigits(23)},
      // unknown instructions: exact names only
      {"", ""},
      {"06", ""},
      {"ff", "000500000000"},
      {"fim01", ""},
      {"Fim01", ""},
      {"FIM1", ""},
      {"FIM16hd", ""},
      {"FIM03", ""},
      {"05 ", ""},
      {">", ""},
      {">>>", ""},
  };
  for (const Refused& r : cases) {
    bool ok = true;
    EXPECT_EQ(Translate(r.ins, r.data, &ok), "") << r.ins << " " << r.data;
    EXPECT_FALSE(ok) << r.ins << " " << r.data;
  }
}

TEST(FpInstructions, RawDataPassesUnchanged) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  bool ok = false;
  EXPECT_EQ(Translate(">>", all, &ok), all);
  EXPECT_TRUE(ok);
  // An empty packet is a success here, so a caller must go by the returned flag and not by an
  // empty packet.
  EXPECT_EQ(Translate(">>", "", &ok), "");
  EXPECT_TRUE(ok);
}

TEST(FpInstructions, RecordTextRule) {
  std::string payload;
  std::string good = Record("00", "01022024030405", &payload);
  bool ok = false;
  Translate("71", good, &ok);
  EXPECT_TRUE(ok);
  // Positions in the good text: P1 at 0, the number at 2, the data at 6 and the time at 1606. Each
  // case spoils one of these parts.
  std::string cases[] = {
      "02" + good.substr(2),                        // P1 neither 00 nor 01
      good.substr(0, 1607),                         // the time's two characters must be there
      good.substr(0, 1606) + "1x",                  // and be decimal digits
      good.substr(0, 1606) + "a1",                  //
      good.substr(0, 4) + "g" + good.substr(5),     // N in hex digits
      good.substr(0, 100) + "a" + good.substr(101)  // the data in hex digits
  };
  for (const std::string& data : cases) {
    Translate("71", data, &ok);
    EXPECT_FALSE(ok) << data.substr(0, 8) << "... " << data.size();
  }
  // A record packet: 816 payload bytes, 828 in all.
  EXPECT_EQ(Translate("71", good).size(), 828u);
}

// Every instruction of the tables is covered by the row cases above.
TEST(FpInstructions, TablesHoldEveryInstruction) {
  // Sets, because the case lists repeat names; the sizes below count distinct names. A new
  // instruction needs its count raised here and at least one accepted row above.
  std::set<std::string> shortNames, fimNames;
  for (const Instruction& i : ShortInstructions()) shortNames.insert(std::string(i.ins));
  for (const Instruction& i : FimInstructions()) fimNames.insert(std::string(i.ins));
  EXPECT_EQ(shortNames.size(), 26u);  // 25 and "FF"
  EXPECT_EQ(fimNames.size(), 33u);    // 32 and "FIMFF"
  std::set<std::string> tested;
  for (const Accepted& a : ShortRows()) tested.insert(a.ins);
  for (const Accepted& a : FimRows()) tested.insert(a.ins);
  for (const auto& n : shortNames) EXPECT_TRUE(tested.count(n)) << n;
  for (const auto& n : fimNames) EXPECT_TRUE(tested.count(n)) << n;
}

}  // namespace
}  // namespace trax::fingerprint
