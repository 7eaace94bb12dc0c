#include "platform/win32_platform.h"

#include "platform/tick_list.h"
#include "platform/win32_keepalive.h"

// Winsock before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trax::platform {

namespace {

constexpr UINT kTickMs = 100;
constexpr std::chrono::milliseconds kTickPeriod{kTickMs};
// Messages that one turn of the loop inside a method (RunOnce) dispatches at most.
constexpr int kMessagesPerTurn = 16;
constexpr std::size_t kReadChunk = 4096;
// The serial port's thread also looks for received characters this often: a wait for them
// may miss characters that come just as it begins (Wine's does), and then the next ones
// would bring them.
constexpr DWORD kSerialLookMs = 50;
// Bytes that the serial port's thread holds for the window thread at most: beyond them it
// reads no more until the window thread has taken them, and the line holds what comes
// meanwhile (what overflows the driver's buffer then is the driver's line error).
constexpr std::size_t kMaxUndelivered = 64 * 1024;
constexpr std::size_t kMaxDatagram = 65536;
// Bytes that may wait for a peer (or a serial line) that does not take them before a send
// fails.
constexpr std::size_t kMaxPendingWrite = 1 << 20;
// A UDP receive error is reported once; the socket listens again after this pause.
constexpr UINT kUdpRearmMs = 200;

// The messages of the platform's window. A socket's notifications come as a message of
// their own (kSocketFirst + the socket's handler id), so that a message left in the queue by
// a closed socket never reaches the socket opened next with the same handle.
constexpr UINT kMsgSerial = WM_APP + 1;  // wParam handler id: the port's thread holds something
constexpr UINT kMsgLookup = WM_APP + 3;  // wParam handler id: its lookup has ended
constexpr UINT kMsgPosted = WM_APP + 4;  // functions posted to the loop wait
constexpr UINT kMsgAcross = WM_APP + 5;  // functions posted from other threads wait
constexpr UINT kMsgSocketFirst = WM_APP + 0x100;
constexpr unsigned kMaxHandlerId = 0xBFFF - kMsgSocketFirst;
// The tick's window timer; re-arm timers use the handler ids, which stay below it.
constexpr UINT_PTR kTickTimerId = 0x10000;
// Runs the posted functions when the queue was too full to take the message that says so.
constexpr UINT_PTR kPostedTimerId = 0x10001;

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The system's text of an error number (Winsock or Win32), in UTF-8.
std::string ErrorText(int number) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(number), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    int len =
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(number);
  return text;
}

[[noreturn]] void ThrowError(int number, const std::string& what) {
  throw std::system_error(number, std::system_category(), what + ": " + ErrorText(number));
}

// What the parts of one platform share; they hold it by shared_ptr, so that a message that
// arrives after the platform is gone finds listener == nullptr.
struct Shared {
  Listener* listener = nullptr;
};

// ------------------------------------------------------------------------- thread's window

// A host name looked up on a thread of its own. The thread and the socket share it, so that
// it goes with the last of them whatever ends first (the message that tells of it carries
// nothing: a message lost with the window loses no memory).
struct LookupResult {
  std::atomic<bool> ended{false};  // written by the thread last, after the fields below
  int error = 0;                   // 0: found
  sockaddr_storage address{};
  int length = 0;
};

// Something that receives messages of the thread's window, looked up by its id. Held by
// shared_ptr, so that it stays alive while one of its messages runs even when the platform
// that owns it is destroyed meanwhile.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual void OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) = 0;
};

// The message-only window of one thread, shared by the platforms of the controls on it, and
// the one 100 ms window timer that ticks them all. It lives while a platform of the thread
// holds it.
class ThreadWindow : public std::enable_shared_from_this<ThreadWindow> {
 public:
  static std::shared_ptr<ThreadWindow> ForThisThread() {
    if (auto w = tCurrent.lock()) return w;
    auto w = std::make_shared<ThreadWindow>();
    tCurrent = w;
    return w;
  }

