// Calling by name: the lookup of method and event names and the coercion of argument values
// that Invoke, traxctl's shell and its --json mode share.
#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "control/surface.h"

namespace trax {

namespace {

char LowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool SameInAnyCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

// Edits from a to b, letter case aside: a character left out, added, changed, or two
// neighbours swapped. Both are short (a name, or a word within two characters of one).
std::size_t Distance(std::string_view a, std::string_view b) {
  const std::size_t w = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * w);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * w + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = LowerChar(a[i - 1]) == LowerChar(b[j - 1]);
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (same ? 0 : 1)});
      if (i > 1 && j > 1 && LowerChar(a[i - 1]) == LowerChar(b[j - 2]) &&
          LowerChar(a[i - 2]) == LowerChar(b[j - 1]))
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(a.size(), b.size());
}

constexpr std::size_t kMostSuggestions = 3;
constexpr std::size_t kShownText = 40;  // characters of a String that an error shows

struct Range {
  long long min;
  long long max;
};

Range RangeOf(ParamType t) {
  switch (t) {
    case ParamType::Byte:
      return {0, std::numeric_limits<Byte>::max()};
    case ParamType::Integer:
      return {std::numeric_limits<Integer>::min(), std::numeric_limits<Integer>::max()};
    case ParamType::Port:
      return {-32768, 65535};
    default:
      return {std::numeric_limits<Long>::min(), std::numeric_limits<Long>::max()};
  }
}

// "a" or "an" before a word.
std::string Article(std::string_view word) {
  const char c = word.empty() ? 'x' : LowerChar(word[0]);
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' ? "an " : "a ";
}

// A text in double quotes for an error: quotes and backslashes escaped, control characters as
// \xHH, cut after kShownText bytes.
std::string Shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kShownText; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  if (text.size() > kShownText) out += "...";
  return out;
}

// A String as a number, as automation reads one: blanks around, a sign, then decimal digits
// or hex digits after &H (or 0x). nullopt for anything else, and for a number beyond long long.
std::optional<long long> NumberOfText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 &&
      ((s[0] == '0' && LowerChar(s[1]) == 'x') || (s[0] == '&' && LowerChar(s[1]) == 'h'))) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  unsigned long long u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    return std::nullopt;
  const auto n = static_cast<long long>(u);
  return negative ? -n : n;
}

// Makes v the number n of the type's alternative (in place: no variant is moved around).
void SetNumber(Value& v, ParamType t, long long n) {
  switch (t) {
    case ParamType::Byte:
      v.emplace<Byte>(static_cast<Byte>(n));
      return;
    case ParamType::Integer:
      v.emplace<Integer>(static_cast<Integer>(n));
      return;
    default:
      v.emplace<Long>(static_cast<Long>(n));
      return;
  }
}

}  // namespace

const MethodInfo* LookupMethod(std::string_view name) {
  if (const MethodInfo* m = FindMethod(name)) return m;
  for (const MethodInfo& m : MethodTable())
    if (SameInAnyCase(m.name, name)) return &m;
  return nullptr;
}

const EventInfo* LookupEvent(std::string_view name) {
  if (const EventInfo* e = FindEvent(name)) return e;
  for (const EventInfo& e : EventTable())
    if (SameInAnyCase(e.name, name)) return &e;
  return nullptr;
}

std::vector<std::string_view> NearestNames(std::string_view word,
                                           const std::vector<std::string_view>& names) {
  // At most 2 edits, and fewer than a third of the word. An edit changes the length by one at
  // most, so only names within that many characters of the word's length are measured: the
  // cost stays that of a short word, however long this one.
  const std::size_t allowed = std::min<std::size_t>(2, word.size() / 3);
  std::vector<std::pair<std::size_t, std::string_view>> near;
  for (std::string_view n : names) {
    const std::size_t gap =
        n.size() > word.size() ? n.size() - word.size() : word.size() - n.size();
    if (gap > allowed) continue;
    const std::size_t d = Distance(word, n);
    if (d <= allowed) near.emplace_back(d, n);
  }
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> out;
  for (const auto& [d, n] : near) {
    if (out.size() == kMostSuggestions) break;
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

std::string UnknownMethodText(std::string_view name, const std::vector<std::string_view>& extra) {
  std::vector<std::string_view> names;
  names.reserve(MethodTable().size() + extra.size());
  for (const MethodInfo& m : MethodTable()) names.push_back(m.name);
  names.insert(names.end(), extra.begin(), extra.end());
  const std::vector<std::string_view> near = NearestNames(name, names);
  std::string out = "unknown method: " + std::string(name);
  for (std::size_t i = 0; i < near.size(); ++i)
    out += (i == 0                 ? "; did you mean "
            : i + 1 == near.size() ? " or "
                                   : ", ") +
           std::string(near[i]);
  if (!near.empty()) out += "?";
  return out;
}

std::string TypeWithRange(ParamType t) {
  switch (t) {
    case ParamType::Byte:
    case ParamType::Integer:
    case ParamType::Long: {
      const Range r = RangeOf(t);
      return std::string(ParamTypeName(t)) + " (" + std::to_string(r.min) + ".." +
             std::to_string(r.max) + ")";
    }
    case ParamType::Port:
      return "Port (0..65535, or -32768..-1 for 32768..65535)";
    case ParamType::Boolean:
      return "Boolean (true or false)";
    case ParamType::Text:
      return "String";
    case ParamType::Bytes:
      return "String(bytes) (characters U+0000..U+00FF)";
    case ParamType::ByteArray:
      return "Byte() (numbers 0..255)";
  }
  return std::string(ParamTypeName(t));
}

std::string DescribeValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>)
          return "nothing";
        else if constexpr (std::is_same_v<X, Boolean>)
          return std::string("a Boolean ") + (x ? "true" : "false");
        else if constexpr (std::is_same_v<X, String>)
          return "a String " + Shown(x);
        else if constexpr (std::is_same_v<X, ByteArray>)
          return "a Byte() of " + std::to_string(x.size()) +
                 (x.size() == 1 ? " element" : " elements");
        else if constexpr (std::is_same_v<X, Byte>)
          return "a Byte " + std::to_string(x);
        else if constexpr (std::is_same_v<X, Integer>)
          return "an Integer " + std::to_string(x);
        else
          return "a Long " + std::to_string(x);
      },
      v);
}

