// The instruction tables and the translation of an instruction and its data into a packet.
#include "fingerprint/instructions.h"

#include <limits>
#include <string>

#include "fingerprint/fp.h"
#include "link/frame.h"

namespace trax::fingerprint {

namespace {

// ---- the vocabulary of the tables ----

constexpr Rule kEmpty{Chars::Hex, 0, 0};
constexpr Rule Hex(std::size_t n) {
  return {Chars::Hex, n, n};
}
constexpr Rule HexRange(std::size_t min, std::size_t max) {
  return {Chars::Hex, min, max};
}
// n or n - 2 hex digits.
constexpr Rule HexEither(std::size_t n) {
  return {Chars::Hex, n - 2, n, 2};
}
// Exactly n characters, not tested for hex.
constexpr Rule AnyChars(std::size_t n) {
  return {Chars::Any, n, n};
}
constexpr Rule DigitText(std::size_t n) {
  return {Chars::Digits, n, n};
}
constexpr Rule OneOf(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  Rule r = Hex(2);
  r.choices = {a, b, c, d};
  return r;
}
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The "71" record text: P1 ("00" or "01"), N (4 hex digits), the data (1600 hex digits), then a
// time whose first two characters must be there as decimal digits.
constexpr std::size_t kRecordDataDigits = 1600;
constexpr std::size_t kRecordTimeAt = 2 + 4 + kRecordDataDigits;  // index from 0
constexpr Rule kRecordText{Chars::Record, kRecordTimeAt + 2, kUnbounded};

constexpr Source K(std::uint32_t v) {
  return {v, 0, 0};
}
constexpr Source D(std::uint16_t from, std::uint16_t count) {
  return {0, from, count};
}

constexpr PayloadSpec kNone{};
constexpr PayloadSpec From(std::uint16_t from) {
  return {PayloadKind::Digits, from};
}
constexpr PayloadSpec kTime{PayloadKind::TimeBlock, 0};
constexpr PayloadSpec kRecord{PayloadKind::Record, 0};

constexpr int HexDigitValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
}

// A two-digit instruction: its code is its command byte; lead byte and status 0.
constexpr Instruction S(std::string_view ins, Rule rule, Source p1 = K(0), Source p2 = K(0),
                        PayloadSpec payload = kNone) {
  auto code = static_cast<std::uint32_t>(HexDigitValue(ins[0]) * 16 + HexDigitValue(ins[1]));
  return {ins, Format::Short, rule, K(0), K(code), p1, p2, payload};
}

// A FIM instruction: the two digits after "FIM" are its command.
constexpr Instruction F(std::string_view ins, Rule rule, Source p1 = K(0), Source p2 = K(0),
                        PayloadSpec payload = kNone) {
  auto code = static_cast<std::uint32_t>(HexDigitValue(ins[3]) * 16 + HexDigitValue(ins[4]));
  return {ins, Format::Fim, rule, K(0), K(code), p1, p2, payload};
}

// ---- the tables ----

constexpr Instruction kShort[] = {
    S("05", kEmpty),
    S("10", OneOf("00", "01", "02", "03"), D(1, 2)),
    S("16", kEmpty),
    S("22", Hex(8).Within(1, 4, 0, 0x012E).Within(5, 4, 0, 0x0168), D(1, 4), D(5, 4)),
    S("23", OneOf("01", "02", "04", "08"), D(1, 2)),
    S("24", DigitText(14), K(0), K(0), kTime),
    S("25", Hex(4).Within(1, 2, 1, 9).Within(3, 2, 1, 9), D(1, 2), D(3, 2)),
    S("40", Hex(2).Within(1, 2, 0, 0x64), D(1, 2)),
    S("41", kEmpty),
    S("42", kEmpty),
    S("44", kEmpty),
    S("45", kEmpty),
    S("55", Hex(4), D(1, 4), K(1)),
    S("70", kEmpty),
    S("71", kRecordText, D(1, 2), K(0), kRecord),
    S("72", Hex(4), D(1, 4)),
    S("73", Hex(4), D(1, 4)),
    S("74", kEmpty),
    S("75", kEmpty),
    S("76", kEmpty),
    S("77", kEmpty),
    S("80", kEmpty),
    S("81", Hex(4), D(1, 4)),
    S("82", kEmpty),
    S("D0", Hex(800), K(1), K(0), From(1)),
    // Raw: lead byte, command byte, P1 and P2 from the data, the rest the payload.
    {"FF", Format::Short, HexRange(12, 1644), D(1, 2), D(3, 2), D(5, 4), D(9, 4), From(13)},
};

constexpr Instruction kFim[] = {
    F("FIM01", kEmpty),
    F("FIM02", AnyChars(8), K(0), D(1, 8)),
    F("FIM04", kEmpty),
    F("FIM11", HexEither(62).Prefix("00000001"), D(1, 8), K(0), From(9)),
    F("FIM11", HexEither(30).Prefix("00000000"), D(1, 8), K(0), From(9)),
    F("FIM12", kEmpty),
    F("FIM13", Rule{Chars::HexOrStar, 20, 22, 2}, K(0), K(0), From(1)),
    F("FIM15", HexRange(24, 1624), K(0), K(0), From(1)),
    F("FIM15HD", HexRange(24, 1624), K(1), K(0), From(1)),
    F("FIM16", kEmpty),
    F("FIM16HD", kEmpty, K(1)),
    F("FIM22", HexEither(22), K(0), K(0), From(1)),
    F("FIM23", Hex(8), D(1, 8)),
    // The digits after P1 are the payload (10 or 11 bytes).
    F("FIM24", HexEither(30), D(1, 8), K(0), From(9)),
    F("FIM26", kEmpty),
    F("FIM27", Hex(32), K(0), K(0), From(1)),
    F("FIM2E", kEmpty),
    // P1 and at most 52 payload digits: longer data would not reach the module whole.
    F("FIM2F", HexRange(8, 60), D(1, 8), K(0), From(9)),
    F("FIM30", kEmpty),
    F("FIM30", Hex(8), D(1, 8)),
    F("FIM30", Hex(16), D(1, 8), D(9, 8)),
    F("FIM31", kEmpty),
    // The header needs P1 and P2 whole.
    F("FIM33", HexRange(16, 70), D(1, 8), D(9, 8), From(17)),
    // Short form: P2 from the data (at least its 8 digits); long form: all of it as payload.
    F("FIM35", HexRange(8, 1610), K(1), D(1, 8), From(9)),
    F("FIM35", HexRange(1611, kUnbounded), K(1), K(0), From(1)),
    F("FIM40", AnyChars(8), K(0), D(1, 8)),
    F("FIM41", kEmpty),
    F("FIM42", AnyChars(8), K(0), D(1, 8)),
    F("FIM43", kEmpty),
    F("FIM44", AnyChars(8), K(0), D(1, 8)),
    F("FIM44", AnyChars(16), D(1, 8), D(9, 8)),
    F("FIM45", kEmpty),
    F("FIM45", AnyChars(8), D(1, 8)),
    F("FIM4A", AnyChars(8), K(0), D(1, 8)),
    F("FIM4B", kEmpty),
    F("FIM65", HexRange(0, 16), K(0), K(0), From(1)),
    F("FIM66", kEmpty),
    F("FIM68", kEmpty),
    // Raw: command, P1 and P2 from the data, the rest the payload.
    {"FIMFF", Format::Fim, HexRange(24, 1624), K(0), D(1, 8), D(9, 8), D(17, 8), From(25)},
};

// ---- translation ----

std::string_view Sub(std::string_view s, std::size_t from, std::size_t count) {
  return from < s.size() ? s.substr(from, count) : std::string_view{};
}

unsigned HexNumber(std::string_view digits) {
  unsigned v = 0;
  for (char c : digits) v = v * 16 + static_cast<unsigned>(link::HexValue(c));
  return v;
}

bool CharsFit(Chars chars, std::string_view data) {
  const int n = static_cast<int>(data.size());
  switch (chars) {
    case Chars::Hex:
      return IsHexText(data, n);
    case Chars::HexOrStar:
      return IsHexOrStarText(data, n);
    case Chars::Digits:
      return IsDigitText(data, n);
    case Chars::Any:
      return true;
    case Chars::Record: {
      std::string_view p1 = data.substr(0, 2);
      return (p1 == "00" || p1 == "01") &&
             IsHexText(data.substr(2, 4 + kRecordDataDigits), 4 + kRecordDataDigits) &&
             IsDigitText(data.substr(kRecordTimeAt, 2), 2);
    }
  }
  return false;
}

// The field as `width` hex digits, most significant first.
std::string FieldDigits(const Source& s, std::string_view data, std::size_t width) {
  if (s.from == 0) {
    std::string out(width, '0');
    std::uint32_t v = s.value;
    for (std::size_t i = width; i > 0 && v != 0; --i, v >>= 4)
      out[i - 1] = "0123456789ABCDEF"[v & 0xF];
    return out;
  }
  std::string_view digits = Sub(data, s.from - 1u, s.count);
  std::string out(width > digits.size() ? width - digits.size() : 0, '0');
  out += digits;
  return out;
}

std::string PayloadDigits(const PayloadSpec& p, std::string_view data) {
  switch (p.kind) {
    case PayloadKind::None:
      return {};
    case PayloadKind::Digits:
      return std::string(Sub(data, p.from - 1u, kUnbounded));
    case PayloadKind::TimeBlock:
      return DateTimeToBlock(data);
    case PayloadKind::Record: {
      // N low byte, N high byte, two zero bytes, the data bytes, the time block.
      std::string out;
      out.reserve(8 + kRecordDataDigits + 24);
      out += data.substr(4, 2);
      out += data.substr(2, 2);
      out += "0000";
      out += data.substr(6, kRecordDataDigits);
      out += DateTimeToBlock(Sub(data, kRecordTimeAt, 14));
      return out;
    }
  }
  return {};
}

std::string Build(const Instruction& row, std::string_view data) {
  std::string payload = PayloadDigits(row.payload, data);
  std::string digits;
  digits.reserve(40 + payload.size());
  const Source size = K(static_cast<std::uint32_t>(PayloadSize(payload.size())));
  if (row.format == Format::Short) {
    digits += FieldDigits(row.lead, data, 2);
    digits += FieldDigits(row.command, data, 2);
    digits += FieldDigits(row.p1, data, 4);
    digits += FieldDigits(row.p2, data, 4);
    digits += FieldDigits(size, data, 8);
    digits += "00";  // status
    digits += payload;
    return FinishShortPacket(digits);
  }
  digits += FieldDigits(row.command, data, 8);
  digits += FieldDigits(row.p1, data, 8);
  digits += FieldDigits(row.p2, data, 8);
  digits += FieldDigits(size, data, 8);
  digits += "00000000";  // error code
  digits += payload;
  return FinishFimPacket(digits);
}

}  // namespace