  ThreadWindow() {
    WSADATA data;
    if (int e = WSAStartup(MAKEWORD(2, 2), &data)) ThrowError(e, "WSAStartup");
    hwnd_ = CreateWindowExW(0, ClassName(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Module(),
                            nullptr);
    if (!hwnd_) {
      DWORD e = GetLastError();
      WSACleanup();
      ThrowError(static_cast<int>(e), "CreateWindowEx");
    }
    tWindow = this;
  }
  ~ThreadWindow() {
    if (tWindow == this) tWindow = nullptr;
    if (ticking_) KillTimer(hwnd_, kTickTimerId);
    DestroyWindow(hwnd_);
    WSACleanup();
  }
  ThreadWindow(const ThreadWindow&) = delete;
  ThreadWindow& operator=(const ThreadWindow&) = delete;

  HWND hwnd() const { return hwnd_; }

  // Functions posted to the thread's loop run as one message of the window, in the order they
  // came. The window lives until they have run, also when its last platform is gone.
  void Post(std::function<void()> f) {
    posted_.push_back(std::move(f));
    if (!self_) self_ = shared_from_this();
    Wake();
  }
  // The same from another thread, while the window lives (whoever posts holds it): these run
  // in the order they came, as one message of the window.
  void PostAcross(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(acrossMutex_);
    across_.push_back(std::move(f));
    if (acrossWake_) return;
    acrossWake_ = PostMessageW(hwnd_, kMsgAcross, 0, 0) != 0;
    // A queue too full to take it: a sent message needs no room there.
    if (!acrossWake_) acrossWake_ = SendNotifyMessageW(hwnd_, kMsgAcross, 0, 0) != 0;
  }

  // A fresh id (never one in use, and not one used just before).
  unsigned Register(Handler* h) {
    for (unsigned attempt = 0; attempt <= kMaxHandlerId; ++attempt) {
      nextId_ = nextId_ % kMaxHandlerId + 1;
      if (handlers_.emplace(nextId_, h).second) return nextId_;
    }
    throw std::runtime_error("too many links on one thread");
  }
  void Unregister(unsigned id) {
    if (id != 0) handlers_.erase(id);
  }

  // ---- the shared tick: a control started between two ticks sees its first one at the
  // next tick of the thread, then one every 100 ms.
  void AddTicker(TickClient* c) {
    list_.Add(c);
    if (!ticking_) {
      ticking_ = SetTimer(hwnd_, kTickTimerId, kTickMs, nullptr) != 0;
      nextTick_ = std::chrono::steady_clock::now() + kTickPeriod;
    }
  }
  void RemoveTicker(TickClient* c) {
    if (list_.Remove(c) && ticking_) {
      KillTimer(hwnd_, kTickTimerId);
      ticking_ = false;
    }
  }

 private:
  static inline thread_local std::weak_ptr<ThreadWindow> tCurrent;
  static inline thread_local ThreadWindow* tWindow = nullptr;

  static HINSTANCE Module() {
    HMODULE m = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&WindowProc), &m);
    return m;
  }
  static const wchar_t* ClassName() {
    static const ATOM atom = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &WindowProc;
      wc.hInstance = Module();
      wc.lpszClassName = L"TraxiumCtlPlatformWindow";
      return RegisterClassExW(&wc);
    }();
    return atom ? reinterpret_cast<const wchar_t*>(static_cast<std::uintptr_t>(atom))
                : L"TraxiumCtlPlatformWindow";
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    ThreadWindow* w = tWindow;
    std::shared_ptr<ThreadWindow> keep =
        w && w->hwnd_ == hwnd ? w->weak_from_this().lock() : nullptr;
    if (!keep) return DefWindowProcW(hwnd, msg, wParam, lParam);
    try {
      return keep->Handle(msg, wParam, lParam);
    } catch (...) {
      return 0;  // nothing escapes into the host's message loop
    }
  }

  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);

  void Wake() {
    if (wakePending_ || posted_.empty()) return;
    wakePending_ = PostMessageW(hwnd_, kMsgPosted, 0, 0) != 0;
    // A full queue: a timer message needs no room in it.
    if (!wakePending_) wakePending_ = SetTimer(hwnd_, kPostedTimerId, 10, nullptr) != 0;
  }
  void RunPosted() {
    wakePending_ = false;
    KillTimer(hwnd_, kPostedTimerId);
    // The window may go once these have run: WindowProc's own reference keeps it meanwhile.
    std::shared_ptr<ThreadWindow> self = std::move(self_);
    std::deque<std::function<void()>> run;
    run.swap(posted_);
    for (auto& f : run) {
      try {
        f();
      } catch (...) {
        // That handler failed; the others still run.
      }
    }
    if (!posted_.empty()) {  // posted while these ran: a message of their own
      self_ = std::move(self);
      Wake();
    }
  }

  void RunAcross() {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(acrossMutex_);
      run.swap(across_);
      acrossWake_ = false;
    }
    for (auto& f : run) {
      try {
        f();
      } catch (...) {
        // That handler failed; the others still run.
      }
    }
  }

  // The window timer's message is the tick. It waits for a quiet queue, though, which a
  // stream of notifications may never leave: when it is late, the next message of the
  // window runs the tick instead. A late loop skips the ticks it missed.
  void TickIfDue(bool fromTimer) {
    if (!ticking_) return;
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    if (fromTimer ? now + 30ms < nextTick_ : now < nextTick_ + 50ms) return;
    nextTick_ = now - nextTick_ > kTickPeriod ? now + kTickPeriod : nextTick_ + kTickPeriod;
    list_.Walk();
  }

  HWND hwnd_ = nullptr;
  std::deque<std::function<void()>> posted_;
  std::shared_ptr<ThreadWindow> self_;  // while functions wait to run
  bool wakePending_ = false;
  std::mutex acrossMutex_;
  std::deque<std::function<void()>> across_;
  bool acrossWake_ = false;
  std::unordered_map<unsigned, Handler*> handlers_;
  unsigned nextId_ = 0;
  TickList list_;
  bool ticking_ = false;
  std::chrono::steady_clock::time_point nextTick_;
};

LRESULT ThreadWindow::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
  unsigned id = 0;
  if (msg == kMsgAcross) {
    RunAcross();
    return 0;
  }
  if (msg == kMsgPosted || (msg == WM_TIMER && wParam == kPostedTimerId)) {
    RunPosted();
    return 0;
  }
  if (msg == WM_TIMER) {
    if (wParam == kTickTimerId) {
      TickIfDue(true);
      return 0;
    }
    id = static_cast<unsigned>(wParam);
  } else if (msg == kMsgSerial || msg == kMsgLookup) {
    id = static_cast<unsigned>(wParam);
  } else if (msg >= kMsgSocketFirst && msg <= kMsgSocketFirst + kMaxHandlerId) {
    id = msg - kMsgSocketFirst;
  } else {
    return DefWindowProcW(hwnd_, msg, wParam, lParam);
  }
  // A tick that the stream of these messages kept waiting runs first (it may destroy the
  // platforms of this thread; the message is looked up afterwards).
  TickIfDue(false);
  auto it = handlers_.find(id);
  if (it == handlers_.end()) {
    if (msg == WM_TIMER) KillTimer(hwnd_, wParam);
    return 0;  // the link is gone: dropped
  }
  std::shared_ptr<Handler> h = it->second->shared_from_this();
  h->OnMessage(msg, wParam, lParam);
  return 0;
}

