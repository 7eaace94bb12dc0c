// Machine mode (--json): one JSON object a line in each direction.
//
// In:  {"call": NAME, "args": [...], "id": ANY}   or   {"quit": true}
// Out: {"id": ..., "call": NAME, "result": R, "args": [...]}      the answer of a call
//      {"event": NAME, "dispid": N, "args": [...], "t": MS}       an event, as raised
//      {"error": TEXT, "id": ...}                                  a line that was not a call
//
// A line longer than 1 MiB, or nesting arrays and objects deeper than kMaxNesting, is refused
// with an error line (the id of such a line is not read).
#pragma once

#include "tools/traxctl/session.h"
#include "tools/traxctl/trace_lines.h"
#include "tools/traxctl/values.h"

namespace traxctl {

using traxtools::kMaxNesting;
using traxtools::NestingWithin;

class JsonSession final : public Session {
 public:
  using Session::Session;

 private:
  void HandleLine(const std::string& line) override;
  void HandleEvent(const trax::EventInfo& event, std::vector<trax::Value>& params) override;
  void HandleOverlong() override;
  void HandleTrace(const trax::FrameTrace& frame) override;
  void Error(const std::string& text, const Json& id);
};

}  // namespace traxctl