std::span<const Instruction> ShortInstructions() {
  return kShort;
}
std::span<const Instruction> FimInstructions() {
  return kFim;
}

bool Accepts(const Rule& rule, std::string_view data) {
  const std::size_t n = data.size();
  if (n < rule.minLen || n > rule.maxLen || (rule.maxLen - n) % rule.step != 0) return false;
  if (!CharsFit(rule.chars, data)) return false;
  if (!data.starts_with(rule.prefix)) return false;
  if (!rule.choices[0].empty()) {
    bool listed = false;
    for (std::string_view c : rule.choices) listed = listed || (!c.empty() && c == data);
    if (!listed) return false;
  }
  for (const Limit& l : rule.limits) {
    if (l.count == 0) continue;
    unsigned v = HexNumber(Sub(data, l.from - 1u, l.count));
    if (v < l.min || v > l.max) return false;
  }
  return true;
}

bool TranslateFpCommand(std::string_view ins, std::string_view data, std::string& packet) {
  packet.clear();
  if (ins == ">>") {
    packet.assign(data);
    return true;
  }
  for (auto table : {ShortInstructions(), FimInstructions()})
    for (const Instruction& row : table)
      if (row.ins == ins && Accepts(row.rule, data)) {
        packet = Build(row, data);
        return true;
      }
  return false;
}

}  // namespace trax::fingerprint