// ---------------------------------------------------------------------------------- serial

void ConfigureLine(HANDLE h, const SerialSettings& s) {
  if (s.dataBits < 5 || s.dataBits > 8) throw std::invalid_argument("unsupported data bits");
  if (!SetupComm(h, 2048, 2048)) ThrowError(static_cast<int>(GetLastError()), "SetupComm");
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) ThrowError(static_cast<int>(GetLastError()), "GetCommState");
  dcb.BaudRate = s.baud;
  dcb.ByteSize = static_cast<BYTE>(s.dataBits);
  switch (s.parity) {
    case Parity::None:
      dcb.Parity = NOPARITY;
      break;
    case Parity::Even:
      dcb.Parity = EVENPARITY;
      break;
    case Parity::Odd:
      dcb.Parity = ODDPARITY;
      break;
    case Parity::Mark:
      dcb.Parity = MARKPARITY;
      break;
    case Parity::Space:
      dcb.Parity = SPACEPARITY;
      break;
  }
  switch (s.stopBits) {
    case StopBits::One:
      dcb.StopBits = ONESTOPBIT;
      break;
    case StopBits::OnePointFive:
      dcb.StopBits = ONE5STOPBITS;
      break;
    case StopBits::Two:
      dcb.StopBits = TWOSTOPBITS;
      break;
  }
  dcb.fBinary = TRUE;
  dcb.fParity = s.parity != Parity::None;
  // No handshaking of any kind; DTR and RTS off.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(h, &dcb))
    ThrowError(static_cast<int>(GetLastError()), "the serial port rejects the settings");
  // A read returns at once with what has come; writes never time out.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = 0;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(h, &t)) ThrowError(static_cast<int>(GetLastError()), "SetCommTimeouts");
  EscapeCommFunction(h, CLRDTR);
  EscapeCommFunction(h, CLRRTS);
  PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
}

