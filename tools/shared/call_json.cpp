#include "tools/shared/call_json.h"

#include <cstdint>
#include <limits>

#include "platform/code_page.h"

namespace traxtools {

using trax::ParamType;
using trax::Value;

NumberRange RangeOf(ParamType t) {
  switch (t) {
    case ParamType::Byte:
      return {0, std::numeric_limits<trax::Byte>::max()};
    case ParamType::Integer:
      return {std::numeric_limits<trax::Integer>::min(), std::numeric_limits<trax::Integer>::max()};
    case ParamType::Port:
      return {-32768, 65535};  // 0..65535; a negative one as the interface's Integer carries it
    default:
      return {std::numeric_limits<trax::Long>::min(), std::numeric_limits<trax::Long>::max()};
  }
}

Value MakeNumber(ParamType t, long long n) {
  switch (t) {
    case ParamType::Byte:
      return Value{static_cast<trax::Byte>(n)};
    case ParamType::Integer:
      return Value{static_cast<trax::Integer>(n)};
    default:
      return Value{static_cast<trax::Long>(n)};
  }
}

bool IsNumberType(ParamType t) {
  return t == ParamType::Byte || t == ParamType::Integer || t == ParamType::Long ||
         t == ParamType::Port;
}

std::string OutOfRange(ParamType t, const std::string& shown) {
  NumberRange r = RangeOf(t);
  return shown + " is out of range for " + std::string(TypeName(t)) + " (" + std::to_string(r.min) +
         ".." + std::to_string(r.max) + ")";
}

namespace {

// A short form of a JSON value for error messages.
std::string Brief(const Json& j) {
  std::string s = DumpLine(j);
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// A JSON integer within the range of t, or nullopt with the reason.
std::optional<long long> JsonInteger(ParamType t, const Json& j, std::string& why) {
  if (j.is_number_float()) {
    why = Brief(j) + " is not an integer";
    return std::nullopt;
  }
  if (!j.is_number_integer()) {
    why = "expected an integer, got " + Brief(j);
    return std::nullopt;
  }
  NumberRange r = RangeOf(t);
  long long n;
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(r.max)) {
      why = OutOfRange(t, Brief(j));
      return std::nullopt;
    }
    n = static_cast<long long>(u);
  } else {
    n = j.get<std::int64_t>();
  }
  if (n < r.min || n > r.max) {
    why = OutOfRange(t, Brief(j));
    return std::nullopt;
  }
  return n;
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

std::optional<Value> FromJson(ParamType t, const Json& j, std::string& why) {
  switch (t) {
    case ParamType::Byte:
    case ParamType::Integer:
    case ParamType::Long:
    case ParamType::Port: {
      auto n = JsonInteger(t, j, why);
      if (!n) return std::nullopt;
      return MakeNumber(t, *n);
    }
    case ParamType::Boolean:
      if (j.is_boolean()) return Value{j.get<bool>()};
      if (j.is_number_float()) return Value{j.get<double>() != 0.0};
      if (j.is_number_unsigned()) return Value{j.get<std::uint64_t>() != 0};
      if (j.is_number_integer()) return Value{j.get<std::int64_t>() != 0};
      why = "expected true or false, got " + Brief(j);
      return std::nullopt;
    case ParamType::Text:
      if (j.is_string()) return Value{j.get<std::string>()};
      why = "expected a string, got " + Brief(j);
      return std::nullopt;
    case ParamType::Bytes: {
      if (!j.is_string()) {
        why = "expected a string, got " + Brief(j);
        return std::nullopt;
      }
      auto bytes = LatinToBytes(j.get_ref<const std::string&>());
      if (!bytes) {
        why = "a byte string holds only the characters U+0000 to U+00FF";
        return std::nullopt;
      }
      return Value{std::move(*bytes)};
    }
    case ParamType::ByteArray: {
      if (!j.is_array()) {
        why = "expected an array of integers 0..255, got " + Brief(j);
        return std::nullopt;
      }
      trax::ByteArray a;
      a.reserve(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) {
        std::string elementWhy;
        auto n = JsonInteger(ParamType::Byte, j[i], elementWhy);
        if (!n) {
          why = "element " + std::to_string(i + 1) + ": " + elementWhy;
          return std::nullopt;
        }
        a.push_back(static_cast<trax::Byte>(*n));
      }
      return Value{std::move(a)};
    }
  }
  why = "unknown parameter type";
  return std::nullopt;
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

// ------------------------------------------------------------------------------ calls

bool NestingWithin(std::string_view text, int max) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<CallRequest> ReadCall(const Json& in, const char* key, std::string& why) {
  const std::string quoted = std::string("\"") + key + "\"";
  auto callIt = in.find(key);
  if (callIt == in.end()) return why = "no " + quoted + " in the object", std::nullopt;
  if (!callIt->is_string()) return why = quoted + " must be a method name (a string)", std::nullopt;
  CallRequest r;
  r.name = callIt->get<std::string>();
  r.method = trax::FindMethod(r.name);
  if (!r.method) return why = "unknown method: " + r.name, std::nullopt;
  const trax::MethodInfo& method = *r.method;

  Json args = Json::array();
  if (auto it = in.find("args"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return why = "\"args\" must be an array", std::nullopt;
    args = *it;
  }
  if (args.size() > method.paramCount)
    return why = r.name + " takes at most " + std::to_string(method.paramCount) +
                 (method.paramCount == 1 ? " argument" : " arguments") + ", got " +
                 std::to_string(args.size()),
           std::nullopt;
  r.values.reserve(method.paramCount);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const trax::ParamInfo& p = method.params[i];
    std::string argWhy;
    auto v = FromJson(p.type, args[i], argWhy);
    if (!v)
      return why = r.name + ": argument " + std::to_string(i + 1) + " (" + std::string(p.name) +
                   ", " + std::string(TypeName(p.type)) + "): " + argWhy,
             std::nullopt;
    r.values.push_back(std::move(*v));
  }
  for (std::size_t i = args.size(); i < method.paramCount; ++i) {
    const trax::ParamInfo& p = method.params[i];
    if (!trax::IsOptional(p.mode))
      return why = r.name + ": missing argument " + std::to_string(i + 1) + " (" +
                   std::string(p.name) + ", " + std::string(TypeName(p.type)) + ")",
             std::nullopt;
  }
  return r;
}

Json CallAnswer(const Json& id, const CallRequest& call, const trax::Value& result,
                const std::string& detail) {
  const trax::MethodInfo& method = *call.method;
  Json out = Json::object();
  out["id"] = id;
  out["call"] = call.name;
  out["result"] = ResultToJson(method.result, result);
  Json outArgs = Json::array();
  for (std::size_t i = 0; i < method.paramCount && i < call.values.size(); ++i)
    outArgs.push_back(ToJson(method.params[i].type, call.values[i]));
  out["args"] = std::move(outArgs);
  // Why a call did not return 0.
  if (method.result == trax::ResultType::Byte && std::holds_alternative<trax::Byte>(result) &&
      std::get<trax::Byte>(result) != trax::rc::kAccepted)
    out["detail"] = detail;
  return out;
}

CallEnd EndOf(const trax::Completion& c, const std::string& detail) {
  CallEnd e;
  e.completion = CompletionToJson(c);
  using Ending = trax::Completion::Ending;
  if (c.ending == Ending::Done || c.ending == Ending::Refused ||
      (c.ending == Ending::Dropped && c.result != trax::rc::kAccepted)) {
    e.result = c.result;
    if (c.result != trax::rc::kAccepted) e.detail = detail;
  }
  return e;
}

void AddEnd(Json& answer, CallEnd end) {
  answer["completion"] = std::move(end.completion);
  if (end.result) {
    answer["result"] = *end.result;
    if (*end.result != trax::rc::kAccepted)
      answer["detail"] = end.detail;
    else
      answer.erase("detail");
  }
}

}  // namespace traxtools
