// Network parameters: the texts that SetConfigNet accepts and refuses, and the texts that a
// GetConfigNet answer gives, for all six forms.
#include <gtest/gtest.h>

#include "control/core.h"
#include "terminal/config.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Bytes = std::vector<Byte>;

struct WriteCase {
  Byte param;
  const char* text;
  Byte result;
  Bytes value;  // the bytes after Param when queued
};

Bytes Padded(Bytes b) {
  b.resize(40, 0x20);
  return b;
}

const WriteCase kWrites[] = {
    // Dotted quad.
    {1, "192.168.1.10", 0, {0xC0, 0xA8, 0x01, 0x0A}},
    {6, "0.0.0.255", 0, {0, 0, 0, 0xFF}},
    {3, "001.02.3.4", 0, {1, 2, 3, 4}},
    {2, "-0.0.0.0", 0, {0, 0, 0, 0}},
    {1, "192.168.1", 4, {}},
    {1, "1.2.3.4.5", 4, {}},
    {1, "", 4, {}},
    {1, "1234", 4, {}},
    {1, "300.1.1.1", 255, {}},
    {1, "1.2.3.256", 255, {}},
    {1, "-1.2.3.4", 255, {}},
    {1, "1..2.3", 255, {}},
    {1, "1.2.3.", 255, {}},
    {1, ".1.2.3", 255, {}},
    {1, " 1.2.3.4", 255, {}},
    {1, "1.2.3.4 ", 255, {}},
    {1, "1.2.+3.4", 255, {}},
    {1, "1.2.3.0x4", 255, {}},
    {1, "1.2.-.4", 255, {}},
    {1, "99999999999999999999999.1.1.1", 255, {}},
    // Four-digit number, two digits to a byte.
    {7, "1001", 0, {0x10, 0x01}},
    {7, "1234", 0, {0x12, 0x34}},
    {31, "80", 0, {0x00, 0x80}},
    {7, "080", 0, {0x00, 0x80}},
    {7, "0", 0, {0x00, 0x00}},
    {7, "9999", 0, {0x99, 0x99}},
    {7, "00001234", 0, {0x12, 0x34}},
    {7, "-0", 0, {0x00, 0x00}},
    {7, "10000", 5, {}},
    {7, "-1", 5, {}},
    {31, "32767", 5, {}},
    {7, "-32768", 5, {}},
    {7, "32768", 255, {}},
    {7, "-32769", 255, {}},
    {7, "", 255, {}},
    {7, "-", 255, {}},
    {7, "12a", 255, {}},
    {7, "+12", 255, {}},
    {7, " 12", 255, {}},
    {7, "12 ", 255, {}},
    {7, "1.5", 255, {}},
    {7, "1e3", 255, {}},
    // Byte.
    {8, "255", 0, {0xFF}},
    {9, "0", 0, {0x00}},
    {14, "007", 0, {0x07}},
    {15, "128", 0, {0x80}},
    {16, "16", 0, {0x10}},
    {8, "256", 5, {}},
    {8, "-5", 5, {}},
    {8, "40000", 255, {}},
    {8, "", 255, {}},
    {8, "0x10", 255, {}},
    {8, "\xD9\xA3", 255, {}},  // an Arabic-Indic digit is no decimal digit
    // Text through the code page, padded with spaces.
    {13, "", 0, Padded({})},
    {13,
     "Caf\xC3\xA9 \xE2\x82\xAC"
     "5",
     0, Padded({0x43, 0x61, 0x66, 0xE9, 0x20, 0x80, 0x35})},
    {13, "  x  ", 0, Padded({0x20, 0x20, 0x78, 0x20, 0x20})},
    {13, "\xE6\x97\xA5", 255, {}},  // a character that the code page lacks
    {13, "\xC3", 255, {}},          // not UTF-8
    // Forms that can only be read, and numbers without a form.
    {10, "00.0A.1B.2C.3D.4E", 4, {}},
    {11, "1.2", 4, {}},
    {12, "", 4, {}},
    {17, "1", 4, {}},
    {0, "1", 4, {}},
    {30, "1", 4, {}},
    {32, "1", 4, {}},
    {255, "1", 4, {}},
};

