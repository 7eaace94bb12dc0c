// Module packets written out field by field, for the expectations of the fingerprint tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace trax::testing::fp {

// Each value keeps only its low 8 bits. Zero bytes are kept, where a plain string literal would
// end.
inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// "0A1B" -> the bytes 0Ah 1Bh.
inline std::string HexBytes(std::string_view hex) {
  std::string s;
  // The bound skips an odd last digit, so "ABC" gives just ABh and a caller that expects the lone
  // digit must append it. It also holds for empty text, where size - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    s.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return s;
}

// n hex digits cycling through 0-9, A-F, starting with `first`.
inline std::string HexDigits(std::size_t n, int first = 0) {
  std::string s;
  // HexDigits(4, 13) gives "DEF0".
  for (std::size_t i = 0; i < n; ++i) s.push_back("0123456789ABCDEF"[(first + i) % 16]);
  return s;
}

// A 12-byte header, then the payload, with numbers least significant byte first. The defaults give
// a consistent packet; size and checksumDelta let a test build one whose header disagrees with its
// contents.
struct Short {
  Short(std::uint8_t lead_ = 0, std::uint8_t command_ = 0, std::uint16_t p1_ = 0,
        std::uint16_t p2_ = 0, std::string payload_ = {}, std::uint8_t status_ = 0, long size_ = -1,
        int checksumDelta_ = 0)
      : lead(lead_),
        command(command_),
        p1(p1_),
        p2(p2_),
        payload(std::move(payload_)),
        status(status_),
        size(size_),
        checksumDelta(checksumDelta_) {}
  std::uint8_t lead = 0;
  std::uint8_t command = 0;
  std::uint16_t p1 = 0;
  std::uint16_t p2 = 0;
  std::string payload;
  std::uint8_t status = 0;
  long size = -1;  // the size field; -1: the payload's length
  int checksumDelta = 0;

  std::string Packet() const {
    auto n = static_cast<std::uint32_t>(size < 0 ? static_cast<long>(payload.size()) : size);
    std::string p = Bytes({lead, command, p1 & 0xFF, p1 >> 8, p2 & 0xFF, p2 >> 8,
                           static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                           static_cast<int>((n >> 16) & 0xFF), static_cast<int>(n >> 24), status});
    // The sum covers the 11 header bytes built so far and not the payload: command 05 with all
    // else zero gives 05.
    unsigned sum = 0;
    for (char c : p) sum += static_cast<unsigned char>(c);
    p.push_back(static_cast<char>((sum + static_cast<unsigned>(checksumDelta)) & 0xFF));
    return p + payload;
  }
};

// Most significant byte first, the opposite of Short: 1234ABCDh goes out as 12 34 AB CD.
inline void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

struct Fim {
  Fim(std::uint32_t command_ = 0, std::uint32_t p1_ = 0, std::uint32_t p2_ = 0,
      std::string payload_ = {}, std::uint32_t error_ = 0, std::uint8_t start_ = 0x7E,
      long size_ = -1, int headerSumDelta_ = 0, int payloadSumDelta_ = 0)
      : command(command_),
        p1(p1_),
        p2(p2_),
        payload(std::move(payload_)),
        error(error_),
        start(start_),
        size(size_),
        headerSumDelta(headerSumDelta_),
        payloadSumDelta(payloadSumDelta_) {}
  std::uint32_t command = 0;
  std::uint32_t p1 = 0;
  std::uint32_t p2 = 0;
  std::string payload;
  std::uint32_t error = 0;
  std::uint8_t start = 0x7E;
  long size = -1;  // the size field; -1: the payload's length
  int headerSumDelta = 0;
  int payloadSumDelta = 0;

  std::string Packet() const {
    auto n = static_cast<std::uint32_t>(size < 0 ? static_cast<long>(payload.size()) : size);
    std::string p(1, static_cast<char>(start));
    for (std::uint32_t v : {command, p1, p2, n, error}) Put32(p, v);
    std::uint32_t sum = 0;
    // Starts at 1 because the start byte is outside the sum; the 20 bytes are the five numbers.
    for (std::size_t i = 1; i <= 20; ++i) sum += static_cast<unsigned char>(p[i]);
    Put32(p, sum + static_cast<std::uint32_t>(headerSumDelta));
    // Without a payload there is no second sum either: the packet ends at 25 bytes and
    // payloadSumDelta has no effect.
    if (payload.empty()) return p;
    p += payload;
    std::uint32_t t = 0;
    // The cast keeps bytes from 80h up positive where char is signed; FF 80 must add up to 17Fh.
    for (char c : payload) t += static_cast<unsigned char>(c);
    Put32(p, t + static_cast<std::uint32_t>(payloadSumDelta));
    return p;
  }
};

}  // namespace trax::testing::fp
