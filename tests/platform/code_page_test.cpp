/*
 * Checks the conversion between UTF-8 text and single-byte code pages in both directions, and the
 * UTF-8 helpers beneath it. Three parameterised suites feed tables to CodePage: every byte there
 * and back, fixed pairs of byte and character, and texts that Encode must refuse with nullopt.
 * Plain tests add whole texts, the empty text, names the constructor rejects, and the code points
 * where the UTF-8 length changes.
 */
#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace trax::platform {
namespace {

// The count-and-character constructor keeps byte 0 as a string of length one; a C string would end
// there and come out empty.
std::string Byte1(int b) {
  return std::string(1, static_cast<char>(b));
}

// Built with AppendUtf8, so expectations made here rest on that helper too. The refusal table and
// the whole-text test spell their UTF-8 bytes out instead.
std::string Utf8(char32_t cp) {
  std::string s;
  AppendUtf8(s, cp);
  return s;
}

// Every byte becomes one character and comes back as the same byte, in every single-byte
// code page that a terminal may use.
class EveryByteRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryByteRoundTrip, DecodeThenEncodeGivesTheByteBack) {
  CodePage cp(GetParam());
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) {
    std::string text = cp.Decode(Byte1(b));
    std::size_t pos = 0;
    // NextUtf8 moves pos past the character it reads. Byte 80h in CP1252 decodes to the three
    // bytes E2 82 AC, so pos goes from 0 to 3, the size of the text.
    ASSERT_TRUE(NextUtf8(text, pos).has_value()) << "byte " << b;
    EXPECT_EQ(pos, text.size()) << "byte " << b << " must become exactly one character";
    EXPECT_EQ(cp.Encode(text), Byte1(b)) << "byte " << b;
    all += Byte1(b);
  }
  // The same for a whole text at once.
  EXPECT_EQ(cp.Encode(cp.Decode(all)), all);
}

