// The instruction tables of the fingerprint-module translator: for every instruction (and
// every form of it, where its data may take several), the rule that Data must meet and where
// each packet field comes from.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace trax::fingerprint {

enum class Format : std::uint8_t { Short, Fim };

// What the characters of Data must be.
enum class Chars : std::uint8_t {
  Hex,        // "0"-"9", "A"-"F"
  HexOrStar,  // the same, and "*"
  Digits,     // "0"-"9"
  Any,        // not tested (read leniently)
  Record,     // the record text of instruction "71"
};

// Digits from..from+count-1 of Data (counted from 1), read as a hex number, lie in min..max.
struct Limit {
  std::uint16_t from = 0;
  std::uint16_t count = 0;  // 0: no limit
  std::uint16_t min = 0;
  std::uint16_t max = 0;
};

struct Rule {
  Chars chars = Chars::Hex;
  std::size_t minLen = 0;
  std::size_t maxLen = 0;
  std::size_t step = 1;  // the lengths maxLen, maxLen - step, ... down to minLen
  std::string_view prefix{};
  std::array<std::string_view, 4> choices{};  // when the first is set: Data is one of them
  std::array<Limit, 2> limits{};

  constexpr Rule Prefix(std::string_view p) const {
    Rule r = *this;
    r.prefix = p;
    return r;
  }
  constexpr Rule Within(std::uint16_t from, std::uint16_t count, std::uint16_t min,
                        std::uint16_t max) const {
    Rule r = *this;
    (r.limits[0].count == 0 ? r.limits[0] : r.limits[1]) = Limit{from, count, min, max};
    return r;
  }
};

// A header field: a constant, or digits of Data (from counted from 1, count digits) with
// leading zeros up to the field's width.
struct Source {
  std::uint32_t value = 0;
  std::uint16_t from = 0;  // 0: the constant
  std::uint16_t count = 0;
};

enum class PayloadKind : std::uint8_t {
  None,
  Digits,     // the digits of Data from position `from` on; size by PayloadSize
  TimeBlock,  // DateTimeToBlock of Data (12 bytes)
  Record,     // the record of instruction "71" (816 bytes)
};

struct PayloadSpec {
  PayloadKind kind = PayloadKind::None;
  std::uint16_t from = 0;
};

// One form of an instruction. Instructions whose data may take several forms have one row
// for each, tried in order.
struct Instruction {
  std::string_view ins;
  Format format;
  Rule rule;
  Source lead;  // short packets only
  Source command;
  Source p1;
  Source p2;
  PayloadSpec payload;
};

// The two-digit instructions and "FF"; the FIM instructions and "FIMFF".
std::span<const Instruction> ShortInstructions();
std::span<const Instruction> FimInstructions();

// True when data meets the rule.
bool Accepts(const Rule& rule, std::string_view data);

}  // namespace trax::fingerprint
