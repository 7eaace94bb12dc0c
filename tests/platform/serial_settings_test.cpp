/*
 * Runs ParseSerialSettings over a table of texts of the form baud,parity,data bits,stop bits. Each
 * row holds either the four values the text must give or nullopt for a text that must be refused,
 * and one test body handles both kinds.
 */
#include "platform/serial_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trax::platform {
namespace {

struct ParseCase {
  const char* text;
  std::optional<SerialSettings> expected;  // nullopt: the text does not parse
};

// Takes the values in the order of the text, so a row can be checked by reading it from left to
// right.
SerialSettings S(unsigned baud, Parity p, unsigned data, StopBits stop) {
  return SerialSettings{baud, p, data, stop};
}

class SerialSettingsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SerialSettingsParse, ReadsTheFourFields) {
  const ParseCase& c = GetParam();
  auto got = ParseSerialSettings(c.text);
  // Both directions count: a refused text that parses fails here just as a good one that does not.
  // The text is printed because the suite has no name function and gtest only numbers its rows.
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.text << '"';
  // Past the assertion, an empty result means that the expected value is empty too, and there is
  // nothing to dereference.
  if (!got) return;
  // Comparing field by field lets a failure show which of the four was misread.
  EXPECT_EQ(got->baud, c.expected->baud);
  EXPECT_EQ(got->parity, c.expected->parity);
  EXPECT_EQ(got->dataBits, c.expected->dataBits);
  EXPECT_EQ(got->stopBits, c.expected->stopBits);
}

// Matching is strict: blanks are refused, as are signs and empty or surplus fields. Data bits run
// from 5 to 8 and may have a leading zero, yet stop bits of 1.0 are refused although 1 and 1.5 are
// accepted. A baud rate of 0 does not parse, nor does 99999999999, which exceeds the 4294967295 of
// a 32-bit unsigned.
INSTANTIATE_TEST_SUITE_P(
    Texts, SerialSettingsParse,
    ::testing::Values(
        // What the control uses, and every parity letter in both cases.
        ParseCase{"19200,n,8,1", S(19200, Parity::None, 8, StopBits::One)},
        ParseCase{"9600,n,8,1", S(9600, Parity::None, 8, StopBits::One)},
        ParseCase{"9600,e,7,2", S(9600, Parity::Even, 7, StopBits::Two)},
        ParseCase{"9600,E,7,2", S(9600, Parity::Even, 7, StopBits::Two)},
        ParseCase{"300,o,5,1", S(300, Parity::Odd, 5, StopBits::One)},
        ParseCase{"300,O,6,1", S(300, Parity::Odd, 6, StopBits::One)},
        ParseCase{"1200,m,8,1", S(1200, Parity::Mark, 8, StopBits::One)},
        ParseCase{"1200,M,8,1", S(1200, Parity::Mark, 8, StopBits::One)},
        ParseCase{"2400,s,8,2", S(2400, Parity::Space, 8, StopBits::Two)},
        ParseCase{"2400,S,8,2", S(2400, Parity::Space, 8, StopBits::Two)},
        ParseCase{"115200,N,8,1", S(115200, Parity::None, 8, StopBits::One)},
        // 1.5 stop bits parse; the port then refuses them.
        ParseCase{"19200,n,5,1.5", S(19200, Parity::None, 5, StopBits::OnePointFive)},
        // Leading zeros are digits like any other.
        ParseCase{"019200,n,08,1", S(19200, Parity::None, 8, StopBits::One)},
        // Texts that do not parse.
        ParseCase{"", std::nullopt}, ParseCase{"abc", std::nullopt},
        ParseCase{"19200", std::nullopt}, ParseCase{"19200,n,8", std::nullopt},
        ParseCase{"19200,n,8,1,", std::nullopt}, ParseCase{"19200,n,8,1,1", std::nullopt},
        ParseCase{",19200,n,8,1", std::nullopt}, ParseCase{"19200,,8,1", std::nullopt},
        ParseCase{"19200,x,8,1", std::nullopt}, ParseCase{"19200,no,8,1", std::nullopt},
        ParseCase{"19200,n,9,1", std::nullopt}, ParseCase{"19200,n,4,1", std::nullopt},
        ParseCase{"19200,n,8,3", std::nullopt}, ParseCase{"19200,n,8,0", std::nullopt},
        ParseCase{"19200,n,8,1.0", std::nullopt}, ParseCase{"19200,n,8,15", std::nullopt},
        ParseCase{"0,n,8,1", std::nullopt}, ParseCase{"-9600,n,8,1", std::nullopt},
        ParseCase{"+9600,n,8,1", std::nullopt}, ParseCase{"9600.0,n,8,1", std::nullopt},
        ParseCase{"99999999999,n,8,1", std::nullopt},  // beyond unsigned
        ParseCase{"19200, n,8,1", std::nullopt}, ParseCase{" 19200,n,8,1", std::nullopt},
        ParseCase{"19200,n,8,1 ", std::nullopt}, ParseCase{"19200;n;8;1", std::nullopt}));

}  // namespace
}  // namespace trax::platform
