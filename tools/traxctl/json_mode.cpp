/*
 * Takes input lines one at a time, checks each, makes its call and emits the answer as a line of
 * JSON. LineDone closes each handled line, except after quit, which calls End. An awaited call has
 * two halves, the returned result and the completion, joined in a shared record before the line is
 * answered. Events and traces are emitted on their own and do not call LineDone.
 */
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
  std::string why;
  // Holds id by reference: errors found before "id" is read carry null, later ones the id of the
  // request.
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

  // Looked at before "call", so an object with both ends the session. The number 1 does not equal
  // true and is refused.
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

  auto call = traxtools::ReadCall(in, "call", why);
  if (!call) return fail(why);
  const std::string& name = call->name;
  std::vector<trax::Value>& values = call->values;

  // With "await", the answer line waits for the call's ending and carries it.
  struct Waiting {
    std::optional<traxtools::CallEnd> end;
    std::optional<Json> answer;
  };
  // On the heap, because the completion handler may run after this function has returned.
  auto waiting = std::make_shared<Waiting>();
  auto finish = [this, waiting] {
    // Either half may come first; the first returns here and the second writes the line.
    if (!waiting->end || !waiting->answer) return;
    traxtools::AddEnd(*waiting->answer, std::move(*waiting->end));
    Emit(DumpLine(*waiting->answer));
    waiting->answer.reset();
    LineDone();
  };
  trax::Value result;
  // If the call throws, answer stays empty, so finish writes nothing and the error is the only
  // line.
  try {
    if (await)
      result = CallAndComplete(name, values, [this, waiting, finish](trax::Completion&& c) {
        waiting->end = traxtools::EndOf(c, LastDetail());
        finish();
      });
    else
      result = Call(name, values);
  } catch (const trax::SurfaceError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(name + " failed: " + e.what());
  }

  Json out = traxtools::CallAnswer(id, *call, result, LastDetail());
  if (await) {
    waiting->answer = std::move(out);
    finish();
    return;
  }
  Emit(DumpLine(out));
  LineDone();
}

void JsonSession::HandleTrace(const trax::FrameTrace& frame) {
  // Uses the time stored in the frame, while HandleEvent takes the time of writing.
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
