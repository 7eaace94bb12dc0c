// What traxctl's machine mode and traxd's HTTP API share: the control's values as JSON, a call
// read from a JSON object, and the answer of a call with its completion (traxctl's "await"
// line, traxd's POST /api/terminals/{name}/call). Everything is chosen by the ParamType of the
// table row, so new methods and events need nothing here.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/methods.h"
#include "control/surface.h"

namespace traxtools {

using Json = nlohmann::ordered_json;

// The interface name of a parameter type ("Byte", "String", "Byte()", ...).
std::string_view TypeName(trax::ParamType t);

// A byte string as text: every byte becomes the character of the same number (U+0000 to
// U+00FF), written in UTF-8.
std::string BytesToLatin(std::string_view bytes);
// The reverse: nullopt for invalid UTF-8 or a character above U+00FF.
std::optional<std::string> LatinToBytes(std::string_view utf8);

// A number that a Long holds, as the value the coercion narrows; nullopt for a larger one.
std::optional<trax::Value> LongValue(long long n);
// The value that the coercion takes for parameter index of m, or nullopt with its error.
std::optional<trax::Value> Coerced(const trax::MethodInfo& m, std::size_t index, trax::Value v,
                                   std::string& why);

// The value of a JSON argument for parameter index of m, coerced as trax::Invoke coerces it
// (trax::CoerceArgument); nullopt with the error in why, in the words of trax::ArgumentError.
std::optional<trax::Value> FromJson(const trax::MethodInfo& m, std::size_t index, const Json& j,
                                    std::string& why);
// A parameter or argument value as JSON.
Json ToJson(trax::ParamType t, const trax::Value& v);
// The ending of a call made with "await": {"event", "dispid", "args"} (an event of null when the
// retiring frame raised none), {"timeout": true}, {"dropped": true}, {"refused": CODE} or
// {"done": true} (a method that queues nothing).
Json CompletionToJson(const trax::Completion& c);
// A method's result as JSON: the ResultCode, the text, or null.
Json ResultToJson(trax::ResultType r, const trax::Value& v);
// One line of output: compact, never throws (invalid UTF-8 is replaced).
std::string DumpLine(const Json& j);

// How deep arrays and objects of a request may nest.
inline constexpr int kMaxNesting = 16;
// True when the arrays and objects of a JSON text nest no deeper than max (a scan of the bytes
// that understands strings; the parser itself then never goes deep).
bool NestingWithin(std::string_view text, int max);

// A call read from a JSON object: the method named by the member key (looked up as
// trax::Invoke looks it up; name is the table's), its arguments from "args" (an array, or
// absent or null for none), coerced and checked as trax::Invoke does it.
struct CallRequest {
  std::string name;
  const trax::MethodInfo* method = nullptr;
  std::vector<trax::Value> values;
};
// nullopt with the reason in why (an unknown method with the nearest names, too many or missing
// arguments, a value that the parameter does not take), in the words of trax::Invoke.
std::optional<CallRequest> ReadCall(const Json& in, const char* key, std::string& why);

// The answer of a call that was made: {"id", "call", "result", "args"} with the arguments as
// the method left them, and "detail" (why) when a ResultCode other than 0 came back.
Json CallAnswer(const Json& id, const CallRequest& call, const trax::Value& result,
                const std::string& detail);

// The ending of an awaited call: its completion and, for a call that queued nothing (an open
// that waited without a nested wait, a refusal), the ResultCode with which it ended and why.
struct CallEnd {
  Json completion;
  std::optional<trax::Byte> result;
  std::string detail;
};
// detail: the control's reason for its last failure, read when the completion came.
CallEnd EndOf(const trax::Completion& c, const std::string& detail);
// The answer with its completion: "completion", and the ResultCode and detail of the ending.
void AddEnd(Json& answer, CallEnd end);

}  // namespace traxtools
