// What the library takes from Windows outside its message-loop platform: the code page tables
// of MultiByteToWideChar and WideCharToMultiByte, the system's ANSI code page and the names of
// the serial ports.
#include <windows.h>

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "platform/code_page.h"
#include "platform/serial_settings.h"

namespace trax::platform {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool ReadNumber(std::string_view s, unsigned& out) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The Windows code page identifier of a name: "CP1252", "WINDOWS-1252", "1252",
// "ISO-8859-15", "IBM437", "KOI8-R", "UTF-8", "UTF-16LE", "SHIFT_JIS" or "ANSI"; 0 when
// unknown.
unsigned CodePageId(const std::string& name) {
  const std::string n = Upper(name);
  unsigned id = 0;
  if (n == "ANSI" || n == "ACP") return GetACP();
  for (std::string_view prefix : {"CP", "WINDOWS-", "IBM", ""}) {
    if (n.compare(0, prefix.size(), prefix) == 0 &&
        ReadNumber(std::string_view(n).substr(prefix.size()), id))
      return id;
  }
  constexpr std::string_view kIso = "ISO-8859-";
  if (n.compare(0, kIso.size(), kIso) == 0 &&
      ReadNumber(std::string_view(n).substr(kIso.size()), id) && id >= 1 && id <= 16)
    return 28590 + id;
  if (n == "KOI8-R") return 20866;
  if (n == "KOI8-U") return 21866;
  if (n == "UTF-8" || n == "UTF8") return CP_UTF8;
  if (n == "UTF-16LE" || n == "UTF-16") return 1200;
  if (n == "SHIFT_JIS" || n == "SJIS") return 932;
  return 0;
}

// True when the code page is installed and every character is one byte.
bool IsSingleByte(unsigned id) {
  CPINFO info{};
  return IsValidCodePage(id) && GetCPInfo(id, &info) && info.MaxCharSize == 1;
}

}  // namespace

std::array<std::optional<char32_t>, 256> SingleByteTable(const std::string& name) {
  if (name.empty()) throw std::invalid_argument("no code page named");
  const unsigned id = CodePageId(name);
  if (id == 0 || !IsValidCodePage(id)) throw std::invalid_argument("unknown code page: " + name);
  if (!IsSingleByte(id)) throw std::invalid_argument("not a single-byte code page: " + name);
  std::array<std::optional<char32_t>, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const char in = static_cast<char>(b);
    wchar_t wide[4] = {};
    int n = MultiByteToWideChar(id, MB_ERR_INVALID_CHARS, &in, 1, wide, 4);
    // One UTF-16 unit, not a surrogate: a character of the basic plane (every single-byte
    // code page's characters are).
    if (n != 1 || (wide[0] >= 0xD800 && wide[0] <= 0xDFFF)) continue;
    // Only a mapping that comes back to the same byte is defined: a byte that the system
    // turns into a private-use or substitute character is not.
    char back[4] = {};
    BOOL usedDefault = FALSE;
    int m = WideCharToMultiByte(id, WC_NO_BEST_FIT_CHARS, wide, 1, back, sizeof back, nullptr,
                                &usedDefault);
    if (m != 1 || usedDefault || back[0] != in) continue;
    if (wide[0] >= 0xE000 && wide[0] <= 0xF8FF) continue;  // private use: no real character
    table[b] = static_cast<char32_t>(wide[0]);
  }
  return table;
}

std::string SystemCodePageName() {
  const unsigned acp = GetACP();
  return IsSingleByte(acp) ? "CP" + std::to_string(acp) : std::string("CP1252");
}

std::string DefaultSerialDevice(unsigned portNo) {
  return "\\\\.\\COM" + std::to_string(portNo);
}

}  // namespace trax::platform
