// The shell's line editor: line editing, history kept in a file across runs, and completion of
// the words the shell knows (method names, event names, its own commands), for a person at a
// terminal. On Linux it is libedit (line_editor_libedit.cpp); a build without it
// (line_editor_none.cpp, Windows) has none, and the shell reads plain lines as before.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace traxctl {

// What one Read of the editor gives.
struct EditedLine {
  enum class Kind {
    Line,      // text: the line, without its line end
    Overlong,  // a line longer than the limit, skipped up to its line end
    End,       // the end of input (Ctrl+D, or Ctrl+C twice on an empty line), or woken
    Failed,    // the terminal could not be read; text: the system's reason
  };
  Kind kind = Kind::End;
  std::string text;
};

class LineEditor {
 public:
  virtual ~LineEditor() = default;
  // Reader thread: shows the prompt and blocks for the next line, which joins the history
  // (and its file) unless it is blank. A line may grow to maxLine bytes; once it would grow
  // beyond, the editor takes no more of it and drops the rest of it up to its line end.
  virtual EditedLine Read(std::size_t maxLine) = 0;
  // Any thread: a Read that blocks now or later returns nullopt; the terminal is restored.
  virtual void Wake() = 0;
  // Any thread: writes the text (whole lines) to standard output, or standard error. While
  // Read shows its prompt, the text goes above the prompt and the line being typed, which are
  // then drawn again as they were, the cursor where it was; otherwise it is written at once.
  // Output of one thread at a time: a line being typed is never written into.
  virtual void Print(const std::string& text, bool toError) = 0;
};

struct Completions {
  std::vector<std::string> commands;  // the first word: methods and the shell's commands
  std::vector<std::string> methods;   // the word after await: methods
  std::vector<std::string> names;     // the words after help: methods, events and commands
};

// A line editor on the terminal of standard input and output with the prompt, the history
// file (none when empty) and the words to complete; nullptr when this build has no line editor.
std::unique_ptr<LineEditor> MakeLineEditor(const std::string& prompt,
                                           const std::string& historyFile, Completions completions);

// Whether this build has a line editor and standard input and output are both a terminal.
bool LineEditorWanted();

// The history file of a user who names none: ~/.traxctl_history; empty without a home.
std::string DefaultHistoryFile();

}  // namespace traxctl
