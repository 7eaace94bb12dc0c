#include "tools/traxctl/json_mode.h"

#include <exception>
#include <memory>
#include <optional>

namespace traxctl {

namespace {

bool Blank(const std::string& line) {
  return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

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

void JsonSession::HandleOverlong() {
  Error("line longer than " + std::to_string(LineReader::kMaxLine) + " bytes; skipped", nullptr);
  LineDone();
}

void JsonSession::Error(const std::string& text, const Json& id) {
  Json out = Json::object();
  out["error"] = text;
  out["id"] = id;
  Emit(DumpLine(out));
}

void JsonSession::HandleLine(const std::string& line) {
  if (Blank(line)) {
    LineDone();
    return;
  }
  // Every path below answers with exactly one line and then reads on, but quit.
  Json id = nullptr;
  auto fail = [&](const std::string& text) {
    Error(text, id);
    LineDone();
  };

  if (!NestingWithin(line, kMaxNesting))
    return fail("arrays and objects nested deeper than " + std::to_string(kMaxNesting));
  Json in;
  try {
    in = Json::parse(line);
  } catch (const Json::exception& e) {
    return fail(std::string("not JSON: ") + e.what());
  }
  if (!in.is_object()) return fail("not a JSON object");
  if (auto it = in.find("id"); it != in.end()) id = *it;

  if (auto it = in.find("quit"); it != in.end()) {
    if (*it != true) return fail("\"quit\" must be true");
    End();
    return;
  }

  bool await = false;
  if (auto it = in.find("await"); it != in.end()) {
    if (!it->is_boolean()) return fail("\"await\" must be true or false");
    await = it->get<bool>();
  }

  auto callIt = in.find("call");
  if (callIt == in.end()) return fail("no \"call\" in the object");
  if (!callIt->is_string()) return fail("\"call\" must be a method name (a string)");
  const std::string& given = callIt->get_ref<const std::string&>();
  const trax::MethodInfo* method = trax::LookupMethod(given);
  if (!method) return fail(trax::UnknownMethodText(given));
  const std::string name(method->name);

  Json args = Json::array();
  if (auto it = in.find("args"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return fail("\"args\" must be an array");
    args = *it;
  }
  std::vector<trax::Value> values;
  values.reserve(method->paramCount);
  for (std::size_t i = 0; i < args.size() && i < method->paramCount; ++i) {
    std::string why;
    auto v = FromJson(*method, i, args[i], why);
    if (!v) return fail(why);
    values.push_back(std::move(*v));
  }
  // The count of arguments, and those left out, as trax::Invoke checks them (the defaults of
  // those left out filled in).
  if (args.size() > method->paramCount) values.resize(args.size());
  try {
    trax::PrepareArguments(*method, values);
  } catch (const trax::SurfaceError& e) {
    return fail(e.what());
  }

  // With "await", the answer line waits for the call's ending and carries it.
  struct Waiting {
    std::optional<Json> completion;
    std::optional<Json> answer;
    // An open's ResultCode comes with its completion (it waits without a nested wait).
    std::optional<trax::Byte> result;
    std::string detail;
  };
  auto waiting = std::make_shared<Waiting>();
  auto finish = [this, waiting] {
    if (!waiting->completion || !waiting->answer) return;
    (*waiting->answer)["completion"] = std::move(*waiting->completion);
    if (waiting->result) {
      (*waiting->answer)["result"] = *waiting->result;
      if (*waiting->result != trax::rc::kAccepted)
        (*waiting->answer)["detail"] = waiting->detail;
      else
        waiting->answer->erase("detail");
    }
    Emit(DumpLine(*waiting->answer));
    waiting->answer.reset();
    LineDone();
  };
  trax::Value result;
  try {
    if (await)
      result = CallAndComplete(name, values, [this, waiting, finish](trax::Completion&& c) {
        waiting->completion = CompletionToJson(c);
        using Ending = trax::Completion::Ending;
        if (c.ending == Ending::Done || c.ending == Ending::Refused ||
            (c.ending == Ending::Dropped && c.result != trax::rc::kAccepted)) {
          waiting->result = c.result;
          if (c.result != trax::rc::kAccepted) waiting->detail = LastDetail();
        }
        finish();
      });
    else
      result = Call(name, values);
  } catch (const trax::SurfaceError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(name + " failed: " + e.what());
  }

  Json out = Json::object();
  out["id"] = id;
  out["call"] = name;
  out["result"] = ResultToJson(method->result, result);
  Json outArgs = Json::array();
  for (std::size_t i = 0; i < method->paramCount && i < values.size(); ++i)
    outArgs.push_back(ToJson(method->params[i].type, values[i]));
  out["args"] = std::move(outArgs);
  // Why a call did not return 0.
  if (method->result == trax::ResultType::Byte && std::holds_alternative<trax::Byte>(result) &&
      std::get<trax::Byte>(result) != trax::rc::kAccepted)
    out["detail"] = LastDetail();
  if (await) {
    waiting->answer = std::move(out);
    finish();
    return;
  }
  Emit(DumpLine(out));
  LineDone();
}

void JsonSession::HandleTrace(const trax::FrameTrace& frame) {
  Emit(DumpLine(TraceJson(frame, Millis(frame.time))));
}

void JsonSession::HandleEvent(const trax::EventInfo& event, std::vector<trax::Value>& params) {
  Json out = Json::object();
  out["event"] = std::string(event.name);
  out["dispid"] = event.dispid;
  Json args = Json::array();
  for (std::size_t i = 0; i < event.paramCount && i < params.size(); ++i)
    args.push_back(ToJson(event.params[i].type, params[i]));
  out["args"] = std::move(args);
  out["t"] = Millis();
  Emit(DumpLine(out));
}

}  // namespace traxctl