// One open port: the handle, the thread that reads and writes it, what that thread has read
// for the window thread, and the bytes waiting to go out.
class SerialLine final : public Handler {
 public:
  SerialLine(std::shared_ptr<Shared> shared, std::shared_ptr<ThreadWindow> window, HANDLE h)
      : shared_(std::move(shared)), window_(std::move(window)), handle_(h) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!stop_ || !wake_) {
      DWORD e = GetLastError();
      CloseEvents();
      ThrowError(static_cast<int>(e), "CreateEvent");
    }
  }
  ~SerialLine() override { Close(); }

  void Start() {
    id_ = notifyId_ = window_->Register(this);
    io_ = std::thread([this] { Run(); });
  }
  void Close() {
    window_->Unregister(id_);
    id_ = 0;
    if (io_.joinable()) {
      SetEvent(stop_);
      io_.join();
    }
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    CloseEvents();
  }
  void Write(std::string_view bytes) {
    {
      std::lock_guard lock(mutex_);
      if (out_.size() + bytes.size() > kMaxPendingWrite)
        throw std::system_error(std::make_error_code(std::errc::no_buffer_space));
      out_.append(bytes);
    }
    SetEvent(wake_);
  }

  // Window thread: the oldest of what the port's thread holds, handed to the listener. The
  // notification of the rest is posted before, so that a wait inside the listener (the
  // control lets the loop run) gets it.
  void OnMessage(UINT msg, WPARAM, LPARAM) override {
    if (msg != kMsgSerial) return;
    Received r;
    bool wake = false;
    {
      std::lock_guard lock(inMutex_);
      notified_ = false;
      if (in_.empty()) return;
      r = std::move(in_.front());
      in_.pop_front();
      inBytes_ -= r.bytes.size();
      NotifyLocked();
      if (heldBack_ && inBytes_ < kMaxUndelivered) {
        heldBack_ = false;
        wake = true;  // it reads on
      }
      wake = wake || owed_;  // it posts the notification again at its next look
    }
    if (wake) SetEvent(wake_);
    Listener* l = shared_->listener;
    if (!l || id_ == 0) return;
    l->OnSerial(r.lineError ? kSerialReasonLineError : kSerialReasonReceive, r.bytes);
  }

 private:
  void CloseEvents() {
    if (stop_) CloseHandle(stop_);
    if (wake_) CloseHandle(wake_);
    stop_ = wake_ = nullptr;
  }

  // Port's thread: bytes read, or a line error, for the window thread; the window's queue gets
  // one notification for all that waits.
  void Hand(bool lineError, std::string_view bytes) {
    std::lock_guard lock(inMutex_);
    if (lineError) {
      // Errors with nothing between them drop the same partial frame: one is enough.
      if (in_.empty() || !in_.back().lineError) in_.push_back({true, {}});
    } else {
      if (in_.empty() || in_.back().lineError) in_.emplace_back();
      in_.back().bytes.append(bytes);
      inBytes_ += bytes.size();
    }
    NotifyLocked();
  }
  // Port's thread: whether there is room for more bytes; if not, the window thread wakes the
  // thread once it has taken some.
  bool Room() {
    std::lock_guard lock(inMutex_);
    if (inBytes_ < kMaxUndelivered) return true;
    heldBack_ = true;
    return false;
  }
  // Port's thread: a notification that could not be posted (the thread's queue was full) is
  // posted again.
  bool Owed() {
    std::lock_guard lock(inMutex_);
    if (owed_) NotifyLocked();
    return owed_;
  }
  // Under inMutex_: one notification is in the window's queue while anything waits for the
  // window thread.
  void NotifyLocked() {
    if (notified_ || in_.empty()) return;
    notified_ = PostMessageW(window_->hwnd(), kMsgSerial, notifyId_, 0) != 0;
    owed_ = !notified_;
  }

  // The port's thread: it waits for received characters (WaitCommEvent), reads what has
  // come, writes what waits, touches no control state and only hands what it read (or that
  // the line failed) to the window thread. Every read asks for what is already there, so none
  // of them waits for the line.
  void Run() {
    OVERLAPPED ev{}, rd{}, wr{};
    ev.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    rd.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wr.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buf[kReadChunk];
    std::string writing;
    DWORD mask = 0;
    bool waiting = false, writingNow = false, failed = false;
    auto fail = [&] {
      if (!failed) Hand(true, {});
      failed = true;
    };
    // Reads what the driver holds now; false when the line failed.
    auto drain = [&] {
      while (true) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(handle_, &errors, &stat)) return false;
        if (errors & (CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_RXOVER | CE_BREAK))
          Hand(true, {});  // a line error: the partial frame goes
        if (stat.cbInQue == 0 || !Room()) return true;
        DWORD want = std::min<DWORD>(stat.cbInQue, sizeof buf), n = 0;
        ResetEvent(rd.hEvent);
        if (!ReadFile(handle_, buf, want, &n, &rd) &&
            (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(handle_, &rd, &n, TRUE))) {
          // A read that other I/O of the port ended (Wine ends one when the port is written)
          // is read again at the next look.
          return GetLastError() == ERROR_OPERATION_ABORTED;
        }
        if (n == 0) return true;
        Hand(false, std::string_view(buf, n));
      }
    };
    try {
      if (!SetCommMask(handle_, EV_RXCHAR | EV_ERR | EV_BREAK) || !drain()) fail();
      while (true) {
        if (!waiting && !failed) {
          ResetEvent(ev.hEvent);
          mask = 0;
          if (WaitCommEvent(handle_, &mask, &ev)) {
            if (!drain()) fail();
            continue;
          }
          if (GetLastError() == ERROR_IO_PENDING) {
            waiting = true;
            // Characters that came after the last read but before the wait began may not
            // count for it (Wine's wait looks for characters beyond those present when it
            // begins): what is there now is read now.
            if (!drain()) fail();
          } else {
            fail();
          }
        }
        if (!writingNow && !failed) {
          {
            std::lock_guard lock(mutex_);
            writing.swap(out_);
            out_.clear();
          }
          if (!writing.empty()) {
            ResetEvent(wr.hEvent);
            DWORD n = 0;
            if (WriteFile(handle_, writing.data(), static_cast<DWORD>(writing.size()), &n, &wr)) {
              writing.erase(0, n);
              if (!writing.empty()) PrependUnwritten(writing);
              continue;
            }
            if (GetLastError() == ERROR_IO_PENDING)
              writingNow = true;
            else
              fail();
          }
        }
        HANDLE waits[4] = {stop_, wake_};
        DWORD count = 2;
        DWORD eventSlot = MAXDWORD, writeSlot = MAXDWORD;
        if (waiting) waits[eventSlot = count++] = ev.hEvent;
        if (writingNow) waits[writeSlot = count++] = wr.hEvent;
        const bool owed = Owed();
        DWORD r =
            WaitForMultipleObjects(count, waits, FALSE, waiting || owed ? kSerialLookMs : INFINITE);
        if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
        if (r == WAIT_TIMEOUT) {
          if (!drain()) fail();
          continue;
        }
        if (r == WAIT_OBJECT_0 + 1) {
          // Woken: bytes to write, or room again for what the line holds.
          if (!failed && !drain()) fail();
          continue;
        }
        DWORD done = r - WAIT_OBJECT_0;
        if (done == eventSlot) {
          waiting = false;
          DWORD ignored = 0;
          // The outcome is taken waiting: Wine may signal the event a moment before the
          // outcome is there. A wait that ended without an event (Wine ends one when the
          // port is written) is simply started again; the line's state is what
          // ClearCommError says.
          if (!GetOverlappedResult(handle_, &ev, &ignored, TRUE) &&
              GetLastError() != ERROR_OPERATION_ABORTED)
            fail();
          else if (!drain())
            fail();
        } else if (done == writeSlot) {
          writingNow = false;
          DWORD n = 0;
          BOOL written = GetOverlappedResult(handle_, &wr, &n, TRUE);
          if (written || GetLastError() == ERROR_OPERATION_ABORTED) {
            // An aborted write (other I/O of the port ended it) goes out again from where it
            // stopped.
            writing.erase(0, std::min<std::size_t>(n, writing.size()));
            if (!writing.empty()) PrependUnwritten(writing);
          } else {
            fail();  // what waited is lost
          }
          writing.clear();
        }
      }
    } catch (...) {
      try {
        fail();  // out of memory: the line is given up
      } catch (...) {
      }
    }
    if (waiting || writingNow) {
      SetCommMask(handle_, 0);  // ends a WaitCommEvent
      CancelIo(handle_);
      DWORD n = 0;
      if (waiting) GetOverlappedResult(handle_, &ev, &n, TRUE);
      if (writingNow) GetOverlappedResult(handle_, &wr, &n, TRUE);
    }
    CloseHandle(ev.hEvent);
    CloseHandle(rd.hEvent);
    CloseHandle(wr.hEvent);
  }
  // Bytes that a write left: ahead of whatever was queued since.
  void PrependUnwritten(std::string& rest) {
    std::lock_guard lock(mutex_);
    out_.insert(0, rest);
    rest.clear();
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ThreadWindow> window_;
  HANDLE handle_;
  HANDLE stop_ = nullptr;
  HANDLE wake_ = nullptr;
  unsigned id_ = 0;
  unsigned notifyId_ = 0;  // id_ as the port's thread posts it
  std::thread io_;
  std::mutex mutex_;
  std::string out_;

  // What the port's thread has read for the window thread, in arrival order: runs of bytes and
  // the line errors between them (at most kMaxUndelivered bytes).
  struct Received {
    bool lineError = false;
    std::string bytes;
  };
  std::mutex inMutex_;
  std::deque<Received> in_;
  std::size_t inBytes_ = 0;
  bool notified_ = false;  // a notification is in the window's queue
  bool owed_ = false;      // one should be, but the post failed
  bool heldBack_ = false;  // the port's thread reads no more until there is room
};

