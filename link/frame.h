// The frame format: command frames as text (serial and TCP) and as datagrams (UDP), and the
// hex helpers that the receiver also uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "control/types.h"

namespace trax::link {

inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';
inline constexpr char ETB = '\x17';

// Largest NA + iNumETB that a frame may carry.
inline constexpr int kMaxFrameArgs = 880;

std::string ByteToHex2(Byte value);
std::string IntToHex4(Integer value);  // two's complement for negative values
// 1 when c is not an upper-case hex digit ('0'..'9', 'A'..'F'), else 0. Without a branch, so
// that a loop over many characters runs over whole vectors.
constexpr std::uint8_t NotHexDigit(std::uint8_t c) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - '0') > 9) &
         static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - 'A') > 5);
}
constexpr bool IsHexDigit(char c) {
  return NotHexDigit(static_cast<std::uint8_t>(c)) == 0;
}
// The value of each character as an upper-case hex digit, 0 for any other character.
inline constexpr std::array<unsigned char, 256> kHexNibble = [] {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'A' + 10);
  return t;
}();
// Value of an upper-case hex digit (0 for anything else).
constexpr int HexValue(char c) {
  return kHexNibble[static_cast<unsigned char>(c)];
}
// The byte of two hex digits (a digit that is not one counts 0).
constexpr unsigned HexPair(const char* p) {
  return static_cast<unsigned>(kHexNibble[static_cast<unsigned char>(p[0])] << 4) |
         kHexNibble[static_cast<unsigned char>(p[1])];
}
// Reads the text two characters at a time and appends one character per pair.
std::string HexToChars(std::string_view hex);

// Builds the frame text of a command. arg holds the command's argument array, arg[0] being
// index 1; an index beyond the array contributes no digits. When NA + iNumETB exceeds 880 the
// frame is empty. For a UDP link the extended block is marked "172662" and carries no
// checksum; TransmitFrame turns that text into the datagram.
std::string BuildFrame(Byte opc, Integer na, std::span<const Byte> arg, Integer numEtb, bool udp);
// The same, written over out (whose capacity is reused).
void BuildFrameInto(std::string& out, Byte opc, Integer na, std::span<const Byte> arg,
                    Integer numEtb, bool udp);

// The datagram of a frame text built for UDP: the bytes of the hex pairs between STX and ETX.
std::string FrameToDatagram(std::string_view frame);
void FrameToDatagramInto(std::string& out, std::string_view frame);

}  // namespace trax::link
