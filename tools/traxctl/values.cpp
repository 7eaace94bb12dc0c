#include "tools/traxctl/values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/code_page.h"

namespace traxctl {

using trax::ParamType;
using trax::Value;

namespace {

constexpr std::size_t kShownElements = 16;

// A short form of a JSON value for error messages.
std::string Brief(const Json& j) {
  std::string s = DumpLine(j);
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// A number that a Long holds, as the value the coercion narrows; nullopt for a larger one.
std::optional<Value> LongValue(long long n) {
  if (n < std::numeric_limits<trax::Long>::min() || n > std::numeric_limits<trax::Long>::max())
    return std::nullopt;
  return Value{static_cast<trax::Long>(n)};
}

// The value that the coercion takes for parameter index of m, or nullopt with its error.
std::optional<Value> Coerced(const trax::MethodInfo& m, std::size_t index, Value v,
                             std::string& why) {
  why = trax::CoerceArgument(m, index, v);
  if (!why.empty()) return std::nullopt;
  return v;
}

// A JSON array as a Byte(): every element an integer 0..255.
std::optional<Value> JsonBytes(const Json& j, std::string& why) {
  trax::ByteArray a;
  a.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    const Json& e = j[i];
    if (!e.is_number_integer() ||
        (e.is_number_unsigned() ? e.get<std::uint64_t>() > 255
                                : e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255)) {
      why = "element " + std::to_string(i + 1) + " (" + Brief(e) + ") is not a number 0..255";
      return std::nullopt;
    }
    a.push_back(static_cast<trax::Byte>(e.get<std::int64_t>()));
  }
  return Value{std::move(a)};
}

}  // namespace

std::string_view TypeName(ParamType t) {
  return trax::ParamTypeName(t);
}

std::string BytesToLatin(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) trax::platform::AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> LatinToBytes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto cp = trax::platform::NextUtf8(utf8, pos);
    if (!cp || *cp > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(*cp));
  }
  return out;
}

// ------------------------------------------------------------------------------ JSON

std::optional<Value> FromJson(const trax::MethodInfo& m, std::size_t index, const Json& j,
                              std::string& why) {
  const ParamType t = m.params[index].type;
  // What a JSON value is as a value of the surface; the coercion then takes it or refuses it
  // in the words of every caller. What has no such value is refused here in the same words.
  auto notAValue = [&](const std::string& given) -> std::optional<Value> {
    why = trax::ArgumentError(m, index, given);
    return std::nullopt;
  };
  if (j.is_boolean()) return Coerced(m, index, Value{j.get<bool>()}, why);
  if (j.is_number_integer()) {
    std::optional<Value> v;
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() <= std::numeric_limits<trax::Long>::max())
      v = LongValue(j.get<std::int64_t>());
    if (!v) return notAValue("a number " + Brief(j));
    return Coerced(m, index, std::move(*v), why);
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // A Boolean takes any number (not 0 is true); other types a whole number only, which a
    // number with a fraction is not rounded to.
    if (t == ParamType::Boolean) return Value{d != 0.0};
    if (d == std::floor(d) && d >= std::numeric_limits<trax::Long>::min() &&
        d <= std::numeric_limits<trax::Long>::max())
      return Coerced(m, index, Value{static_cast<trax::Long>(d)}, why);
    return notAValue("a number " + Brief(j));
  }
  if (j.is_string()) {
    if (t == ParamType::Bytes) {
      auto bytes = LatinToBytes(j.get_ref<const std::string&>());
      if (!bytes) return notAValue("a String with a character above U+00FF");
      return Value{std::move(*bytes)};
    }
    return Coerced(m, index, Value{j.get<std::string>()}, why);
  }
  if (j.is_array()) {
    if (t != ParamType::ByteArray) return notAValue("an array " + Brief(j));
    std::string elementWhy;
    auto a = JsonBytes(j, elementWhy);
    if (!a) return notAValue("an array whose " + elementWhy);
    return a;
  }
  return notAValue(j.is_null() ? std::string("null") : "an object " + Brief(j));
}

Json ToJson(ParamType t, const Value& v) {
  return std::visit(
      [t](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<X, trax::Boolean>) {
          return x;
        } else if constexpr (std::is_same_v<X, trax::String>) {
          return t == ParamType::Bytes ? BytesToLatin(x) : x;
        } else if constexpr (std::is_same_v<X, trax::ByteArray>) {
          Json a = Json::array();
          for (trax::Byte b : x) a.push_back(b);
          return a;
        } else {
          return static_cast<long long>(x);
        }
      },
      v);
}

Json CompletionToJson(const trax::Completion& c) {
  Json out = Json::object();
  using Ending = trax::Completion::Ending;
  switch (c.ending) {
    case Ending::Answered: {
      // The first frame's event as "event", "dispid" and "args"; every frame's in "events".
      auto event = [](const trax::EventInfo& e, const std::vector<Value>& values) {
        Json j = Json::object();
        j["event"] = std::string(e.name);
        j["dispid"] = e.dispid;
        Json args = Json::array();
        for (std::size_t i = 0; i < e.paramCount && i < values.size(); ++i)
          args.push_back(ToJson(e.params[i].type, values[i]));
        j["args"] = std::move(args);
        return j;
      };
      if (c.event)
        out = event(*c.event, c.args);
      else
        out["event"] = nullptr;
      Json all = Json::array();
      for (const trax::Completion::Event& e : c.events)
        if (e.event) all.push_back(event(*e.event, e.args));
      out["events"] = std::move(all);
      if (c.otherKind) out["other_kind"] = true;
      if (c.incomplete) out["incomplete"] = true;
      break;
    }
    case Ending::TimedOut:
      out["timeout"] = true;
      // Which command timed out: NodeTimeOut does not say.
      if (c.method) out["call"] = std::string(c.method->name);
      break;
    case Ending::Dropped:
      out["dropped"] = true;
      break;
    case Ending::Refused:
      out["refused"] = c.result;
      break;
    case Ending::Done:
      out["done"] = true;
      break;
    case Ending::Cancelled:
      out["cancelled"] = true;
      break;
  }
  return out;
}

Json ResultToJson(trax::ResultType r, const Value& v) {
  switch (r) {
    case trax::ResultType::Byte:
      return ToJson(ParamType::Byte, v);
    case trax::ResultType::Text:
      return ToJson(ParamType::Text, v);
    case trax::ResultType::None:
      return nullptr;
  }
  return nullptr;
}

std::string DumpLine(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
          const char n = i + 1 < line.size() ? line[i + 1] : '\0';
          if (n == '"' || n == '\\') {
            w.text.push_back(n);
            i += 2;
            continue;
          }
          if (n == 'x' && i + 3 < line.size() && hex(line[i + 2]) >= 0 && hex(line[i + 3]) >= 0) {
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
      return Value{std::move(*bytes)};
    }
    case ParamType::ByteArray: {
      std::string_view body = s;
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
      pos = start + 1;
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      continue;
    }
    char32_t c = *cp;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (asciiOnly && c >= 0x7F && c <= 0xFF)) {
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