class Win32Serial final : public SerialPort {
 public:
  Win32Serial(std::shared_ptr<Shared> shared, std::shared_ptr<ThreadWindow> window)
      : shared_(std::move(shared)), window_(std::move(window)) {}
  ~Win32Serial() override { Close(); }

  void Open(const std::string& device, const SerialSettings& settings) override {
    Close();
    HANDLE h = CreateFileW(Widen(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
        throw std::runtime_error("serial port in use: " + device);
      ThrowError(static_cast<int>(e), device);
    }
    try {
      if (GetFileType(h) != FILE_TYPE_CHAR)
        throw std::invalid_argument("not a serial port: " + device);
      ConfigureLine(h, settings);
    } catch (...) {
      CloseHandle(h);
      throw;
    }
    std::shared_ptr<SerialLine> line;
    try {
      line = std::make_shared<SerialLine>(shared_, window_, h);
    } catch (...) {
      CloseHandle(h);
      throw;
    }
    line->Start();
    line_ = std::move(line);
  }
  bool IsOpen() const override { return line_ != nullptr; }
  void Close() override {
    if (auto line = std::move(line_)) line->Close();
  }
  void Write(std::string_view bytes) override {
    if (!line_) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor));
    line_->Write(bytes);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ThreadWindow> window_;
  std::shared_ptr<SerialLine> line_;
};

// ---------------------------------------------------------------------------------- socket

// An address literal (IPv4 or IPv6) as a socket address; false for anything else.
bool AddressLiteral(const std::string& host, std::uint16_t port, sockaddr_storage& out,
                    int& length) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return false;
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  length = static_cast<int>(res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// "address:port" of a datagram's sender.
std::string SenderText(const sockaddr_storage& from, int length) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&from), length, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + port;
}

// The wildcard address of the family on a port.
sockaddr_storage AnyAddress(int family, std::uint16_t port, int& length) {
  sockaddr_storage a{};
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof v4;
  }
  return a;
}

// A lookup of a host name on a thread of its own; the result is posted to the window. The
// thread holds nothing of the socket's: a socket that closes meanwhile simply drops it.
void StartLookup(HWND hwnd, unsigned id, std::shared_ptr<LookupResult> r, const std::string& host,
                 std::uint16_t port, int socketType) {
  std::thread([hwnd, id, r = std::move(r), host, port, socketType] {
    try {
      WSADATA data;
      if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;  // Winsock stays while it looks up
      struct Cleanup {
        ~Cleanup() { WSACleanup(); }
      } cleanup;
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = socketType;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      int e = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
      if (e != 0 || !res) {
        r->error = e != 0 ? e : WSAHOST_NOT_FOUND;
      } else {
        const addrinfo* pick = res;  // IPv4 first, as terminals have
        for (const addrinfo* p = res; p; p = p->ai_next)
          if (p->ai_family == AF_INET) {
            pick = p;
            break;
          }
        std::memcpy(&r->address, pick->ai_addr, pick->ai_addrlen);
        r->length = static_cast<int>(pick->ai_addrlen);
        freeaddrinfo(res);
      }
      r->ended.store(true, std::memory_order_release);
      PostMessageW(hwnd, kMsgLookup, id, 0);
    } catch (...) {
      // Out of memory: no result, and the connect wait ends by its time-out.
    }
  }).detach();
}

}  // namespace

bool SetTcpKeepAlive(std::uintptr_t socket, const TcpKeepAlive& k) {
  const auto s = static_cast<SOCKET>(socket);
  if (!k.enabled) return true;
  BOOL one = TRUE;
  const bool on =
      setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one) == 0;
  tcp_keepalive ka{1, static_cast<ULONG>(k.idleSeconds) * 1000,
                   static_cast<ULONG>(k.intervalSeconds) * 1000};
  DWORD returned = 0;
  const bool timed =
      WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr) == 0;
  return on && timed;
}

namespace {

// One socket: TCP or UDP, its notifications through WSAAsyncSelect as messages of its own.
class SocketLink final : public Handler {
 public:
  enum class Kind { Tcp, Udp };

  SocketLink(std::shared_ptr<Shared> shared, std::shared_ptr<ThreadWindow> window, Kind kind,
             bool anySender)
      : shared_(std::move(shared)),
        window_(std::move(window)),
        kind_(kind),
        anySender_(anySender) {}
  ~SocketLink() override { Close(); }

  void Register() { id_ = window_->Register(this); }

