// Conversions between the control's values (trax::Value) and what traxctl reads and writes:
// JSON values in machine mode, words and display texts in the shell. Everything is chosen
// by the ParamType of the table row, so new methods and events need nothing here.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "control/methods.h"
#include "control/surface.h"

namespace traxctl {

using Json = nlohmann::ordered_json;

// The interface name of a parameter type ("Byte", "String", "Byte()", ...).
std::string_view TypeName(trax::ParamType t);

// A byte string as text: every byte becomes the character of the same number (U+0000 to
// U+00FF), written in UTF-8.
std::string BytesToLatin(std::string_view bytes);
// The reverse: nullopt for invalid UTF-8 or a character above U+00FF.
std::optional<std::string> LatinToBytes(std::string_view utf8);

// ------------------------------------------------------------------------------ JSON

// The value of a JSON argument for parameter index of m, coerced as trax::Invoke coerces it
// (trax::CoerceArgument); nullopt with the error in why, in the words of trax::ArgumentError.
std::optional<trax::Value> FromJson(const trax::MethodInfo& m, std::size_t index, const Json& j,
                                    std::string& why);
// A parameter or argument value as JSON.
Json ToJson(trax::ParamType t, const trax::Value& v);
// A method's result as JSON: the ResultCode, the text, or null.
// The ending of a call made with "await": {"event", "dispid", "args"} (an event of null when the
// retiring frame raised none), {"timeout": true}, {"dropped": true}, {"refused": CODE} or
// {"done": true} (a method that queues nothing).
Json CompletionToJson(const trax::Completion& c);
Json ResultToJson(trax::ResultType r, const trax::Value& v);
// One line of output: compact, never throws (invalid UTF-8 is replaced).
std::string DumpLine(const Json& j);

// ----------------------------------------------------------------------------- shell

// One word of a shell line; quoted is true when any part of it was in double quotes (so ""
// is an empty word rather than no word).
struct Word {
  std::string text;
  bool quoted = false;
};

// Splits a line into words at blanks. Double quotes group blanks into a word; inside them \"
// is a quote, \\ a backslash and \xHH the character U+00HH. nullopt for an open quote or
// another character after a backslash inside quotes.
std::optional<std::vector<Word>> SplitWords(std::string_view line, std::string& why);

// The value of a shell word for parameter index of m: an unquoted number or true/false as such,
// a Byte() as comma-separated numbers, anything else as a String; then coerced as trax::Invoke
// coerces it. nullopt with the error in why, in the words of trax::ArgumentError.
std::optional<trax::Value> FromWord(const trax::MethodInfo& m, std::size_t index, const Word& w,
                                    std::string& why);
// A value as the shell shows it: numbers in decimal, texts in double quotes with escapes,
// byte arrays in brackets, long ones cut after the first elements with their length.
std::string Show(trax::ParamType t, const trax::Value& v);
// A text in double quotes, escaped as SplitWords reads it.
std::string Quote(std::string_view text);

// A number in decimal or 0x-hex with an optional sign; nullopt when it is not one.
std::optional<long long> ParseNumber(std::string_view s);

}  // namespace traxctl
