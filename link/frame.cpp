/*
 * Builds the hex text of a command frame and packs such text into bytes. BuildFrameInto computes
 * the exact length first and then writes through a bare pointer, so the size sum and the writes
 * must change together. For UDP it writes a marker in place of ETB, and FrameToDatagramInto later
 * turns every digit pair, marker included, into one byte. No state is kept between calls; the Into
 * forms work in the caller's string.
 */
#include "link/frame.h"

#include <algorithm>

namespace trax::link {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

void AppendHex2(std::string& out, unsigned value) {
  out.push_back(kDigits[(value >> 4) & 0xF]);
  out.push_back(kDigits[value & 0xF]);
}

// The cast keeps the low 16 bits, so -2 comes out as FFFE.
void AppendHex4(std::string& out, Integer value) {
  unsigned v = static_cast<std::uint16_t>(value);
  AppendHex2(out, v >> 8);
  AppendHex2(out, v & 0xFF);
}

}  // namespace

std::string ByteToHex2(Byte value) {
  std::string s;
  AppendHex2(s, value);
  return s;
}

std::string IntToHex4(Integer value) {
  std::string s;
  AppendHex4(s, value);
  return s;
}

std::string HexToChars(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // A last character without a partner is dropped: five digits give two characters.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
  return out;
}

std::string BuildFrame(Byte opc, Integer na, std::span<const Byte> arg, Integer numEtb, bool udp) {
  std::string f;
  BuildFrameInto(f, opc, na, arg, numEtb, udp);
  return f;
}

void BuildFrameInto(std::string& f, Byte opc, Integer na, std::span<const Byte> arg, Integer numEtb,
                    bool udp) {
  // Counts that are too large leave an empty text, for which TransmitFrame sends nothing.
  if (int{na} + int{numEtb} > kMaxFrameArgs) {
    f.clear();
    return;
  }
  // Arguments with an index beyond the array contribute no digits.
  const std::size_t have = arg.size();
  const std::size_t mainFrom = 1;
  const std::size_t mainTo = std::min<std::size_t>(std::max(0, int{na}), have);  // inclusive
  std::size_t extFrom = 0, extTo = 0;  // argument indices of the extended block, inclusive
  // With na 3 and numEtb 2 the block takes arguments 4 to 5; an array of four cuts that to
  // argument 4, while the count written stays 2.
  if (numEtb > 0) {
    extFrom = static_cast<std::size_t>(std::max(1, int{na} + 1));
    extTo = static_cast<std::size_t>(std::max(0, int{na} + int{numEtb}));
    extTo = std::min(extTo, have);
  }
  const std::size_t mainArgs = mainTo >= mainFrom ? mainTo : 0;
  const std::size_t extArgs = extTo >= extFrom && extFrom > 0 ? extTo - extFrom + 1 : 0;
  std::size_t size = 1 + 2 + 4 + 2 * mainArgs + 2 + 1;
  // A negative numEtb still adds a block, with its count but no arguments, matching the numEtb ==
  // 0 test below.
  if (numEtb != 0) size += (udp ? 6 : 1) + 4 + 2 * extArgs + (udp ? 0 : 2);

  f.resize(size);  // within the capacity that an earlier frame left, no allocation
  char* p = f.data();
  // Each pair of digits joins the checksum of its block as it is written (only the low byte
  // of the sum of the digits' codes counts).
  std::uint8_t sum = 0;
  auto hex2 = [&p, &sum](unsigned v) {
    const char hi = kDigits[(v >> 4) & 0xF], lo = kDigits[v & 0xF];
    p[0] = hi;
    p[1] = lo;
    p += 2;
    sum = static_cast<std::uint8_t>(sum + static_cast<unsigned char>(hi) +
                                    static_cast<unsigned char>(lo));
  };
  auto hex4 = [&](Integer value) {
    unsigned v = static_cast<std::uint16_t>(value);
    hex2(v >> 8);
    hex2(v & 0xFF);
  };
  *p++ = STX;
  hex2(opc);
  hex4(na);
  for (std::size_t i = 0; i < mainArgs; ++i) hex2(arg[i]);
  // The sum is passed by value before its own digits join it. For opc 0 and na 0, six '0'
  // characters add up to 120h, so 20 is written.
  hex2(sum);
  if (numEtb == 0) {
    *p++ = ETX;
    return;
  }
  if (udp) {
    for (char c : std::string_view("172662")) *p++ = c;
  } else {
    *p++ = ETB;
  }
  // The extended checksum starts afresh and covers only the count and the extended arguments.
  sum = 0;
  hex4(numEtb);
  for (std::size_t i = 0; i < extArgs; ++i) hex2(arg[extFrom - 1 + i]);
  if (!udp) hex2(sum);
  *p++ = ETX;
}

std::string FrameToDatagram(std::string_view frame) {
  std::string out;
  FrameToDatagramInto(out, frame);
  return out;
}

void FrameToDatagramInto(std::string& out, std::string_view frame) {
  out.clear();
  if (frame.size() < 2) return;
  // STX and ETX together make up the one pair taken off: a 14-character frame holds 6 bytes.
  std::size_t n = frame.size() / 2 - 1;
  out.resize(n);
  for (std::size_t i = 1; i <= n; ++i)
    out[i - 1] = static_cast<char>(HexValue(frame[2 * i - 1]) * 16 + HexValue(frame[2 * i]));
}

}  // namespace trax::link