  // Ends the socket and any lookup; no message of this link runs afterwards.
  void Close() {
    if (id_ != 0) {
      if (rearming_) KillTimer(window_->hwnd(), id_);
      window_->Unregister(id_);
      id_ = 0;
    }
    rearming_ = false;
    lookup_.reset();
    if (s_ != INVALID_SOCKET) {
      WSAAsyncSelect(s_, window_->hwnd(), 0, 0);
      if (kind_ == Kind::Tcp) shutdown(s_, SD_BOTH);
      closesocket(s_);
      s_ = INVALID_SOCKET;
    }
    pending_.clear();
    connected_ = false;
    closed_ = true;
  }

  // TCP: the probes set once connected.
  void SetKeepAliveSettings(const TcpKeepAlive& k) { keepAlive_ = k; }

  void LookUp(const std::string& host, std::uint16_t port, std::uint16_t localPort) {
    lookup_ = std::make_shared<LookupResult>();
    localPort_ = localPort;
    StartLookup(window_->hwnd(), id_, lookup_, host, port,
                kind_ == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM);
  }

  // TCP: starts the connection; the outcome comes as FD_CONNECT. Throws when the socket
  // cannot even be made or bound.
  void StartConnect(const sockaddr_storage& remote, int length, std::uint16_t localPort) {
    Open(remote.ss_family, SOCK_STREAM, IPPROTO_TCP, localPort, true);
    if (connect(s_, reinterpret_cast<const sockaddr*>(&remote), length) == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) {
        // Reported like any failed connect: an error notification during the wait.
        PostMessageW(window_->hwnd(), kMsgSocketFirst + id_, s_, WSAMAKESELECTREPLY(FD_CONNECT, e));
      }
    }
  }

  // UDP: binds the local port; datagrams then go to remote. Throws on failure.
  void StartUdp(const sockaddr_storage& remote, int length, std::uint16_t localPort) {
    Open(remote.ss_family, SOCK_DGRAM, IPPROTO_UDP, localPort, false);
    // An ICMP "port unreachable" after a send must not end the socket's receiving.
    BOOL off = FALSE;
    DWORD ignored = 0;
    WSAIoctl(s_, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
    remote_ = remote;
    remoteLength_ = length;
    connected_ = true;
  }

  void Send(std::string_view bytes) {
    if (kind_ == Kind::Udp) {
      if (s_ == INVALID_SOCKET || !connected_)
        throw std::system_error(std::make_error_code(std::errc::not_connected));
      int n = sendto(s_, bytes.data(), static_cast<int>(bytes.size()), 0,
                     reinterpret_cast<const sockaddr*>(&remote_), remoteLength_);
      // A full send buffer drops the datagram, as the network itself may; the command's
      // retry sends it again.
      if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)
        ThrowError(WSAGetLastError(), "sendto");
      return;
    }
    if (s_ == INVALID_SOCKET || !connected_)
      throw std::system_error(std::make_error_code(std::errc::not_connected));
    // Checked before anything goes out, so that a refused send leaves no part of it behind.
    if (pending_.size() + bytes.size() > kMaxPendingWrite)
      throw std::system_error(std::make_error_code(std::errc::no_buffer_space));
    if (!pending_.empty()) {
      pending_.append(bytes);  // behind the bytes already waiting, in order; FD_WRITE sends
      return;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      int n = send(s_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
      if (n == SOCKET_ERROR) {
        int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) break;
        ThrowError(e, "send");
      }
      done += static_cast<std::size_t>(n);
    }
    pending_.append(bytes.substr(done));
  }