class SetConfigNetTexts : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SetConfigNetTexts, ResultAndFrame) {
  const WriteCase& k = GetParam();
  Terminal t;
  t.Ready(5);
  EXPECT_EQ(t.ctl().SetConfigNet(k.param, k.text), k.result);
  if (k.result == rc::kAccepted) {
    Bytes args{k.param};
    args.insert(args.end(), k.value.begin(), k.value.end());
    EXPECT_EQ(t.Sent(), std::vector<std::string>{Terminal::Frame(0x0D, args)});
  } else {
    EXPECT_TRUE(t.Sent().empty());
    EXPECT_EQ(t.core().queue.QueueLength, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Terminal, SetConfigNetTexts, ::testing::ValuesIn(kWrites));

// Parameter 13 counts characters, not bytes: 40 two-byte characters fit, 41 do not.
TEST(SetConfigNet, TextLengthInCharacters) {
  Terminal t;
  t.Ready(10, 100);
  std::string forty, fortyOne(41, 'a');
  for (int i = 0; i < 40; ++i) forty += "\xC3\xA9";
  ASSERT_EQ(t.ctl().SetConfigNet(13, forty), rc::kAccepted);
  Bytes args{13};
  args.resize(41, 0xE9);
  EXPECT_EQ(t.Sent(), std::vector<std::string>{Terminal::Frame(0x0D, args)});
  EXPECT_EQ(t.ctl().SetConfigNet(13, fortyOne), rc::kValueDoesNotFit);
  EXPECT_EQ(t.ctl().SetConfigNet(13, forty + "\xC3\xA9"), rc::kValueDoesNotFit);
  // The length is checked first: a long text that also has a foreign character gives 5.
  EXPECT_EQ(t.ctl().SetConfigNet(13, fortyOne + "\xE6\x97\xA5"), rc::kValueDoesNotFit);
  EXPECT_EQ(t.core().queue.QueueLength, 1);
}

struct ReadCase {
  Bytes args;  // Param, then the value
  Byte result;
  const char* text;
};

const ReadCase kReads[] = {
    {{1, 0xC0, 0xA8, 0x01, 0x0A}, 0, "192.168.1.10"},
    {{6, 0, 0, 0, 0}, 0, "0.0.0.0"},
    {{1, 0xC0, 0xA8, 0x01}, 5, ""},
    {{1, 0xC0, 0xA8, 0x01, 0x0A, 0}, 5, ""},
    {{7, 0x10, 0x01}, 0, "1001"},
    {{31, 0x00, 0x80}, 0, "0080"},
    {{7, 0xAB, 0x0C}, 0, "AB0C"},
    {{7, 0x10}, 5, ""},
    {{8, 0xFF}, 0, "255"},
    {{16, 0x00}, 0, "0"},
    {{9, 7}, 0, "7"},
    {{14, 7, 7}, 5, ""},
    {{10, 0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}, 0, "00.0A.1B.2C.3D.4E"},
    {{10, 1, 2, 3, 4, 5}, 5, ""},
    {{11, 3, 85}, 0, "3.85"},
    {{12, 0, 255}, 0, "0.255"},
    {{12, 1}, 5, ""},
    {{13, 0x48, 0x69, 0x20, 0x20}, 0, "Hi  "},
    {{13, 0x80, 0xE9}, 0, "\xE2\x82\xAC\xC3\xA9"},
    {{13}, 5, ""},
    {{17, 1}, 5, ""},
    {{0, 1}, 5, ""},
    {{}, 5, ""},
};

class ConfigNetTexts : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigNetTexts, FromTheAnswer) {
  const ReadCase& k = GetParam();
  link::Answer a;
  a.OpC = 0x0C;
  a.NA = static_cast<Integer>(k.args.size());
  std::copy(k.args.begin(), k.args.end(), a.Arg.begin());
  platform::CodePage cp;
  std::string text;
  EXPECT_EQ(terminal::ConfigNetValueText(cp, a, text), k.result);
  EXPECT_EQ(text, k.text);
}

INSTANTIATE_TEST_SUITE_P(Terminal, ConfigNetTexts, ::testing::ValuesIn(kReads));

// The text form takes 1 to 40 characters after Param, trailing spaces and all.
TEST(ConfigNetTexts, FortyCharacterText) {
  link::Answer a;
  a.OpC = 0x0C;
  a.NA = 41;
  a.Arg[0] = 13;
  std::fill(a.Arg.begin() + 1, a.Arg.begin() + 41, Byte{0x20});
  a.Arg[1] = 'A';
  platform::CodePage cp;
  std::string text;
  EXPECT_EQ(terminal::ConfigNetValueText(cp, a, text), 0);
  EXPECT_EQ(text, "A" + std::string(39, ' '));
  a.NA = 42;
  EXPECT_EQ(terminal::ConfigNetValueText(cp, a, text), 5);
}

TEST(ConfigNetForms, OneFormPerParam) {
  using terminal::NetForm;
  NetForm expected[256] = {};
  for (int p = 1; p <= 6; ++p) expected[p] = NetForm::DottedQuad;
  expected[7] = expected[31] = NetForm::FourDigit;
  for (int p : {8, 9, 14, 15, 16}) expected[p] = NetForm::SingleByte;
  expected[10] = NetForm::SixByteGroup;
  expected[11] = expected[12] = NetForm::NumberPair;
  expected[13] = NetForm::Text;
  for (int p = 0; p < 256; ++p)
    EXPECT_EQ(terminal::NetFormOf(static_cast<Byte>(p)), expected[p]) << p;
}

// What a number is: an optional minus and decimal digits; huge values are held, not wrapped.
TEST(ConfigNetForms, ReadDecimal) {
  EXPECT_EQ(terminal::ReadDecimal("0"), 0);
  EXPECT_EQ(terminal::ReadDecimal("-0042"), -42);
  EXPECT_EQ(terminal::ReadDecimal("99999999999999999999"), 2147483647);
  EXPECT_EQ(terminal::ReadDecimal("-99999999999999999999"), -2147483647 - 1);
  for (const char* bad : {"", "-", "--1", "+1", " 1", "1 ", "1-", "0x1", "1.0", "\t1"})
    EXPECT_FALSE(terminal::ReadDecimal(bad)) << bad;
}

}  // namespace
}  // namespace trax
