// A single-byte code page: host texts (UTF-8) become argument bytes and answer bytes become
// host texts. Built once from the system's tables (glibc's iconv, or Windows' code page
// functions); conversions are table look-ups.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trax::platform {

class CodePage {
 public:
  // name: a single-byte code page ("CP1252", "CP1250", "ISO-8859-15", ...; on Windows also
  // "WINDOWS-1252" and "ANSI", the system's ANSI code page). Throws std::invalid_argument for
  // an unknown or multi-byte code page. A byte that the code page leaves undefined stands for
  // the character of the same number (81h for U+0081), in both directions, so that no byte
  // from the terminal is ever lost.
  explicit CodePage(const std::string& name = "CP1252");

  const std::string& Name() const { return name_; }

  // UTF-8 to bytes; nullopt for invalid UTF-8 or a character that the code page lacks.
  std::optional<std::string> Encode(std::string_view utf8) const;
  // Bytes to UTF-8; never fails.
  std::string Decode(std::string_view bytes) const;
  // Why Encode fails for this text: "invalid UTF-8 at byte 4", "the character U+03A9 at
  // position 1 is not in CP1252" (positions count characters from 1); empty when it does not.
  std::string WhyNot(std::string_view utf8) const;

 private:
  std::string name_;
  std::array<char32_t, 256> toUnicode_{};
  std::array<std::int16_t, 256> fromLow_{};  // code points below 256 -> byte, or -1
  std::vector<std::pair<char32_t, unsigned char>> fromHigh_;  // sorted by code point
};

// The characters of the 256 bytes in the named code page, nullopt for a byte that it leaves
// undefined. Throws std::invalid_argument for an unknown or multi-byte code page. One for each
// system (posix_system.cpp, win32_system.cpp).
std::array<std::optional<char32_t>, 256> SingleByteTable(const std::string& name);

// The code page of a control that names none: on Windows the system's ANSI code page (when
// that is a single-byte one; otherwise CP1252), elsewhere CP1252, which stands in for it.
std::string SystemCodePageName();

// Decodes one UTF-8 character at s[pos]; advances pos. nullopt for an invalid sequence
// (overlong, surrogate, beyond U+10FFFF, truncated).
std::optional<char32_t> NextUtf8(std::string_view s, std::size_t& pos);
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace trax::platform
