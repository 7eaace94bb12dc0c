/*
 * Reads the words of a typed shell line into values and writes values back as text. SplitWords
 * cuts the line, and FromWord turns one word into the value for one parameter, reading text and
 * byte types itself and leaving the other types to Coerced. Both report bad input as nullopt with
 * a message in why. Show and Quote go the other way and write the escapes that SplitWords undoes.
 * No state is kept between calls.
 */
#include "tools/traxctl/values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/code_page.h"

namespace traxctl {

using trax::ParamType;
using trax::Value;
using traxtools::Coerced;
using traxtools::LongValue;

namespace {

// Show prints at most this many elements of a byte array: one of 20 elements shows the first 16
// and then the count 20.
constexpr std::size_t kShownElements = 16;

}  // namespace

// ----------------------------------------------------------------------------- shell

std::optional<std::vector<Word>> SplitWords(std::string_view line, std::string& why) {
  std::vector<Word> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    Word w;
    // A word runs to the next blank outside quotes, so bare and quoted pieces join: a"b c"d is the
    // single word ab cd. Outside quotes a backslash is an ordinary character.
    while (i < line.size() && !blank(line[i])) {
      if (line[i] != '"') {
        w.text.push_back(line[i++]);
        continue;
      }
      w.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          // A backslash that ends the line gets NUL as its next character, which matches no
          // escape, so the line is refused without reading past its end.
          const char n = i + 1 < line.size() ? line[i + 1] : '\0';
          if (n == '"' || n == '\\') {
            w.text.push_back(n);
            i += 2;
            continue;
          }
          if (n == 'x' && i + 3 < line.size() && hex(line[i + 2]) >= 0 && hex(line[i + 3]) >= 0) {
            // The two digits name a character, not a raw byte: \xE9 gives 14 * 16 + 9 = 233 and is
            // stored as the UTF-8 of U+00E9. For a Bytes parameter FromWord later makes one byte
            // of it.
            trax::platform::AppendUtf8(
                w.text, static_cast<char32_t>(hex(line[i + 2]) * 16 + hex(line[i + 3])));
            i += 4;
            continue;
          }
          // Anything else after a backslash is a slip, not a character to pass on.
          const std::string_view shown = line.substr(i, n == 'x' ? 4 : 2);
          why = "unknown escape " + std::string(shown) +
                " inside quotes (known: \\\" \\\\ \\xHH with two hex digits)";
          return std::nullopt;
        }
        w.text.push_back(c);
        ++i;
      }
      if (!closed) {
        why = "a double quote is not closed";
        return std::nullopt;
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

// Takes off the sign, then the prefix, and wants digits up to the very end: -0x10 gives -16, while
// 12a and a bare 0x give nullopt.
std::optional<long long> ParseNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  unsigned long long u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  // The magnitude is checked before the sign is put back, so negating cannot overflow. The lowest
  // long long, whose magnitude is one above this limit, is therefore not accepted.
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (u > kMax) return std::nullopt;
  auto n = static_cast<long long>(u);
  return negative ? -n : n;
}

std::optional<Value> FromWord(const trax::MethodInfo& m, std::size_t index, const Word& w,
                              std::string& why) {
  const ParamType t = m.params[index].type;
  const std::string& s = w.text;
  switch (t) {
    case ParamType::Text:
      return Value{s};
    case ParamType::Bytes: {
      auto bytes = LatinToBytes(s);
      if (!bytes) {
        why = trax::ArgumentError(m, index, "a String with a character above U+00FF") +
              " (\\xHH in quotes)";
        return std::nullopt;
      }
      // Made in place (GCC 12 at -O3 takes the moved-from temporary for a stack object).
      return std::optional<Value>(std::in_place, std::in_place_type<trax::String>,
                                  std::move(*bytes));
    }
    case ParamType::ByteArray: {
      std::string_view body = s;
      // The brackets are optional, so [1,2] and 1,2 give the same array, and both [] and an empty
      // word give an empty one. Blanks around the items need quotes, since SplitWords would cut
      // the word there.
      if (body.size() >= 2 && body.front() == '[' && body.back() == ']')
        body = body.substr(1, body.size() - 2);
      trax::ByteArray a;
      if (body.empty()) return Value{a};
      std::size_t start = 0;
      while (true) {
        std::size_t comma = body.find(',', start);
        std::string_view item = body.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        auto n = ParseNumber(item);
        // An empty item is not a number, so 1,,2 fails at element 2 and a trailing comma fails
        // too. The position in the message counts from 1.
        if (!n || *n < 0 || *n > 255) {
          why = trax::ArgumentError(m, index,
                                    "a list whose element " + std::to_string(a.size() + 1) + " (" +
                                        Quote(item) + ") is not a number 0..255");
          return std::nullopt;
        }
        a.push_back(static_cast<trax::Byte>(*n));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return Value{std::move(a)};
    }
    default:
      break;
  }
  // A number, true or false as such, where the word is one unquoted; anything else a String,
  // which the coercion reads as automation does.
  if (!w.quoted) {
    // Quotes turn this reading off: 5 goes to Coerced as a number, "5" as a String.
    if (auto n = ParseNumber(s)) {
      auto v = LongValue(*n);
      if (!v) {
        why = trax::ArgumentError(m, index, "a number " + s);
        return std::nullopt;
      }
      return Coerced(m, index, std::move(*v), why);
    }
    std::string lower;
    for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    if (lower == "true" || lower == "false") return Coerced(m, index, Value{lower == "true"}, why);
    // A number beyond what ParseNumber reads is still a number to the person who typed it.
    if (!s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos &&
        s.find_first_of("0123456789") != std::string::npos) {
      // Twenty nines overflow ParseNumber and are refused here instead of going on as a String.
      // 1.5 has a dot, so it does go on as one.
      why = trax::ArgumentError(m, index, "a number " + s);
      return std::nullopt;
    }
  }
  return Coerced(m, index, Value{s}, why);
}

namespace {

// Quotes a text; with asciiOnly every character from U+007F up is written as \xHH (byte
// strings, whose characters are all below U+0100).
std::string QuoteText(std::string_view text, bool asciiOnly) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = trax::platform::NextUtf8(text, pos);
    if (!cp) {
      // Stepping exactly one byte past the bad one keeps the loop moving and lets valid characters
      // after it still be shown.
      pos = start + 1;
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      continue;
    }
    char32_t c = *cp;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (asciiOnly && c >= 0x7F && c <= 0xFF)) {
      // Only characters up to U+00FF reach this branch, so two hex digits are enough and
      // SplitWords reads the same character back.
      out += "\\x";
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view text) {
  return QuoteText(text, false);
}

// The type the value holds decides the form. The parameter type matters only for a String: Bytes
// are turned into Latin text first, so that byte 0xE9 shows as \xE9.
std::string Show(ParamType t, const Value& v) {
  return std::visit(
      [t](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "(none)";
        } else if constexpr (std::is_same_v<X, trax::Boolean>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, trax::String>) {
          return t == ParamType::Bytes ? QuoteText(BytesToLatin(x), true) : QuoteText(x, false);
        } else if constexpr (std::is_same_v<X, trax::ByteArray>) {
          std::string out = "[";
          for (std::size_t i = 0; i < x.size() && i < kShownElements; ++i) {
            if (i) out.push_back(',');
            out += std::to_string(x[i]);
          }
          if (x.size() > kShownElements) out += ",... (" + std::to_string(x.size()) + " elements)";
          out.push_back(']');
          return out;
        } else {
          return std::to_string(static_cast<long long>(x));
        }
      },
      v);
}

}  // namespace traxctl
