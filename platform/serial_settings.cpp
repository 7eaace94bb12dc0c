/*
 * Parses the line settings strictly: the text is split at its commas into exactly four fields,
 * which are then checked in order. The first field that does not fit ends the parse with nullopt,
 * so a caller never sees partly filled settings.
 */
#include "platform/serial_settings.h"

#include <charconv>

namespace trax::platform {

namespace {

// Accepts digits only, so a sign or a blank fails; a number too large for unsigned fails through
// ec. Leading zeros pass: "08" reads as 8.
bool ReadUnsigned(std::string_view s, unsigned& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<SerialSettings> ParseSerialSettings(std::string_view text) {
  std::string_view fields[4];
  std::size_t n = 0;
  while (true) {
    std::size_t comma = text.find(',');
    // Must come before the store, which would otherwise run past the array. A trailing comma, as
    // in "19200,n,8,1,", makes an empty fifth field and is refused here.
    if (n == 4) return std::nullopt;
    fields[n++] = text.substr(0, comma);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (n != 4) return std::nullopt;

  SerialSettings s;
  if (!ReadUnsigned(fields[0], s.baud) || s.baud == 0) return std::nullopt;

  if (fields[1].size() != 1) return std::nullopt;
  switch (fields[1][0]) {
    case 'n':
    case 'N':
      s.parity = Parity::None;
      break;
    case 'e':
    case 'E':
      s.parity = Parity::Even;
      break;
    case 'o':
    case 'O':
      s.parity = Parity::Odd;
      break;
    case 'm':
    case 'M':
      s.parity = Parity::Mark;
      break;
    case 's':
    case 'S':
      s.parity = Parity::Space;
      break;
    default:
      return std::nullopt;
  }

  if (!ReadUnsigned(fields[2], s.dataBits) || s.dataBits < 5 || s.dataBits > 8) return std::nullopt;

  if (fields[3] == "1")
    s.stopBits = StopBits::One;
  else if (fields[3] == "1.5")
    s.stopBits = StopBits::OnePointFive;
  else if (fields[3] == "2")
    s.stopBits = StopBits::Two;
  else
    return std::nullopt;
  return s;
}

}  // namespace trax::platform
