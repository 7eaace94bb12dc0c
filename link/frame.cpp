#include "link/frame.h"

#include <algorithm>

namespace trax::link {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

void AppendHex2(std::string& out, unsigned value) {
  out.push_back(kDigits[(value >> 4) & 0xF]);
  out.push_back(kDigits[value & 0xF]);
}

void AppendHex4(std::string& out, Integer value) {
  unsigned v = static_cast<std::uint16_t>(value);
  AppendHex2(out, v >> 8);
  AppendHex2(out, v & 0xFF);
}

unsigned SumOfCodes(std::string_view s) {
  unsigned sum = 0;
  for (char c : s) sum += static_cast<unsigned char>(c);
  return sum & 0xFF;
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
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
  return out;
}

std::string BuildFrame(Byte opc, Integer na, std::span<const Byte> arg, Integer numEtb, bool udp) {
  if (int{na} + int{numEtb} > kMaxFrameArgs) return {};
  std::string f;
  f.reserve(18 + 2 * (std::max(0, int{na}) + std::max(0, int{numEtb})));
  f.push_back(STX);
  AppendHex2(f, opc);
  AppendHex4(f, na);
  for (int i = 1; i <= na; ++i)
    if (static_cast<std::size_t>(i) <= arg.size()) AppendHex2(f, arg[i - 1]);
  AppendHex2(f, SumOfCodes(std::string_view(f).substr(1)));
  if (numEtb == 0) {
    f.push_back(ETX);
    return f;
  }
  std::size_t extStart;
  if (udp) {
    f += "172662";
    extStart = f.size();
  } else {
    f.push_back(ETB);
    extStart = f.size();
  }
  AppendHex4(f, numEtb);
  for (int i = 1; i <= numEtb; ++i) {
    int index = int{na} + i;
    if (index >= 1 && static_cast<std::size_t>(index) <= arg.size()) AppendHex2(f, arg[index - 1]);
  }
  if (!udp) AppendHex2(f, SumOfCodes(std::string_view(f).substr(extStart)));
  f.push_back(ETX);
  return f;
}

std::string FrameToDatagram(std::string_view frame) {
  std::string out;
  if (frame.size() < 2) return out;
  std::size_t n = frame.size() / 2 - 1;
  out.reserve(n);
  for (std::size_t i = 1; i <= n; ++i)
    out.push_back(static_cast<char>(HexValue(frame[2 * i - 1]) * 16 + HexValue(frame[2 * i])));
  return out;
}

}  // namespace trax::link
