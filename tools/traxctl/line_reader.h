// Reads standard input line by line on a thread of its own and hands every line to the loop's
// thread, one at a time: the next line is read only after the loop thread has said (Next)
// that the last one is done. Meanwhile the loop thread runs the control's loop, so events
// keep coming while traxctl waits for input. Works alike for pipes, files and terminals.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tools/traxctl/line_editor.h"
#include "tools/traxctl/loop.h"

namespace traxctl {

class LineReader {
 public:
  using LineHandler = std::function<void(std::string line)>;
  using EndHandler = std::function<void()>;
  using FailHandler = std::function<void(std::string why)>;
  // Lines longer than this (without their line end) are not delivered.
  static constexpr std::size_t kMaxLine = 1 << 20;

  // onLine runs on the loop thread for every line (without its line end); onOverlong, in its
  // place, for a line longer than kMaxLine, whose bytes are skipped up to its line end; onEnd
  // runs there once at the end of input, after the last line is done; onFailed, in its place,
  // once when standard input cannot be read, with the system's reason. Reading is linear in
  // the input, and holds at most kMaxLine bytes of a line.
  // With an editor, the lines come from it (a person at a terminal) instead of plain reads.
  LineReader(Loop& loop, LineHandler onLine, EndHandler onOverlong, EndHandler onEnd,
             FailHandler onFailed, std::shared_ptr<LineEditor> editor = nullptr);
  // Stops; joins the thread, or, where a read of standard input cannot be woken, leaves it
  // to end with the process (it then touches nothing but the state it shares).
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void Start();
  // Loop thread: the current line is done; read the next one.
  void Next();
  // Any thread: read no more; a reader that is waiting for input wakes up and ends.
  void Stop();

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Standard input of the system (standard_input_posix.cpp, standard_input_win32.cpp).
class StandardInput {
 public:
  StandardInput();
  ~StandardInput();
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;
  static constexpr long kWoken = -1;
  static constexpr long kFailed = -2;
  // Blocks for the next bytes: their count, 0 at the end of input, kWoken once woken by Wake,
  // kFailed when the system could not read standard input (why then tells the reason).
  long Read(char* buf, std::size_t size, std::string& why);
  // Any thread: a Read that blocks now or later returns -1, where the system allows it.
  void Wake();
  // Whether a blocked Read returns after Wake.
  bool Wakes() const;

 private:
  int wake_[2] = {-1, -1};
};

}  // namespace traxctl