  void OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_TIMER) {
      KillTimer(window_->hwnd(), wParam);
      rearming_ = false;
      if (s_ != INVALID_SOCKET) Select();
      return;
    }
    if (msg == kMsgLookup) {
      OnLookup();
      return;
    }
    if (msg != kMsgSocketFirst + id_ || static_cast<SOCKET>(wParam) != s_ || closed_ || ended_)
      return;
    const int event = WSAGETSELECTEVENT(lParam);
    const int error = WSAGETSELECTERROR(lParam);
    switch (event) {
      case FD_CONNECT:
        OnConnect(error);
        break;
      case FD_READ:
        if (kind_ == Kind::Udp)
          ReadDatagram();
        else
          ReadStream(false);
        break;
      case FD_WRITE:
        Flush();
        break;
      case FD_CLOSE:
        OnPeerClose(error);
        break;
      default:
        break;
    }
  }

 private:
  void Open(int family, int type, int protocol, std::uint16_t localPort, bool reuse) {
    s_ = socket(family, type, protocol);
    if (s_ == INVALID_SOCKET) ThrowError(WSAGetLastError(), "socket");
    SetHandleInformation(reinterpret_cast<HANDLE>(s_), HANDLE_FLAG_INHERIT, 0);
    closed_ = false;
    try {
      if (localPort != 0 || type == SOCK_DGRAM) {
        if (reuse && localPort != 0) {
          BOOL one = TRUE;
          setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        }
        int length = 0;
        sockaddr_storage local = AnyAddress(family, localPort, length);
        if (bind(s_, reinterpret_cast<const sockaddr*>(&local), length) == SOCKET_ERROR)
          ThrowError(WSAGetLastError(), "bind");
      }
      Select();  // also makes the socket non-blocking
    } catch (...) {
      closesocket(s_);
      s_ = INVALID_SOCKET;
      closed_ = true;
      throw;
    }
  }
  void Select() {
    long events = kind_ == Kind::Tcp ? FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE : FD_READ;
    if (WSAAsyncSelect(s_, window_->hwnd(), kMsgSocketFirst + id_, events) == SOCKET_ERROR)
      ThrowError(WSAGetLastError(), "WSAAsyncSelect");
  }

  // Runs a notification of the listener; false when this link was closed (or the platform
  // destroyed) meanwhile, so that the caller stops.
  template <class F>
  bool Notify(F&& f) {
    Listener* l = shared_->listener;
    if (!l || closed_) return false;
    const unsigned id = id_;
    f(*l);
    return id_ == id && !closed_ && shared_->listener != nullptr;
  }

  void OnLookup() {
    // The message of a lookup of before finds the one under way not ended, or none.
    if (!lookup_ || !lookup_->ended.load(std::memory_order_acquire)) return;
    const std::shared_ptr<LookupResult> done = std::move(lookup_);
    const LookupResult& r = *done;
    if (r.error != 0) {
      Notify([&](Listener& l) { l.OnSocketError(r.error, ErrorText(r.error)); });
      return;
    }
    try {
      if (kind_ == Kind::Tcp) {
        StartConnect(r.address, r.length, localPort_);
      } else {
        StartUdp(r.address, r.length, localPort_);
        Notify([](Listener& l) { l.OnSocketConnect(); });  // looked up and bound
      }
    } catch (const std::system_error& e) {
      Notify([&](Listener& l) { l.OnSocketError(e.code().value(), ErrorText(e.code().value())); });
    }
  }

  void OnConnect(int error) {
    if (error != 0) {
      Fail(error);
      return;
    }
    connected_ = true;
    BOOL one = TRUE;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // A terminal that vanishes without closing the connection is noticed by the probes;
    // errors are ignored (a socket without them still works).
    SetTcpKeepAlive(s_, keepAlive_);
    Notify([](Listener& l) { l.OnSocketConnect(); });
  }

  // One read of what has arrived (Winsock posts FD_READ again while more is waiting); at
  // the peer's close, every byte still waiting. False when the link ended meanwhile.
  bool ReadStream(bool all) {
    do {
      char buf[kReadChunk];  // each nested delivery has its own
      int n = recv(s_, buf, sizeof buf, 0);
      if (n == 0) return true;  // the end of the stream: FD_CLOSE follows
      if (n == SOCKET_ERROR) {
        int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) return true;
        Fail(e);
        return false;
      }
      if (!Notify([&](Listener& l) {
            l.OnSocketData(std::string_view(buf, static_cast<std::size_t>(n)));
          }))
        return false;
    } while (all);
    return true;
  }

  void ReadDatagram() {
    if (udpBuffer_.empty()) udpBuffer_.resize(kMaxDatagram);
    std::vector<char> buf = std::move(udpBuffer_);  // a nested delivery takes a new one
    sockaddr_storage from{};
    int fromLength = sizeof from;
    int n = recvfrom(s_, buf.data(), static_cast<int>(buf.size()), 0,
                     reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      udpBuffer_ = std::move(buf);
      if (e == WSAEWOULDBLOCK) return;
      // Reported once; the socket listens again after a pause, and reports again only after a
      // datagram has come, so that an error that repeats is no stream of notifications.
      WSAAsyncSelect(s_, window_->hwnd(), 0, 0);
      rearming_ = SetTimer(window_->hwnd(), id_, kUdpRearmMs, nullptr) != 0;
      if (!rearming_) Select();
      if (!errorReported_) {
        errorReported_ = true;
        Notify([&](Listener& l) { l.OnSocketError(e, ErrorText(e)); });
      }
      return;
    }
    if (!anySender_ && !SameHost(from, remote_)) {
      // Only the terminal's address is heard; the frame trace learns of the others.
      std::string_view datagram(buf.data(), static_cast<std::size_t>(n));
      const std::string sender = SenderText(from, fromLength);
      bool alive = Notify([&](Listener& l) { l.OnDatagramDropped(datagram, sender); });
      if (alive) udpBuffer_ = std::move(buf);
      return;
    }
    errorReported_ = false;
    std::string_view datagram(buf.data(), static_cast<std::size_t>(n));
    bool alive = Notify([&](Listener& l) { l.OnSocketData(datagram); });
    if (alive) udpBuffer_ = std::move(buf);
  }

  void Flush() {
    while (!pending_.empty() && s_ != INVALID_SOCKET) {
      int n = send(s_, pending_.data(), static_cast<int>(pending_.size()), 0);
      if (n == SOCKET_ERROR) {
        int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) pending_.clear();  // the link failed; the reader reports it
        return;
      }
      pending_.erase(0, static_cast<std::size_t>(n));
    }
  }

  void OnPeerClose(int error) {
    if (error != 0) {
      Fail(error);
      return;
    }
    if (!ReadStream(true)) return;  // the bytes that came before the end
    End();
    Notify([](Listener& l) { l.OnSocketClose(); });
  }

  void Fail(int error) {
    End();
    Notify([&](Listener& l) { l.OnSocketError(error, ErrorText(error)); });
  }
  // The connection ended (the peer closed it, or it failed): nothing more of it is reported.
  void End() {
    pending_.clear();
    connected_ = false;
    ended_ = true;
    WSAAsyncSelect(s_, window_->hwnd(), 0, 0);
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ThreadWindow> window_;
  Kind kind_;
  bool anySender_;
  unsigned id_ = 0;
  SOCKET s_ = INVALID_SOCKET;
  bool connected_ = false;
  bool closed_ = true;
  bool ended_ = false;
  bool rearming_ = false;
  bool errorReported_ = false;
  std::shared_ptr<LookupResult> lookup_;  // the lookup under way
  std::uint16_t localPort_ = 0;
  TcpKeepAlive keepAlive_;
  sockaddr_storage remote_{};
  int remoteLength_ = 0;
  std::string pending_;
  std::vector<char> udpBuffer_;
};

