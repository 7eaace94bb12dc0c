// Conversions between the control's values (trax::Value) and what traxctl reads and writes:
// JSON values in machine mode (shared with traxd), words and display texts in the shell. Everything
// is chosen by the ParamType of the table row, so new methods and events need nothing here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/methods.h"
#include "control/surface.h"
#include "tools/shared/call_json.h"

namespace traxctl {

// The JSON conversions are shared with traxd (tools/shared/call_json.h).
using traxtools::BytesToLatin;
using traxtools::CompletionToJson;
using traxtools::DumpLine;
using traxtools::FromJson;
using traxtools::Json;
using traxtools::LatinToBytes;
using traxtools::ResultToJson;
using traxtools::ToJson;
using traxtools::TypeName;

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
