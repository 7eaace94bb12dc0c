// The platform of a control on the Win32 message loop of the thread that creates it: serial
// port COMn, TCP and UDP over Winsock, the 100 ms tick and the message pump.
//
// Every notification arrives as a window message of a message-only window that the platform
// keeps for each thread, and runs when the thread's message loop dispatches it
// (GetMessage/DispatchMessage, or the waits of the control, which dispatch the thread's
// messages themselves). So: create the control, call its methods and run the message loop
// on one and the same thread. Many controls may share one thread; they share its window and
// one 100 ms window timer.
//
//   trax::TRAXIUMctl ctl(trax::platform::MakeWin32Platform());
//
// RunOnce dispatches the messages that are pending now, at most 16, and returns at once
// when it is called again from inside a message that a RunOnce of the same thread is
// dispatching. WaitOne blocks in GetMessage for the next message of the thread and
// dispatches it; it returns false when it meets WM_QUIT, which it posts again so that the
// host's own loop ends too.
//
// The serial port's bytes are read by a thread of the port's own that only moves bytes and
// posts them to the window; host names are looked up by a thread that only posts the result.
// No control code runs on another thread.
#pragma once

#include <functional>
#include <memory>

#include "platform.h"

namespace trax::platform {

std::unique_ptr<Platform> MakeWin32Platform();

// For an executor of the thread's loop (platform/win32_executor.h): a function that runs its
// argument later on the calling thread, from its message loop, as MessagePump::Post does. It
// may be called from any thread; called on the thread itself, its functions run in order with
// the thread's other posted functions (the controls' completions among them). It keeps the
// thread's window alive while it or a copy of it lives: let the last copy go on the thread.
std::function<void(std::function<void()>)> ThreadLoopPoster();

}  // namespace trax::platform
