/*
 * Converts text between UTF-8 and a single-byte code page. The constructor turns the system's
 * 256-entry table into an array for decoding and two reverse indexes for encoding, split at code
 * point 256; the conversions only read them. Encode and WhyNot walk their input with NextUtf8, and
 * Decode builds its output with AppendUtf8. WhyNot runs Encode on one character at a time, so the
 * two agree on what can be converted.
 */
#include "platform/code_page.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace trax::platform {

// The caller keeps pos below s.size(), since the first byte is read unchecked. pos moves only on
// success, so after nullopt it still marks the bad sequence.
std::optional<char32_t> NextUtf8(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C0 80 yields 0, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

CodePage::CodePage(const std::string& name) : name_(name) {
  const std::array<std::optional<char32_t>, 256> table = SingleByteTable(name);
  std::array<bool, 256> defined{};
  for (int b = 0; b < 256; ++b) {
    defined[b] = table[b].has_value();
    // An undefined byte: the character of its number.
    toUnicode_[b] = table[b].value_or(static_cast<char32_t>(b));
  }
  fromLow_.fill(-1);
  // Defined mappings first, so that an undefined byte never hides a real one.
  for (int pass = 0; pass < 2; ++pass) {
    for (int b = 0; b < 256; ++b) {
      if (defined[b] != (pass == 0)) continue;
      char32_t cp = toUnicode_[b];
      if (cp < 256) {
        // The lowest byte wins when several of the same pass map to one character.
        if (fromLow_[cp] < 0) fromLow_[cp] = static_cast<std::int16_t>(b);
      } else if (std::none_of(fromHigh_.begin(), fromHigh_.end(),
                              [cp](const auto& e) { return e.first == cp; })) {
        fromHigh_.emplace_back(cp, static_cast<unsigned char>(b));
      }
    }
  }
  // Encode's binary search needs this order; code points are unique here, so the byte never
  // decides it.
  std::sort(fromHigh_.begin(), fromHigh_.end());
}

std::optional<std::string> CodePage::Encode(std::string_view utf8) const {
  std::string out;
  // Enough for the whole result: each character takes at least one byte of UTF-8 and gives exactly
  // one.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto cp = NextUtf8(utf8, pos);
    if (!cp) return std::nullopt;
    if (*cp < 256) {
      if (fromLow_[*cp] < 0) return std::nullopt;
      out.push_back(static_cast<char>(fromLow_[*cp]));
      continue;
    }
    auto it = std::lower_bound(fromHigh_.begin(), fromHigh_.end(), *cp,
                               [](const auto& e, char32_t v) { return e.first < v; });
    if (it == fromHigh_.end() || it->first != *cp) return std::nullopt;
    out.push_back(static_cast<char>(it->second));
  }
  return out;
}

std::string CodePage::Decode(std::string_view bytes) const {
  std::string out;
  out.reserve(bytes.size());
  // Where char is signed, byte 0x80 would be a negative index without the cast.
  for (char c : bytes) AppendUtf8(out, toUnicode_[static_cast<unsigned char>(c)]);
  return out;
}

std::string CodePage::WhyNot(std::string_view utf8) const {
  std::size_t pos = 0;
  for (std::size_t n = 1; pos < utf8.size(); ++n) {
    const std::size_t start = pos;
    auto cp = NextUtf8(utf8, pos);
    // Bytes are counted from 1 here, at the start of the bad sequence: "a" followed by FF reports
    // byte 2.
    if (!cp) return "invalid UTF-8 at byte " + std::to_string(start + 1);
    if (!Encode(utf8.substr(start, pos - start))) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*cp));
      return "the character " + std::string(code) + " at position " + std::to_string(n) +
             " is not in " + name_;
    }
  }
  return {};
}

}  // namespace trax::platform
