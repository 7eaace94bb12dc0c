// The validators, the lenient pair reading and the routines that finish a packet.
#include <gtest/gtest.h>

#include "fingerprint/fp.h"
#include "tests/fingerprint/packets.h"

namespace trax::fingerprint {
namespace {

using testing::fp::Bytes;
using testing::fp::HexBytes;

TEST(FpValidators, LengthAndCharacters) {
  struct Case {
    std::string text;
    int n;
    bool hex, hexOrStar, digits;
  } cases[] = {
      {"", 0, true, true, true},
      {"", 1, false, false, false},
      {"0123456789ABCDEF", 16, true, true, false},
      {"0123456789", 10, true, true, true},
      {"0123456789", 9, false, false, false},
      {"abcdef", 6, false, false, false},  // lower case is not a hex digit here
      {"12*4", 4, false, true, false},
      {"G0", 2, false, false, false},
      {"0/:@", 4, false, false, false},  // the neighbours of the digit ranges
      {std::string("1\0", 2), 2, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHexText(c.text, c.n), c.hex) << c.text << " " << c.n;
    EXPECT_EQ(IsHexOrStarText(c.text, c.n), c.hexOrStar) << c.text << " " << c.n;
    EXPECT_EQ(IsDigitText(c.text, c.n), c.digits) << c.text << " " << c.n;
  }
  EXPECT_FALSE(IsHexText("", -1));
}

TEST(FpPairs, LenientReading) {
  struct Case {
    std::string digits;
    std::size_t at;
    int value;
  } cases[] = {
      {"A5", 0, 0xA5}, {"a5", 0, 0xA5}, {"fF", 0, 0xFF}, {"A*", 0, 0x0A},
      {"*A", 0, 0},    {"9g", 0, 9},    {"g9", 0, 0},    {"7", 0, 7},
      {"12", 2, 0},    {"123", 2, 3},   {" 1", 0, 0},    {"", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadPair(c.digits, c.at), c.value) << c.digits;
}

TEST(FpPairs, PayloadSizeRoundsHalvesToEven) {
  std::pair<std::size_t, std::size_t> cases[] = {{0, 0},   {1, 0},      {2, 1},     {3, 2},
                                                 {5, 2},   {7, 4},      {24, 12},   {25, 12},
                                                 {27, 14}, {1603, 802}, {1611, 806}};
  for (auto [digits, size] : cases) EXPECT_EQ(PayloadSize(digits), size) << digits;
}

TEST(FpFinish, ShortPacketPlacesNumbersLeastSignificantByteFirst) {
  // lead 11, command 22, P1 3344, P2 5566, size 00000003, status 77, payload AABBCC.
  std::string p = FinishShortPacket(
      "11223344556600000003"
      "77"
      "AABBCC");
  std::string header = Bytes({0x11, 0x22, 0x44, 0x33, 0x66, 0x55, 0x03, 0x00, 0x00, 0x00, 0x77});
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  EXPECT_EQ(p, header + static_cast<char>(sum & 0xFF) + HexBytes("AABBCC"));
}

TEST(FpFinish, ShortPacketTakesTheLow16BitsOfTheSize) {
  // Size 00010002: two payload bytes; the upper bytes still stand in the header.
  std::string p = FinishShortPacket(
      "0005000000000001000200"
      "0102FFFF");
  ASSERT_EQ(p.size(), 14u);
  EXPECT_EQ(p.substr(6, 4), Bytes({0x02, 0x00, 0x01, 0x00}));
  EXPECT_EQ(p.substr(12), Bytes({1, 2}));
}

TEST(FpFinish, ShortPacketPairsPastTheEnd) {
  // Size 3 with three digits of payload: the second byte is the single digit, the third 0.
  std::string p = FinishShortPacket(
      "0005000000000000000300"
      "12F");
  EXPECT_EQ(p.substr(12), Bytes({0x12, 0x0F, 0x00}));
}

TEST(FpFinish, FimPacketWithAndWithoutPayload) {
  // The protocol's example: command 1, P1 0, P2 0, no payload.
  std::string header =
      "00000001"
      "00000000"
      "00000000"
      "00000000"
      "00000000";
  std::string expected = Bytes({0x7E, 0, 0, 0, 1});
  expected += std::string(16, '\0');
  expected += Bytes({0, 0, 0, 1});
  EXPECT_EQ(FinishFimPacket(header), expected);

  // P1 FFFFFFFF, two payload bytes: the sums are plain 32-bit sums.
  std::string p = FinishFimPacket(
      "00000011"
      "FFFFFFFF"
      "00000000"
      "00000002"
      "00000000"
      "FF80");
  ASSERT_EQ(p.size(), 25u + 2 + 4);
  EXPECT_EQ(p.substr(21, 4), Bytes({0x00, 0x00, 0x04, 0x0F}));  // 11h + 4 x FFh + 2
  EXPECT_EQ(p.substr(25, 2), Bytes({0xFF, 0x80}));
  EXPECT_EQ(p.substr(27), Bytes({0x00, 0x00, 0x01, 0x7F}));
}

TEST(FpTime, DateTimeToBlock) {
  struct Case {
    std::string text, block;
  } cases[] = {
      {"31122023235958",
       "E707"
       "0C00"
       "1F00"
       "1700"
       "3B00"
       "3A00"},
      {"01010000000000",
       "0000"
       "0100"
       "0100"
       "0000"
       "0000"
       "0000"},
      {"99999999999999",
       "0F27"
       "6300"
       "6300"
       "6300"
       "6300"
       "6300"},
      {"31",
       "0000"
       "0000"
       "1F00"
       "0000"
       "0000"
       "0000"},  // missing fields read 0
      {"3112x0230a5958",
       "0000"
       "0C00"
       "1F00"
       "0000"
       "3B00"
       "3A00"},  // no leading digits: 0
      {"311220",
       "1400"
       "0C00"
       "1F00"
       "0000"
       "0000"
       "0000"},  // "20" of the year
  };
  for (const Case& c : cases) EXPECT_EQ(DateTimeToBlock(c.text), c.block) << c.text;
}

TEST(FpTime, BlockToDateTime) {
  EXPECT_EQ(BlockToDateTime(HexBytes("E7070C001F0017003B003A00")), "31122023235958");
  EXPECT_EQ(BlockToDateTime(HexBytes("0100020003000400050006FF")), "03020001040506");
  // Values of 100 and more give more digits, as they stand.
  EXPECT_EQ(BlockToDateTime(HexBytes("10270000FF00000000000000")), "2550010000000000");
  for (const char* t : {"31122023235958", "01010001000000", "28029999120000"})
    EXPECT_EQ(BlockToDateTime(HexBytes(DateTimeToBlock(t))), t);
}

}  // namespace
}  // namespace trax::fingerprint
