// Runs of hex digits, taken a vector at a time: the test and checksum of a frame's digits, and
// the bytes they stand for. The receive path's work per frame is these passes over its digits.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control/types.h"
#include "link/frame.h"

namespace trax::link {

namespace runs {

template <std::size_t W>
using Bytes __attribute__((vector_size(W))) = std::uint8_t;
template <std::size_t W>
using Words __attribute__((vector_size(W))) = std::uint16_t;

template <std::size_t W>
inline Bytes<W> Load(const unsigned char* p) {
  Bytes<W> v;
  std::memcpy(&v, p, W);
  return v;
}

// FFh in each lane that holds no upper-case hex digit, 0 in the others.
template <std::size_t W>
inline Bytes<W> NotHex(Bytes<W> c) {
  return std::bit_cast<Bytes<W>>((c - '0' > 9) & (c - 'A' > 5));
}

// The low byte of the sum of the lanes.
template <std::size_t W>
inline std::uint8_t LaneSum(Bytes<W> v) {
  std::uint64_t w[W / 8];
  std::memcpy(w, &v, W);
  constexpr std::uint64_t kLow = 0x00FF00FF00FF00FF;
  std::uint64_t pairs = 0;  // four lanes of 16 bits, each at most 4 * 255
  for (std::uint64_t x : w) pairs += (x & kLow) + ((x >> 8) & kLow);
  return static_cast<std::uint8_t>((pairs * 0x0001000100010001) >> 48);
}

template <std::size_t W>
inline bool AnyLane(Bytes<W> v) {
  std::uint64_t w[W / 8];
  std::memcpy(w, &v, W);
  std::uint64_t any = 0;
  for (std::uint64_t x : w) any |= x;
  return any != 0;
}

template <std::size_t W>
inline bool HexRun(const unsigned char* p, std::size_t n, std::uint8_t& sum) {
  Bytes<W> bad{}, acc{};
  std::size_t i = 0;
  for (; i + W <= n; i += W) {
    const Bytes<W> c = Load<W>(p + i);
    bad |= NotHex<W>(c);
    acc += c;
  }
  if (i < n) {
    // The last block ends where the run ends; of the characters that the block before it
    // took, it only tests them again.
    Bytes<W> lane;
    for (std::size_t k = 0; k < W; ++k) lane[k] = static_cast<std::uint8_t>(k);
    const Bytes<W> c = Load<W>(p + n - W);
    bad |= NotHex<W>(c);
    acc += c & std::bit_cast<Bytes<W>>(lane >= static_cast<std::uint8_t>(i - (n - W)));
  }
  sum = LaneSum<W>(acc);
  return !AnyLane<W>(bad);
}

// Eight bytes from the 16 digits at d.
inline void DecodeBlock(const unsigned char* d, Byte* out) {
  const Bytes<16> c = Load<16>(d);
  // '0'..'9' are 30h..39h, 'A'..'F' are 41h..46h: the value without a table.
  const Bytes<16> nibble = (c & 0xF) + (std::bit_cast<Bytes<16>>(c > '9') & 9);
  // Each pair as one 16-bit lane; the byte it stands for, the first digit shifted left by 4
  // or'ed with the second, is made in the lane's low byte.
  const Words<16> pair = std::bit_cast<Words<16>>(nibble);
  Words<16> value;
  if constexpr (std::endian::native == std::endian::little)
    value = (pair << 4) | (pair >> 8);  // the first digit in the low byte
  else
    value = (pair >> 4) | pair;  // the first digit in the high byte
  const Bytes<8> b = __builtin_convertvector(value, Bytes<8>);
  std::memcpy(out, &b, 8);
}

}  // namespace runs

// Whether the n characters at p are all upper-case hex digits; sum is then the low byte of the
// sum of their codes.
inline bool AllHexDigits(const unsigned char* p, std::size_t n, std::uint8_t& sum) {
  if (n >= 16) return runs::HexRun<16>(p, n, sum);
  if (n >= 8) return runs::HexRun<8>(p, n, sum);
  std::uint8_t bad = 0, total = 0;
  for (std::size_t k = 0; k < n; ++k) {
    bad = static_cast<std::uint8_t>(bad | NotHexDigit(p[k]));
    total = static_cast<std::uint8_t>(total + p[k]);
  }
  sum = total;
  return bad == 0;
}

// The n bytes that the 2n upper-case hex digits at d stand for, into out (any other character
// gives some value).
inline void DecodeHexPairs(const unsigned char* d, std::size_t n, Byte* out) {
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) runs::DecodeBlock(d + 2 * i, out + i);
    // The last block ends where the run ends and writes again some of what the one before
    // wrote.
    if (i < n) runs::DecodeBlock(d + 2 * (n - 8), out + n - 8);
    return;
  }
  auto nibble = [](unsigned c) { return (c & 0xFu) + 9u * (c >> 6); };
  for (std::size_t k = 0; k < n; ++k)
    out[k] = static_cast<Byte>(nibble(d[2 * k]) << 4 | nibble(d[2 * k + 1]));
}

}  // namespace trax::link
