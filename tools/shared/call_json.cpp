/*
 * Converts JSON into the control's typed values and back, for a call and for its answer. ReadCall
 * finds the method, sends each argument through FromJson and has trax::PrepareArguments settle the
 * count and defaults; the caller makes the call itself. CallAnswer then reads the same
 * CallRequest, so its values must be those the call worked on, and for an awaited call EndOf and
 * AddEnd merge the ending into that answer. Reading failures come back as nullopt with the text in
 * why.
 */
#include "tools/shared/call_json.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/code_page.h"

namespace traxtools {

using trax::ParamType;
using trax::Value;

namespace {

// A short form of a JSON value for error messages.
std::string Brief(const Json& j) {
  std::string s = DumpLine(j);
  // A text of 41 bytes becomes 37 and three dots. The cut counts bytes, so it can split a UTF-8
  // character, which DumpLine replaces when it writes the message.
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// A JSON array as a Byte(): every element an integer 0..255.
std::optional<Value> JsonBytes(const Json& j, std::string& why) {
  trax::ByteArray a;
  a.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    const Json& e = j[i];
    // The parser keeps a number without a minus sign as unsigned and a negative one as signed, so
    // each is compared in its own type: 256 fails the first test, -1 the second. 1.0 is a float
    // and is refused too.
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

std::string_view TypeName(ParamType t) {
  return trax::ParamTypeName(t);
}

std::string BytesToLatin(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Where char is signed, byte E9 is negative; the cast makes it 233 and so U+00E9.
  for (char c : bytes) trax::platform::AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> LatinToBytes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    // NextUtf8 has to move pos on, as the loop has no step of its own. C3 A9 is read as U+00E9 and
    // stored as the one byte E9; U+20AC does not fit a byte.
    auto cp = trax::platform::NextUtf8(utf8, pos);
    if (!cp || *cp > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(*cp));
  }
  return out;
}

std::optional<Value> FromJson(const trax::MethodInfo& m, std::size_t index, const Json& j,
                              std::string& why) {
  // index must lie below the method's paramCount, which ReadCall's loop ensures; it is not tested
  // here.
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
    // An unsigned number is compared before it is read as signed: 18446744073709551615 would turn
    // into -1, which LongValue accepts.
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
    // 3.0 passes as the Long 3, while 3.5 fails the floor test and 1e30 the range test. The range
    // must be known before the cast, since converting a double outside the target type is
    // undefined.
    if (d == std::floor(d) && d >= std::numeric_limits<trax::Long>::min() &&
        d <= std::numeric_limits<trax::Long>::max())
      return Coerced(m, index, Value{static_cast<trax::Long>(d)}, why);
    return notAValue("a number " + Brief(j));
  }
  if (j.is_string()) {
    if (t == ParamType::Bytes) {
      auto bytes = LatinToBytes(j.get_ref<const std::string&>());
      if (!bytes) return notAValue("a String with a character above U+00FF");
      // Made in place (GCC 12 at -O3 takes the moved-from temporary for a stack object).
      return std::optional<Value>(std::in_place, std::in_place_type<trax::String>,
                                  std::move(*bytes));
    }
    return Coerced(m, index, Value{j.get<std::string>()}, why);
  }
  if (j.is_array()) {
    // The type is tested first, so that the error names the array and not one of its elements. An
    // empty array gives an empty Byte().
    if (t != ParamType::ByteArray) return notAValue("an array " + Brief(j));
    std::string elementWhy;
    auto a = JsonBytes(j, elementWhy);
    if (!a) return notAValue("an array whose " + elementWhy);
    return a;
  }
  // In parsed text, null and objects are what is left. A null does not stand for a parameter left
  // out; it is refused.
  return notAValue(j.is_null() ? std::string("null") : "an object " + Brief(j));
}

// The type held by v picks the JSON form; t matters only for a String, where raw bytes must become
// Latin characters or DumpLine would replace those that are not valid UTF-8.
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
      // The assignment replaces the whole object, so "events" and the flags have to be added after
      // it.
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
  // The indent of -1 and the escaping of line breaks inside strings keep the output on one line,
  // which a protocol of one object a line relies on.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ------------------------------------------------------------------------------ calls

bool NestingWithin(std::string_view text, int max) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is stepped over, so an escaped quote does not end the
      // string and a bracket behind it stays uncounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With max 2, [[1]] passes and [[[1]]] returns false at the third bracket.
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
  const std::string& given = callIt->get_ref<const std::string&>();
  CallRequest r;
  r.method = trax::LookupMethod(given);
  if (!r.method) return why = trax::UnknownMethodText(given), std::nullopt;
  const trax::MethodInfo& method = *r.method;
  r.name = std::string(method.name);

  Json args = Json::array();
  if (auto it = in.find("args"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return why = "\"args\" must be an array", std::nullopt;
    args = *it;
  }
  r.values.reserve(method.paramCount);
  // Given 5 arguments for 2 parameters, this converts 2, as the others have no parameter row to go
  // by. values then grows to 5 with empty entries, so that PrepareArguments sees the true count.
  for (std::size_t i = 0; i < args.size() && i < method.paramCount; ++i) {
    auto v = FromJson(method, i, args[i], why);
    if (!v) return std::nullopt;
    r.values.push_back(std::move(*v));
  }
  // The count of arguments, and those left out, as trax::Invoke checks them (the defaults of
  // those left out filled in).
  if (args.size() > method.paramCount) r.values.resize(args.size());
  try {
    trax::PrepareArguments(method, r.values);
  } catch (const trax::SurfaceError& e) {
    return why = e.what(), std::nullopt;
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
  // The other endings, and a drop whose code is kAccepted, leave result empty, and AddEnd then
  // keeps the result that the call itself returned.
  if (c.ending == Ending::Done || c.ending == Ending::Refused ||
      (c.ending == Ending::Dropped && c.result != trax::rc::kAccepted)) {
    e.result = c.result;
    if (c.result != trax::rc::kAccepted) e.detail = detail;
  }
  return e;
}

void AddEnd(Json& answer, CallEnd end) {
  answer["completion"] = std::move(end.completion);
  // The code of the ending replaces the one from CallAnswer, and detail has to follow it: a call
  // that first gave 0 and was then refused gains a detail, and one that ended with 0 loses a
  // detail that no longer applies.
  if (end.result) {
    answer["result"] = *end.result;
    if (*end.result != trax::rc::kAccepted)
      answer["detail"] = end.detail;
    else
      answer.erase("detail");
  }
}

}  // namespace traxtools
