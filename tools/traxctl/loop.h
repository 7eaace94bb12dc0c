// The event loop of traxctl and what it takes from the system: the host's Asio io_context on
// Linux (loop_asio.cpp), the thread's Win32 message loop on Windows (loop_win32.cpp). The
// control and every handler run on the thread that calls Run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "control/traxiumctl.h"

namespace traxctl {

class Loop {
 public:
  virtual ~Loop() = default;
  // A control on this loop. Throws std::invalid_argument when the options are refused.
  virtual std::unique_ptr<trax::TRAXIUMctl> MakeControl(const trax::ControlOptions& options) = 0;
  // Any thread: f runs on the loop's thread, in the order of the posts.
  virtual void Post(std::function<void()> f) = 0;
  // Runs the loop until Stop.
  virtual void Run() = 0;
  // Loop thread: Run returns once the handler that runs now has returned.
  virtual void Stop() = 0;
  // Loop thread: f runs once after the time; a later After replaces it.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> f) = 0;
  virtual void CancelAfter() = 0;
  // Loop thread: f runs on the loop thread at each interrupt (SIGINT or SIGTERM; Ctrl+C,
  // Ctrl+Break or a closed console window on Windows) until CancelInterrupt.
  virtual void OnInterrupt(std::function<void()> f) = 0;
  virtual void CancelInterrupt() = 0;
};

std::unique_ptr<Loop> MakeLoop();

// Standard output carries the bytes as written (no line-end translation), and a reader that
// has gone away makes a write fail instead of ending the process.
void PrepareStandardStreams();
bool StandardInputIsTerminal();
// Ends the process with the exit code once everything is closed and written: standard output
// and error are flushed first.
[[noreturn]] void EndProcess(int code);

}  // namespace traxctl
