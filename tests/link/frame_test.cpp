/*
 * Pins down the exact characters of a link frame, in the text form for serial and TCP and in the
 * datagram form for UDP. Literal examples fix the layout, then BuildFrame is compared with a
 * slower second builder over a grid of counts and array sizes. A datagram takes two steps,
 * BuildFrame with its last argument true and then FrameToDatagram, so the flag and the conversion
 * have to agree.
 */
#include "link/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trax::link {
namespace {

// Takes numbers instead of a literal because frames hold zero bytes: a std::string made from a
// plain char pointer would stop at the first 00.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

struct FrameCase {
  const char* name;
  Byte opc;
  Integer na;
  std::vector<Byte> arg;
  // Arguments that follow the first na ones and go in the extended block. In ExtendedBlock, na 2
  // and numEtb 1 put 41 42 in the first part and 43 in the second.
  Integer numEtb;
  std::string text;      // serial and TCP
  std::string datagram;  // UDP
};

class FrameExamples : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameExamples, TextAndDatagramAreExact) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(BuildFrame(c.opc, c.na, c.arg, c.numEtb, false), c.text);
  EXPECT_EQ(FrameToDatagram(BuildFrame(c.opc, c.na, c.arg, c.numEtb, true)), c.datagram);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, FrameExamples,
    ::testing::Values(
        FrameCase{"NoArguments",
                  0x01,
                  0,
                  {},
                  0,
                  Bytes({0x02, 0x30, 0x31, 0x30, 0x30, 0x30, 0x30, 0x32, 0x31, 0x03}),
                  Bytes({0x01, 0x00, 0x00, 0x21})},
        FrameCase{"OneArgument",
                  0x61,
                  1,
                  {0x02},
                  0,
                  Bytes({0x02, 0x36, 0x31, 0x30, 0x30, 0x30, 0x31, 0x30, 0x32, 0x38, 0x41, 0x03}),
                  Bytes({0x61, 0x00, 0x01, 0x02, 0x8A})},
        FrameCase{"ExtendedBlock",
                  0xBD,
                  2,
                  {0x41, 0x42, 0x43},
                  1,
                  Bytes({0x02, 0x42, 0x44, 0x30, 0x30, 0x30, 0x32, 0x34, 0x31, 0x34, 0x32, 0x31,
                         0x33, 0x17, 0x30, 0x30, 0x30, 0x31, 0x34, 0x33, 0x32, 0x38, 0x03}),
                  Bytes({0xBD, 0x00, 0x02, 0x41, 0x42, 0x13, 0x17, 0x26, 0x62, 0x00, 0x01, 0x43})},
        // Zero fill and upper case: 0A is written "0A".
        FrameCase{"ZeroFilledUpperCase",
                  0x0A,
                  1,
                  {0x0A},
                  0,
                  "\x02"
                  "0A00010AA3\x03",
                  Bytes({0x0A, 0x00, 0x01, 0x0A, 0xA3})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Frame, ChecksumThatIsAMultipleOf256IsWrittenAsTwoZeros) {
  // OpC 04, NA 2, arguments 00 9A: the digits "040002009A" add up to 300h.
  std::vector<Byte> arg{0x00, 0x9A};
  // Six digits 0 make 120h, and 4, 2, 9 and A add 34h, 32h, 39h and 41h, which gives 200h. The low
  // byte is zero and still has to fill two digits.
  EXPECT_EQ(BuildFrame(0x04, 2, arg, 0, false),
            "\x02"
            "040002009A00\x03");
}

TEST(Frame, LimitOf880ArgumentsInAll) {
  std::vector<Byte> arg(900, 0x11);
  std::string at = BuildFrame(0x10, 800, arg, 80, false);
  // The 17 fixed characters are STX, code 2, count 4, checksum 2, ETB, count 4, checksum 2 and
  // ETX; an argument adds two. Here 800 + 80 just reaches the limit.
  EXPECT_EQ(at.size(), 17u + 2 * 800 + 2 * 80);
  EXPECT_EQ(BuildFrame(0x10, 800, arg, 81, false), "");
  EXPECT_EQ(BuildFrame(0x10, 881, arg, 0, true), "");
  EXPECT_EQ(BuildFrame(0x10, 880, arg, 0, false).size(), 10u + 2 * 880);
}

TEST(Frame, NoExtendedBlockWritesNoEtbNoMarkerNoSecondChecksum) {
  // These are the same three bytes as the UDP marker, so the datagram must keep them as data and
  // still end in the checksum byte.
  std::vector<Byte> arg{0x17, 0x26, 0x62};
  std::string text = BuildFrame(0x20, 3, arg, 0, false);
  EXPECT_EQ(text.find('\x17'), std::string::npos);
  EXPECT_EQ(text.size(), 10u + 6);
  std::string udp = BuildFrame(0x20, 3, arg, 0, true);
  EXPECT_EQ(udp, text);
  std::string checksum = HexToChars(text.substr(text.size() - 3, 2));
  EXPECT_EQ(FrameToDatagram(udp), Bytes({0x20, 0x00, 0x03, 0x17, 0x26, 0x62}) + checksum);
}

TEST(Frame, ArgumentsMissingFromTheArrayContributeNoDigits) {
  std::vector<Byte> arg{0x01};
  std::string f = BuildFrame(0x30, 3, arg, 0, false);
  EXPECT_EQ(f.substr(1, 6), "300003");
  EXPECT_EQ(f.size(), 10u + 2);  // one argument written, two announced
}

TEST(Frame, NegativeCountIsWrittenAsTwosComplementWithoutArguments) {
  std::vector<Byte> arg{0x01, 0x02};
  std::string f = BuildFrame(0x30, -1, arg, 0, false);
  EXPECT_EQ(f.substr(1, 6), "30FFFF");
  EXPECT_EQ(f.size(), 10u);
}

// The frame written the plain way, one argument index after the other.
std::string PlainFrame(Byte opc, int na, const std::vector<Byte>& arg, int numEtb, bool udp) {
  auto hex2 = [](std::string& s, unsigned v) { s += ByteToHex2(static_cast<Byte>(v)); };
  auto sum = [](std::string_view s) {
    unsigned t = 0;
    for (char c : s) t += static_cast<unsigned char>(c);
    return t & 0xFF;
  };
  std::string f(1, STX);
  hex2(f, opc);
  f += IntToHex4(static_cast<Integer>(na));
  for (int i = 1; i <= na; ++i)
    if (i <= static_cast<int>(arg.size())) hex2(f, arg[static_cast<std::size_t>(i - 1)]);
  hex2(f, sum(std::string_view(f).substr(1)));
  if (numEtb == 0) return f + ETX;
  f += udp ? "172662" : std::string(1, ETB);
  std::size_t ext = f.size();
  f += IntToHex4(static_cast<Integer>(numEtb));
  // A negative numEtb still writes the block with its two's complement count, but this loop then
  // adds no arguments.
  for (int i = 1; i <= numEtb; ++i) {
    int index = na + i;
    // With a negative na the index starts below 1: na -3 and numEtb 7 run from -2 to 4, and just 1
    // to 4 can name an argument.
    if (index >= 1 && index <= static_cast<int>(arg.size()))
      hex2(f, arg[static_cast<std::size_t>(index - 1)]);
  }
  if (!udp) hex2(f, sum(std::string_view(f).substr(ext)));
  return f + ETX;
}

TEST(Frame, EveryCountAndArraySizeGivesThePlainFrame) {
  // Counts around the array's end, negative counts, and both extended forms.
  for (int na : {-3, -1, 0, 1, 2, 5, 9})
    for (int numEtb : {-2, 0, 1, 3, 7})
      for (std::size_t size : {0u, 1u, 4u, 6u, 12u})
        for (bool udp : {false, true}) {
          std::vector<Byte> arg(size);
          // Steps of 17 give twelve different bytes, so a shifted index shows. From k = 6 the sum
          // passes 255 and wraps: 258 becomes 02.
          for (std::size_t k = 0; k < size; ++k) arg[k] = static_cast<Byte>(0x9C + 17 * k);
          EXPECT_EQ(
              BuildFrame(0x4B, static_cast<Integer>(na), arg, static_cast<Integer>(numEtb), udp),
              PlainFrame(0x4B, na, arg, numEtb, udp))
              << "na " << na << " numEtb " << numEtb << " size " << size << " udp " << udp;
        }
}

TEST(Hex, Helpers) {
  EXPECT_EQ(ByteToHex2(0x0A), "0A");
  EXPECT_EQ(ByteToHex2(0xFF), "FF");
  EXPECT_EQ(IntToHex4(1), "0001");
  EXPECT_EQ(IntToHex4(-1), "FFFF");
  EXPECT_EQ(IntToHex4(0x1234), "1234");
  for (char c : std::string("0123456789ABCDEF")) EXPECT_TRUE(IsHexDigit(c)) << c;
  // G, /, : and @ sit directly beside the ranges 0-9 and A-F, where a bound that is off by one
  // would show.
  for (char c : std::string("abcdefG/:@\x02 ")) EXPECT_FALSE(IsHexDigit(c)) << c;
  EXPECT_EQ(HexToChars("414243"), "ABC");
  EXPECT_EQ(HexToChars("00FF"), Bytes({0x00, 0xFF}));
}

}  // namespace
}  // namespace trax::link
