// traxctl's loop on Windows: the main thread's message loop, on which the controls run
// (platform/win32_platform.h), a message-only window of its own for posted work and the
// timer of the shell's wait, and the console's control handler for Ctrl+C.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "platform/win32_platform.h"
#include "tools/traxctl/loop.h"

namespace traxctl {

namespace {

constexpr UINT kMsgPosted = WM_APP + 1;
constexpr UINT_PTR kAfterTimer = 1;

class Win32Loop;
std::atomic<Win32Loop*> gInterruptTarget{nullptr};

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
    CancelInterrupt();
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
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
    gInterruptTarget = this;
    SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
  }
  void CancelInterrupt() override {
    onInterrupt_ = nullptr;
    Win32Loop* self = this;
    if (gInterruptTarget.compare_exchange_strong(self, nullptr))
      SetConsoleCtrlHandler(&ConsoleHandler, FALSE);
  }

 private:
  // Runs on a thread of the system's: hands the interrupt to the loop thread.
  static BOOL WINAPI ConsoleHandler(DWORD) {
    Win32Loop* loop = gInterruptTarget.load();
    if (!loop) return FALSE;
    try {
      loop->Post([loop] {
        if (loop->onInterrupt_) {
          auto f = loop->onInterrupt_;
          f();
        }
      });
    } catch (...) {
      return FALSE;  // the system's default: the process ends
    }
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

}  // namespace traxctl
