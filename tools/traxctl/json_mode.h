// Machine mode (--json): one JSON object a line in each direction.
//
// In:  {"call": NAME, "args": [...], "id": ANY}   or   {"quit": true}
// Out: {"id": ..., "call": NAME, "result": R, "args": [...]}      the answer of a call
//      {"event": NAME, "dispid": N, "args": [...], "t": MS}       an event, as raised
//      {"error": TEXT, "id": ...}                                  a line that was not a call
#pragma once

#include "tools/traxctl/session.h"
#include "tools/traxctl/values.h"

namespace traxctl {

class JsonSession final : public Session {
 public:
  using Session::Session;

 private:
  void HandleLine(const std::string& line) override;
  void HandleEvent(const trax::EventInfo& event, std::vector<trax::Value>& params) override;
  void Error(const std::string& text, const Json& id);
};

}  // namespace traxctl