INSTANTIATE_TEST_SUITE_P(CodePages, EveryByteRoundTrip,
                         ::testing::Values("CP1252", "CP1250", "CP1251", "ISO-8859-15", "CP1258",
                                           "CP437"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // gtest takes only letters, digits and underscores in a parameter name,
                           // so ISO-8859-15 becomes ISO_8859_15.
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

struct Mapping {
  const char* codePage;
  // An int, since a value such as 0x80 in a braced initialiser would be a narrowing error for a
  // signed char.
  int byte;
  char32_t character;
};

class KnownMappings : public ::testing::TestWithParam<Mapping> {};

TEST_P(KnownMappings, BothWays) {
  const Mapping& m = GetParam();
  CodePage cp(m.codePage);
  EXPECT_EQ(cp.Decode(Byte1(m.byte)), Utf8(m.character));
  EXPECT_EQ(cp.Encode(Utf8(m.character)), Byte1(m.byte));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, KnownMappings,
    ::testing::Values(Mapping{"CP1252", 0x41, U'A'}, Mapping{"CP1252", 0x00, U'\0'},
                      Mapping{"CP1252", 0x80, U'\u20AC'},  // euro sign
                      Mapping{"CP1252", 0x9F, U'\u0178'}, Mapping{"CP1252", 0xE9, U'\u00E9'},
                      Mapping{"CP1252", 0xFF, U'\u00FF'},
                      // The five bytes that CP1252 leaves undefined stand for themselves.
                      Mapping{"CP1252", 0x81, U'\u0081'}, Mapping{"CP1252", 0x8D, U'\u008D'},
                      Mapping{"CP1252", 0x8F, U'\u008F'}, Mapping{"CP1252", 0x90, U'\u0090'},
                      Mapping{"CP1252", 0x9D, U'\u009D'}, Mapping{"CP1251", 0xC0, U'\u0410'},
                      Mapping{"CP1251", 0xFF, U'\u044F'}, Mapping{"CP1251", 0x88, U'\u20AC'},
                      Mapping{"CP1251", 0x98, U'\u0098'}, Mapping{"ISO-8859-15", 0xA4, U'\u20AC'},
                      Mapping{"ISO-8859-15", 0xBD, U'\u0153'},
                      // A converter that composes characters still gives one per byte.
                      Mapping{"CP1258", 0xC3, U'\u0102'}, Mapping{"CP1258", 0x41, U'A'}));

struct Refused {
  // Becomes the gtest parameter name, so it must be unique in the table and free of dashes and
  // spaces.
  const char* name;
  const char* codePage;
  std::string utf8;
};

class EncodeRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(EncodeRefuses, GivesNullopt) {
  const Refused& r = GetParam();
  EXPECT_EQ(CodePage(r.codePage).Encode(r.utf8), std::nullopt);
}

// The overlong forms hide characters that CP1252 has: C0 AF carries the bits of 2Fh, a slash, so
// only the shortest-form rule can refuse it. ED A0 80 would be U+D800, and F4 90 80 80 would be
// U+110000, one past the maximum.
INSTANTIATE_TEST_SUITE_P(
    Texts, EncodeRefuses,
    ::testing::Values(
        // Invalid UTF-8.
        Refused{"OverlongSlash2", "CP1252", "\xC0\xAF"},
        Refused{"OverlongSlash3", "CP1252", "\xE0\x80\xAF"},
        Refused{"OverlongSlash4", "CP1252", "\xF0\x80\x80\xAF"},
        Refused{"OverlongNul", "CP1252", "\xC0\x80"},
        Refused{"SurrogateHigh", "CP1252", "\xED\xA0\x80"},
        Refused{"SurrogateLow", "CP1252", "\xED\xBF\xBF"},
        Refused{"TruncatedTwo", "CP1252", "ab\xC3"},
        Refused{"TruncatedThree", "CP1252", "\xE2\x82"},
        Refused{"TruncatedFollowedByAscii", "CP1252", "\xE2\x82z"},
        Refused{"BareContinuation", "CP1252", "\x80"},
        Refused{"BareContinuationAfterText", "CP1252", "ok\xBF"},
        Refused{"AboveMaximum", "CP1252", "\xF4\x90\x80\x80"},
        Refused{"LeadF5", "CP1252", "\xF5\x80\x80\x80"}, Refused{"ByteFF", "CP1252", "\xFF"},
        // Valid characters that the code page lacks; one of them spoils the whole text.
        Refused{"OmegaIn1252", "CP1252", "\xCE\xA9"},
        Refused{"EuroThenOmega", "CP1252", "A\xE2\x82\xAC\xCE\xA9"},
        Refused{"U0080In1252", "CP1252", "\xC2\x80"},  // 80h is the euro sign there
        Refused{"EmojiIn1252", "CP1252", "\xF0\x9F\x98\x80"},
        Refused{"EAcuteIn1251", "CP1251", "\xC3\xA9"},
        Refused{"CurrencySignIn8859_15", "ISO-8859-15", "\xC2\xA4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodePage, TextsConvertWhole) {
  CodePage cp;  // CP1252 by default
  EXPECT_EQ(cp.Name(), "CP1252");
  // Empty text is a success: the result holds an empty string and is not nullopt.
  EXPECT_EQ(cp.Encode(""), "");
  EXPECT_EQ(cp.Decode(""), "");
  // The literal is split before the 5 because a hex escape takes every hex digit that follows, and
  // \xAC5 would be one escape too large for a char. Ten UTF-8 bytes become seven here.
  EXPECT_EQ(cp.Encode("Caf\xC3\xA9 \xE2\x82\xAC"
                      "5"),
            "Caf\xE9 \x80"
            "5");
  EXPECT_EQ(cp.Decode("Caf\xE9 \x80"
                      "5"),
            "Caf\xC3\xA9 \xE2\x82\xAC"
            "5");
}

TEST(CodePage, MultiByteAndUnknownNamesAreRefused) {
  // Braces matter: CodePage(name) as a statement would declare a variable called name and convert
  // nothing.
  for (const char* name : {"UTF-8", "UTF-16LE", "SHIFT_JIS", "NO-SUCH-CODE-PAGE", ""})
    EXPECT_THROW(CodePage{name}, std::invalid_argument) << name;
}

TEST(Utf8, BoundariesOfEachLengthRoundTrip) {
  // Last and first code points of the one-, two-, three- and four-byte forms; U+D7FF and U+E000
  // are the neighbours of the surrogate range.
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000',
                      U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s = Utf8(cp);
    std::size_t pos = 0;
    EXPECT_EQ(NextUtf8(s, pos), cp);
    EXPECT_EQ(pos, s.size());
  }
}

}  // namespace
}  // namespace trax::platform
