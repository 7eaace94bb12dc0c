// What both modes of traxctl share: one control on the loop of the main thread, the line
// reader, the event sink, the clean end (ClosePort, the control destroyed, the loop stopped)
// at the end of input, on quit or on an interrupt (SIGINT/SIGTERM, Ctrl+C), and the same end
// with the reason on standard error when standard input or output fails.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/surface.h"
#include "control/traxiumctl.h"
#include "tools/traxctl/line_reader.h"
#include "tools/traxctl/loop.h"
#include "tools/traxctl/target.h"

namespace traxctl {

class Session {
 public:
  // Throws std::invalid_argument when the control rejects the options (unknown code page).
  // editor: the line editor of the shell at a terminal, or none. com: drive the COM component
  // instead of the control itself (Windows).
  Session(Loop& loop, const trax::ControlOptions& options,
          std::shared_ptr<LineEditor> editor = nullptr, bool com = false);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts reading input; the caller then runs the loop until it stops.
  void Start();
  // Hands every frame of the control's trace to HandleTrace (traxctl --trace); false where the
  // target cannot show it (the component).
  bool TraceFrames();
  // What traxctl exits with once the loop has stopped: 0, or 1 when it ended because standard
  // input could not be read or standard output could not be written.
  int ExitCode() const { return exitCode_; }

 protected:
  // One line of input, on the loop thread. The next line is read after LineDone().
  virtual void HandleLine(const std::string& line) = 0;
  virtual void HandleEvent(const trax::EventInfo& event, std::vector<trax::Value>& params) = 0;
  // In place of a line longer than LineReader::kMaxLine, which is skipped.
  virtual void HandleOverlong() = 0;
  // A frame sent, received or dropped, once TraceFrames was called.
  virtual void HandleTrace(const trax::FrameTrace& frame) = 0;
  // Runs once before the control is closed at the end, on the loop thread.
  virtual void BeforeEnd() {}
  // Runs once when input begins, before the first line is read.
  virtual void Started() {}

  void LineDone();
  // Ends traxctl: the link is closed, the control destroyed and the loop stopped. Must not be
  // called while a method of the control is running.
  void End();
  // Calls a method by name (trax::Invoke). Throws trax::SurfaceError for a call that cannot
  // be made as given.
  trax::Value Call(std::string_view method, std::vector<trax::Value>& args);
  // The same, and done runs once when the call has ended (trax::InvokeAndComplete); never once
  // traxctl is ending.
  trax::Value CallAndComplete(std::string_view method, std::vector<trax::Value>& args,
                              trax::CompletionHandler done);
  // Why the last call that did not return 0 returned what it did.
  std::string LastDetail() const;
  // Writes one line to standard output and flushes it. An output that fails (a reader that
  // has gone) ends traxctl with exit code 1.
  void Emit(std::string_view line);
  // Milliseconds since traxctl started (until the time given).
  long long Millis() const;
  long long Millis(std::chrono::steady_clock::time_point at) const;

  Loop& loop_;
  std::shared_ptr<LineEditor> editor_;
  bool ending_ = false;

 private:
  struct InCall;
  void OnSignal();
  void RequestEnd();
  // Says why on standard error and ends traxctl with exit code 1.
  void Fail(const std::string& why);

  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<Target> control_;
  LineReader reader_;
  bool inCall_ = false;
  bool endAfterCall_ = false;
  bool outputBroken_ = false;
  int exitCode_ = 0;
};

}  // namespace traxctl
