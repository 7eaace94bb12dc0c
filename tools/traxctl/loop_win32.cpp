// traxctl's loop on Windows: the main thread's message loop, on which the controls run
// (platform/win32_platform.h), a message-only window of its own for posted work and the
// timer of the shell's wait, and the console's control handler for Ctrl+C.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "platform/win32_platform.h"
#include "tools/traxctl/loop.h"

namespace traxctl {

namespace {

constexpr UINT kMsgPosted = WM_APP + 1;
constexpr UINT_PTR kAfterTimer = 1;
// How long the control handler holds back the end that the system makes of the process after
// the console closes, the user logs off or the system shuts down (the system itself waits
// about 5 s, and then ends it anyway).
constexpr DWORD kClosingWaitMs = 10000;

class Win32Loop;

// The console's control handler runs on a thread of the system's and reaches the loop that
// takes the interrupts only under gInterruptMutex, which ~Win32Loop takes too: once that has
// run, no handler touches the loop. The handler, once set, stays for the process's life and
// takes every interrupt that comes while traxctl ends (there is nothing more to interrupt).
std::mutex gInterruptMutex;
Win32Loop* gInterruptTarget = nullptr;  // guarded by gInterruptMutex
// Whether a Ctrl+C or Ctrl+Break is wanted now: once traxctl ends, the handler takes them
// without a lock or an allocation, so that the system's threads that bring them (one for each)
// are done at once while the process goes away.
std::atomic<bool> gTakingInterrupts{false};
// Set once the loop is gone: the end of a closing console may go on.
HANDLE gLoopGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);

class Win32Loop final : public Loop {
 public:
  Win32Loop() {
    static const ATOM atom = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"TraxctlLoopWindow";
      return RegisterClassExW(&wc);
    }();
    hwnd_ = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)), L"", 0, 0,
                            0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!hwnd_) throw std::runtime_error("CreateWindowEx failed");
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Win32Loop() override {
    gTakingInterrupts = false;
    bool interrupts = false;
    {
      std::lock_guard lock(gInterruptMutex);
      if (gInterruptTarget == this) {
        gInterruptTarget = nullptr;
        interrupts = true;
      }
    }
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
    if (interrupts && gLoopGone) SetEvent(gLoopGone);
  }

  std::unique_ptr<trax::TRAXIUMctl> MakeControl(const trax::ControlOptions& options) override {
    return std::make_unique<trax::TRAXIUMctl>(trax::platform::MakeWin32Platform(), options);
  }
  void Post(std::function<void()> f) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(f));
    PostMessageW(hwnd_, kMsgPosted, 0, 0);
  }
  void Run() override {
    MSG m;
    while (!stopped_ && GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  void Stop() override {
    stopped_ = true;
    PostMessageW(hwnd_, WM_NULL, 0, 0);  // wakes a GetMessage
  }
  void After(std::chrono::milliseconds delay, std::function<void()> f) override {
    after_ = std::move(f);
    SetTimer(hwnd_, kAfterTimer, static_cast<UINT>(delay.count()), nullptr);
  }
  void CancelAfter() override {
    KillTimer(hwnd_, kAfterTimer);
    after_ = nullptr;
  }
  void OnInterrupt(std::function<void()> f) override {
    onInterrupt_ = std::move(f);
    {
      std::lock_guard lock(gInterruptMutex);
      gInterruptTarget = this;
    }
    gTakingInterrupts = true;
    static const BOOL handling = SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
    (void)handling;
  }
  void CancelInterrupt() override {
    gTakingInterrupts = false;
    onInterrupt_ = nullptr;
  }

 private:
  // Loop thread: an interrupt, or the console's end (why says which).
  void Interrupted(const char* why) {
    if (!onInterrupt_) return;  // traxctl is ending already
    if (why) std::fprintf(stderr, "traxctl: %s; ending\n", why);
    auto f = onInterrupt_;
    f();
  }

  // Runs on a thread of the system's: hands the interrupt to the loop thread. Ctrl+C and
  // Ctrl+Break are interrupts; when the console closes, the user logs off or the system shuts
  // down, the system ends the process once this returns, so it returns only once the loop is
  // gone (the link closed). Other events are not traxctl's.
  static BOOL WINAPI ConsoleHandler(DWORD type) {
    const char* why = nullptr;
    switch (type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        if (!gTakingInterrupts) return TRUE;  // traxctl is ending: nothing to interrupt
        break;
      case CTRL_CLOSE_EVENT:
        why = "the console is closing";
        break;
      case CTRL_LOGOFF_EVENT:
        why = "the user is logging off";
        break;
      case CTRL_SHUTDOWN_EVENT:
        why = "the system is shutting down";
        break;
      default:
        return FALSE;
    }
    bool posted = false;
    try {
      std::lock_guard lock(gInterruptMutex);
      if (Win32Loop* loop = gInterruptTarget) {
        loop->Post([loop, why] { loop->Interrupted(why); });
        posted = true;
      }
    } catch (...) {
      return FALSE;  // the system's default: the process ends
    }
    if (why && posted && gLoopGone) WaitForSingleObject(gLoopGone, kClosingWaitMs);
    return TRUE;
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Win32Loop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
    try {
      if (msg == kMsgPosted) {
        std::function<void()> f;
        {
          std::lock_guard lock(self->mutex_);
          if (self->posted_.empty()) return 0;
          f = std::move(self->posted_.front());
          self->posted_.pop_front();
        }
        f();
        return 0;
      }
      if (msg == WM_TIMER && wParam == kAfterTimer) {
        KillTimer(hwnd, kAfterTimer);
        if (auto f = std::move(self->after_)) f();
        return 0;
      }
    } catch (...) {
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  HWND hwnd_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::function<void()> after_;
  std::function<void()> onInterrupt_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Loop> MakeLoop() {
  return std::make_unique<Win32Loop>();
}

void PrepareStandardStreams() {
  // The protocol's bytes as written: no "\r\n" for "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

bool StandardInputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// Everything of traxctl's is closed by now (the link, the component, the loop's window). The
// process ends at once instead of through the loader's detaching of every module: interrupts
// that keep coming meanwhile each bring a thread of the system's, and one that is cut off
// while it holds a lock that the detaching needs would hold the end up.
void EndProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  std::exit(code);  // not reached
}

}  // namespace traxctl