std::string ArgumentError(const MethodInfo& m, std::size_t index, std::string_view given) {
  const ParamInfo& p = m.params[index];
  const std::string type = TypeWithRange(p.type);
  return std::string(m.name) + ": argument " + std::to_string(index + 1) + " (" +
         std::string(p.name) + ") takes " + Article(type) + type + ", got " + std::string(given);
}

std::string CoerceArgument(const MethodInfo& m, std::size_t index, Value& v) {
  const ParamType t = m.params[index].type;
  if (HoldsType(v, t)) {
    // Only a port can hold a value of its alternative that its type does not take.
    if (t != ParamType::Port) return {};
    const long long n = std::get<Long>(v);
    const Range r = RangeOf(t);
    if (n >= r.min && n <= r.max) return {};
    return ArgumentError(m, index, DescribeValue(v));
  }
  auto refuse = [&] { return ArgumentError(m, index, DescribeValue(v)); };
  // The value as a number, where it is one (a Boolean is -1 or 0, Empty 0), as automation
  // reads it before it narrows it.
  std::optional<long long> number;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>)
          number = 0;
        else if constexpr (std::is_same_v<X, Boolean>)
          number = x ? -1 : 0;
        else if constexpr (std::is_same_v<X, String>)
          number = NumberOfText(x);
        else if constexpr (std::is_same_v<X, ByteArray>)
          number = std::nullopt;
        else
          number = static_cast<long long>(x);
      },
      v);
  const bool isArray = std::holds_alternative<ByteArray>(v);
  switch (t) {
    case ParamType::Byte:
    case ParamType::Integer:
    case ParamType::Long:
    case ParamType::Port: {
      if (!number) return refuse();
      // True as a Byte is 255: automation keeps the low byte of -1 there.
      if (t == ParamType::Byte && std::holds_alternative<Boolean>(v))
        number = std::get<Boolean>(v) ? 255 : 0;
      const Range r = RangeOf(t);
      if (*number < r.min || *number > r.max) return refuse();
      SetNumber(v, t, *number);
      return {};
    }
    case ParamType::Boolean:
      if (const String* s = std::get_if<String>(&v)) {
        std::string_view text = *s;
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        if (SameInAnyCase(text, "true") || SameInAnyCase(text, "#true#")) {
          v.emplace<Boolean>(true);
          return {};
        }
        if (SameInAnyCase(text, "false") || SameInAnyCase(text, "#false#")) {
          v.emplace<Boolean>(false);
          return {};
        }
      }
      if (!number) return refuse();
      v.emplace<Boolean>(*number != 0);
      return {};
    case ParamType::Text:
    case ParamType::Bytes:
      if (isArray) return refuse();
      if (const Boolean* b = std::get_if<Boolean>(&v)) {
        v.emplace<String>(*b ? "True" : "False");
        return {};
      }
      if (std::holds_alternative<std::monostate>(v)) {
        v.emplace<String>();
        return {};
      }
      if (!number) return refuse();
      v.emplace<String>(std::to_string(*number));
      return {};
    case ParamType::ByteArray:
      if (std::holds_alternative<std::monostate>(v)) {
        v.emplace<ByteArray>();
        return {};
      }
      return refuse();
  }
  return refuse();
}

void PrepareArguments(const MethodInfo& m, std::vector<Value>& args) {
  if (args.size() > m.paramCount)
    throw SurfaceError(std::string(m.name) + " takes at most " + std::to_string(m.paramCount) +
                       (m.paramCount == 1 ? " argument" : " arguments") + ", got " +
                       std::to_string(args.size()));
  for (std::size_t i = 0; i < args.size(); ++i)
    if (std::string error = CoerceArgument(m, i, args[i]); !error.empty())
      throw SurfaceError(error);
  for (std::size_t i = args.size(); i < m.paramCount; ++i) {
    const ParamInfo& p = m.params[i];
    if (!IsOptional(p.mode)) {
      const std::string type = TypeWithRange(p.type);
      throw SurfaceError(std::string(m.name) + ": missing argument " + std::to_string(i + 1) +
                         " (" + std::string(p.name) + ", " + Article(type) + type + ")");
    }
    args.push_back(DefaultValue(p));
  }
}

}  // namespace trax
