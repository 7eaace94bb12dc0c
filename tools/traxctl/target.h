// What a session drives: the control itself through the by-name surface (trax::Invoke and
// trax::EventAdapter), or on Windows the COM component PrTRAXIUMctl.dll created by its ProgID
// and called through IDispatch with VARIANTs (--com). Both give the same values and events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/surface.h"
#include "control/trace.h"
#include "tools/traxctl/loop.h"

namespace traxctl {

using EventHandler = std::function<void(const trax::EventInfo&, std::vector<trax::Value>&)>;

class Target {
 public:
  virtual ~Target() = default;
  // Calls a method by name; args as trax::Invoke takes and leaves them. Throws
  // trax::SurfaceError for a call that cannot be made as given.
  virtual trax::Value Call(std::string_view method, std::vector<trax::Value>& args) = 0;
  // The same, and done runs once when the call has ended (trax::InvokeAndComplete). Throws
  // trax::SurfaceError where the target cannot tell the ending (the component, whose
  // interface is events only).
  virtual trax::Value CallAndComplete(std::string_view method, std::vector<trax::Value>& args,
                                      trax::CompletionHandler done) = 0;
  // Hands every frame of the control's trace to observer; false where the target cannot.
  virtual bool TraceFrames(std::function<void(const trax::FrameTrace&)> observer) = 0;
  virtual void ClosePort() = 0;
  // Why the last call that did not return 0 returned what it did (the component hands it over
  // as the thread's error information).
  virtual std::string LastResultDetail() = 0;
};

// Throws std::invalid_argument when the control rejects the options.
std::unique_ptr<Target> MakeDirectTarget(Loop& loop, const trax::ControlOptions& options,
                                         EventHandler onEvent);
// The component through COM, on the loop's thread (com_target_win32.cpp; elsewhere it throws
// std::invalid_argument). It takes no options: the component has its own defaults.
std::unique_ptr<Target> MakeComTarget(EventHandler onEvent);

}  // namespace traxctl
