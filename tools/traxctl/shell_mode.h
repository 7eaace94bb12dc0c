// The shell for a person: a method call a line ("OpenPortTCP 192.168.1.50 1001"), readable
// answers and events, help from the method and event tables, and a few built-in commands.
#pragma once

#include "tools/traxctl/session.h"
#include "tools/traxctl/trace_lines.h"
#include "tools/traxctl/values.h"

namespace traxctl {

inline constexpr const char* kShellPrompt = "traxctl> ";

// The words the shell's line editor completes: methods and commands first, methods after
// await, methods, events and commands after help.
Completions ShellWords();

class ShellSession final : public Session {
 public:
  // interactive: standard input is a terminal, so a prompt is shown (by the editor, when
  // there is one). com: drive the COM component (Windows).
  ShellSession(Loop& loop, const trax::ControlOptions& options, bool interactive,
               std::shared_ptr<LineEditor> editor = nullptr, bool com = false);

 private:
  void Started() override;
  void HandleLine(const std::string& line) override;
  void HandleEvent(const trax::EventInfo& event, std::vector<trax::Value>& params) override;
  void BeforeEnd() override;
  void HandleOverlong() override;
  void HandleTrace(const trax::FrameTrace& frame) override;

  // The line is done: prompt again and read on.
  void Done();
  void Say(const std::string& text);
  void Prompt();
  // A line of output that comes while the prompt may wait (an event, a frame of the trace):
  // above the line being typed, or after the plain prompt, which follows it again.
  void Output(const std::string& text, bool toError);
  void Help(const std::vector<Word>& words);
  void Wait(const std::vector<Word>& words);
  // With await, the line is done when the call has ended (the completion is printed then);
  // returns whether it waits.
  bool CallMethod(const trax::MethodInfo& method, const std::vector<Word>& words, bool await);

  bool interactive_;
  bool promptShown_ = false;
};

}  // namespace traxctl
