// The shell for a person: a method call a line ("OpenPortTCP 192.168.1.50 1001"), readable
// answers and events, help from the method and event tables, and a few built-in commands.
#pragma once

#include "tools/traxctl/session.h"
#include "tools/traxctl/values.h"

namespace traxctl {

class ShellSession final : public Session {
 public:
  // interactive: standard input is a terminal, so a prompt is shown.
  ShellSession(Loop& loop, const trax::ControlOptions& options, bool interactive, bool com = false);

 private:
  void Started() override;
  void HandleLine(const std::string& line) override;
  void HandleEvent(const trax::EventInfo& event, std::vector<trax::Value>& params) override;
  void BeforeEnd() override;
  void HandleOverlong() override;

  // The line is done: prompt again and read on.
  void Done();
  void Say(const std::string& text);
  void Prompt();
  void Help(const std::vector<Word>& words);
  void Wait(const std::vector<Word>& words);
  void CallMethod(const trax::MethodInfo& method, const std::vector<Word>& words);

  bool interactive_;
  bool promptShown_ = false;
};

}  // namespace traxctl