class Win32Socket final : public Socket {
 public:
  Win32Socket(std::shared_ptr<Shared> shared, std::shared_ptr<ThreadWindow> window)
      : shared_(std::move(shared)), window_(std::move(window)) {}
  ~Win32Socket() override { Close(); }

  void Close() override {
    if (auto link = std::move(link_)) link->Close();
  }

  void Connect(const std::string& host, std::uint16_t remotePort, std::uint16_t localPort,
               const TcpKeepAlive& keepAlive) override {
    Close();
    auto link = NewLink(SocketLink::Kind::Tcp, false);
    link->SetKeepAliveSettings(keepAlive);
    sockaddr_storage remote{};
    int length = 0;
    if (AddressLiteral(host, remotePort, remote, length))
      link->StartConnect(remote, length, localPort);
    else
      link->LookUp(host, remotePort, localPort);  // never blocks the thread
    link_ = std::move(link);
  }

  // True when the socket is bound at once (an address literal); false when a lookup of the
  // host name has started, whose outcome comes as OnSocketConnect (looked up and bound) or
  // OnSocketError. Datagrams are taken from the remote host's address only (any source
  // port), unless anySender. Throws for a failure known at once.
  bool Bind(const std::string& host, std::uint16_t remotePort, std::uint16_t localPort,
            bool anySender) override {
    Close();
    auto link = NewLink(SocketLink::Kind::Udp, anySender);
    sockaddr_storage remote{};
    int length = 0;
    bool now = AddressLiteral(host, remotePort, remote, length);
    if (now)
      link->StartUdp(remote, length, localPort);
    else
      link->LookUp(host, remotePort, localPort);
    link_ = std::move(link);
    return now;
  }

  void Send(std::string_view bytes) override {
    if (!link_) throw std::system_error(std::make_error_code(std::errc::not_connected));
    link_->Send(bytes);
  }

 private:
  std::shared_ptr<SocketLink> NewLink(SocketLink::Kind kind, bool anySender) {
    auto link = std::make_shared<SocketLink>(shared_, window_, kind, anySender);
    link->Register();
    return link;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ThreadWindow> window_;
  std::shared_ptr<SocketLink> link_;
};

// ----------------------------------------------------------------------------------- timer

class Win32Timer final : public Timer, private TickClient {
 public:
  Win32Timer(std::shared_ptr<Shared> shared, std::shared_ptr<ThreadWindow> window)
      : shared_(std::move(shared)), window_(std::move(window)) {}
  ~Win32Timer() override { Stop(); }

  void Start() override {
    if (enabled_) return;
    enabled_ = true;
    window_->AddTicker(this);
  }
  void Stop() override {
    if (!enabled_) return;
    enabled_ = false;
    window_->RemoveTicker(this);
  }
  bool Enabled() const override { return enabled_; }

 private:
  void Tick() override {
    if (Listener* l = shared_->listener) l->OnTick();
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ThreadWindow> window_;
  bool enabled_ = false;
};

// ------------------------------------------------------------------------------------ pump

// Whether a RunOnce of this thread is dispatching at the moment.
thread_local bool tPolling = false;

class Win32Pump final : public MessagePump {
 public:
  void RunOnce() override {
    // A send inside a message that a RunOnce of this thread is dispatching does not dispatch
    // again: the outer turn goes on with whatever is pending, and a terminal that answers at
    // once cannot drive the stack ever deeper.
    if (tPolling) return;
    tPolling = true;
    struct Leave {
      ~Leave() { tPolling = false; }
    } leave;
    MSG m;
    for (int i = 0; i < kMessagesPerTurn && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(m.wParam));  // for the host's own loop
        return;
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  bool WaitOne() override {
    MSG m;
    BOOL r = GetMessageW(&m, nullptr, 0, 0);
    if (r == 0) {
      PostQuitMessage(static_cast<int>(m.wParam));
      return false;
    }
    if (r < 0) return false;
    TranslateMessage(&m);
    DispatchMessageW(&m);
    return true;
  }
  void Post(std::function<void()> f) override { ThreadWindow::ForThisThread()->Post(std::move(f)); }
};

class Win32Platform final : public Platform {
 public:
  Win32Platform()
      : window_(ThreadWindow::ForThisThread()),
        shared_(std::make_shared<Shared>()),
        serial_(shared_, window_),
        socket_(shared_, window_),
        timer_(shared_, window_) {}
  ~Win32Platform() override { shared_->listener = nullptr; }

  void SetListener(Listener* listener) override { shared_->listener = listener; }
  SerialPort& Serial() override { return serial_; }
  Socket& Sock() override { return socket_; }
  Timer& Tmr() override { return timer_; }
  MessagePump& Pump() override { return pump_; }

 private:
  std::shared_ptr<ThreadWindow> window_;
  std::shared_ptr<Shared> shared_;
  Win32Serial serial_;
  Win32Socket socket_;
  Win32Timer timer_;
  Win32Pump pump_;
};

}  // namespace

std::unique_ptr<Platform> MakeWin32Platform() {
  return std::make_unique<Win32Platform>();
}

std::function<void(std::function<void()>)> ThreadLoopPoster() {
  auto window = ThreadWindow::ForThisThread();
  const DWORD thread = GetCurrentThreadId();
  return [window, thread](std::function<void()> f) {
    if (GetCurrentThreadId() == thread)
      window->Post(std::move(f));
    else
      window->PostAcross(std::move(f));
  };
}

}  // namespace trax::platform
