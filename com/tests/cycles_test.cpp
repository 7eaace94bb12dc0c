// The registered component's whole life, many times over in one process, as a host lives it:
// it creates the control, advises a sink on its connection point, calls it through IDispatch,
// unadvises and releases it; ten thousand times without a terminal, a thousand times with a
// TCP link to a peer on 127.0.0.1 that answers, reports a key and drops the connection. What
// the process holds (private memory, handles, threads, windows, GDI and USER objects) is the
// same at the end as after the first few hundred lives.
// com/tests/run.sh registers the component before it runs this.
#include <gtest/gtest.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first
#include <windows.h>
// windows.h first
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "com/ids.h"
#include "com/module.h"
#include "control/events.h"
#include "link/frame.h"
#include "tools/traxsim/terminal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const GUID kClsid = trax::com::ToGuid(trax::com::kClassId);
const GUID kEventIid = trax::com::ToGuid(trax::com::kEventInterfaceId);

// ------------------------------------------------------------------- what the process holds

// The system's handle list, which MinGW-w64's headers do not declare: ntdll's
// NtQuerySystemInformation with SystemExtendedHandleInformation (64) gives one entry per open
// handle of every process, each with the full process id; SystemHandleInformation (16), the
// older list, records only its low 16 bits.
constexpr ULONG kSystemHandleInformation = 16;
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntryEx {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX
  PVOID object;
  ULONG_PTR uniqueProcessId;
  ULONG_PTR handleValue;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG handleAttributes;
  ULONG reserved;
};
struct HandleListEx {  // SYSTEM_HANDLE_INFORMATION_EX
  ULONG_PTR numberOfHandles;
  ULONG_PTR reserved;
  HandleEntryEx handles[1];
};
struct HandleEntry {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO
  USHORT uniqueProcessId;
  USHORT creatorBackTraceIndex;
  UCHAR objectTypeIndex;
  UCHAR handleAttributes;
  USHORT handleValue;
  PVOID object;
  ULONG grantedAccess;
};
struct HandleList {  // SYSTEM_HANDLE_INFORMATION
  ULONG numberOfHandles;
  HandleEntry handles[1];
};
static_assert(sizeof(HandleEntryEx) == (sizeof(void*) == 8 ? 40 : 28));
static_assert(offsetof(HandleListEx, handles) == 2 * sizeof(void*));
static_assert(sizeof(HandleEntry) == (sizeof(void*) == 8 ? 24 : 16));
static_assert(offsetof(HandleList, handles) == sizeof(void*));

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// The list of the given class, grown until it fits; null when the system has no such list.
const std::uint64_t* QueryHandleList(ULONG infoClass, LONG& status) {
  static const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) {
    status = -1;
    return nullptr;
  }
  // 8-byte aligned storage, kept from one count to the next: a measure of its own that grew
  // the heap would be counted as the cycles' memory.
  static std::vector<std::uint64_t> buffer;
  if (buffer.empty()) buffer.resize(1 << 15);
  for (;;) {
    ULONG bytes = static_cast<ULONG>(buffer.size() * sizeof buffer[0]);
    ULONG needed = 0;
    status = query(infoClass, buffer.data(), bytes, &needed);
    if (status != kStatusInfoLengthMismatch) break;
    // Handles opened meanwhile: room for more than it asked for.
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed / sizeof buffer[0] + 1024));
  }
  return status >= 0 ? buffer.data() : nullptr;
}

// The handles this process has open, counted in the system's list; -1 when there is none.
long OwnHandles() {
  const DWORD pid = GetCurrentProcessId();
  LONG status = 0;
  const std::uint64_t* buffer = QueryHandleList(kSystemExtendedHandleInformation, status);
  long n = 0;
  if (buffer) {
    const auto* list = reinterpret_cast<const HandleListEx*>(buffer);
    for (ULONG_PTR i = 0; i < list->numberOfHandles; ++i)
      if (list->handles[i].uniqueProcessId == pid) ++n;
    return n;
  }
  buffer = QueryHandleList(kSystemHandleInformation, status);
  if (!buffer) return -1;
  const auto* list = reinterpret_cast<const HandleList*>(buffer);
  for (ULONG i = 0; i < list->numberOfHandles; ++i)
    if (list->handles[i].uniqueProcessId == static_cast<USHORT>(pid)) ++n;
  return n;
}

// The threads of this process.
long OwnThreads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  long n = 0;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

BOOL CALLBACK CountOwnWindow(HWND w, LPARAM count) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == GetCurrentProcessId()) ++*reinterpret_cast<long*>(count);
  return TRUE;
}

// The windows of this process: the message-only ones (the control's loop window is one) and
// the top-level ones.
long OwnWindows() {
  long n = 0;
  for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); w;
       w = FindWindowExW(HWND_MESSAGE, w, nullptr, nullptr))
    CountOwnWindow(w, reinterpret_cast<LPARAM>(&n));
  EnumWindows(&CountOwnWindow, reinterpret_cast<LPARAM>(&n));
  return n;
}

struct Holdings {
  long long pagefile = 0;  // bytes of private memory committed
  long handles = 0;
  long threads = 0;
  long windows = 0;
  long gdi = 0, user = 0;  // GDI and USER objects (Wine 8 counts none: always 0 there)
};

// The counts first, the memory last: what counting took is back on the heap by then.
Holdings Measure() {
  Holdings h;
  h.handles = OwnHandles();
  h.threads = OwnThreads();
  h.windows = OwnWindows();
  h.gdi = static_cast<long>(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS));
  h.user = static_cast<long>(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS));
  PROCESS_MEMORY_COUNTERS m{};
  m.cb = sizeof m;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m))
    h.pagefile = static_cast<long long>(m.PagefileUsage);
  return h;
}

void Print(const char* when, const Holdings& h) {
  std::printf("%-24s pagefile %lld KiB, handles %ld, threads %ld, windows %ld, GDI %ld, USER %ld\n",
              when, h.pagefile / 1024, h.handles, h.threads, h.windows, h.gdi, h.user);
  std::fflush(stdout);
}

// ------------------------------------------------------------------------------ the host

// Counts the events it is given, by DISPID; its references are the test's.
class CountingSink final : public IDispatch {
 public:
  std::map<DISPID, long> count;  // how many of each event
  long wrongKeys = 0;            // OnKey events whose Key was not "5" by reference
  ULONG refs = 1;

  static DISPID DispidOf(const char* name) {
    const trax::EventInfo* e = trax::FindEvent(std::string_view(name));
    return e ? e->dispid : DISPID_UNKNOWN;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kEventIid) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    ++count[id];
    if (id == kOnKey &&
        !(p->cArgs == 1 && V_VT(&p->rgvarg[0]) == (VT_BYREF | VT_BSTR) &&
          *V_BSTRREF(&p->rgvarg[0]) && std::wstring(*V_BSTRREF(&p->rgvarg[0])) == L"5"))
      ++wrongKeys;
    return S_OK;
  }

 private:
  const DISPID kOnKey = DispidOf("OnKey");
};

DISPID IdOf(IDispatch* d, const wchar_t* name) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  return id;
}

// Calls a method with the arguments in the order of the interface; the result is in result.
HRESULT Invoke(IDispatch* d, const wchar_t* method, std::vector<VARIANT> args, VARIANT& result) {
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr,
               static_cast<UINT>(reversed.size()), 0};
  VariantClear(&result);
  return d->Invoke(IdOf(d, method), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, &result,
                   nullptr, nullptr);
}

// A method that answers a result byte: the byte, -1 when the call failed.
int CallForByte(IDispatch* d, const wchar_t* method, std::vector<VARIANT> args = {}) {
  VARIANT r;
  VariantInit(&r);
  HRESULT hr = Invoke(d, method, std::move(args), r);
  int byte = SUCCEEDED(hr) && V_VT(&r) == VT_UI1 ? V_UI1(&r) : -1;
  VariantClear(&r);
  return byte;
}

// Runs the thread's messages until done() or the time is up, as a host's loop does.
template <typename Done>
bool PumpUntil(Done done, std::chrono::milliseconds limit = 3000ms) {
  auto end = Clock::now() + limit;
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    MsgWaitForMultipleObjects(
        0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 50)), QS_ALLINPUT);
  }
}

// The listening socket of the peer on 127.0.0.1, on a port that the control's 16-bit signed
// port parameter holds (below 32768).
SOCKET ListenOnLoopback(unsigned short& port) {
  for (unsigned short p = static_cast<unsigned short>(21000 + GetCurrentProcessId() % 9000 / 7 * 7),
                      tries = 0;
       tries < 200; ++tries, p = static_cast<unsigned short>(p >= 31990 ? 21000 : p + 7)) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 4) == 0) {
      port = p;
      return s;
    }
    closesocket(s);
  }
  return INVALID_SOCKET;
}

// The connection waiting on the listener (the control's connect has completed), if one comes
// within a second.
SOCKET Accept(SOCKET listener) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener, &ready);
  timeval second{1, 0};
  if (select(0, &ready, nullptr, nullptr, &second) != 1) return INVALID_SOCKET;
  return accept(listener, nullptr, nullptr);
}

// The failures of the cycles, by what failed (the first few of them).
struct Failures {
  std::vector<std::string> seen;
  long count = 0;
  void Add(long cycle, const char* what) {
    if (++count <= 5) seen.push_back("cycle " + std::to_string(cycle) + ": " + what);
  }
};

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
  }
  void TearDown() override {
    WSACleanup();
    CoUninitialize();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// ------------------------------------------------------------------------------ the cycles

class Cycles : public ::testing::Test {
 protected:
  CountingSink sink;
  Failures failures;

  // A control with the sink advised on its connection point, and the call that needs no
  // terminal.
  struct Life {
    IDispatch* d = nullptr;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
  };
  bool Begin(long n, Life& life) {
    if (FAILED(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(&life.d)))) {
      failures.Add(n, "CoCreateInstance");
      return false;
    }
    if (FAILED(life.d->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(&life.container))) ||
        FAILED(life.container->FindConnectionPoint(kEventIid, &life.point)) ||
        FAILED(life.point->Advise(&sink, &life.cookie)))
      failures.Add(n, "Advise");
    VARIANT version;
    VariantInit(&version);
    if (FAILED(Invoke(life.d, L"GetVersion", {}, version)) || V_VT(&version) != VT_BSTR ||
        std::wstring(V_BSTR(&version)) != L"VER 3.85f")
      failures.Add(n, "GetVersion");
    VariantClear(&version);
    return true;
  }
  // Unadvises the sink and releases the control, then runs what it left to the loop, as a
  // host's loop does between two of its events.
  void End(long n, Life& life) {
    if (life.point) {
      if (FAILED(life.point->Unadvise(life.cookie))) failures.Add(n, "Unadvise");
      life.point->Release();
    }
    if (life.container) life.container->Release();
    life.d->Release();
    PumpUntil([] { return true; });
  }

  // Lives warmUp times (the system's own caches and pools fill), measures, lives until there
  // were cycles in all, measures again: what the process holds must be the same.
  template <typename OneLife>
  void Run(long warmUp, long cycles, OneLife life) {
    auto start = Clock::now();
    for (long n = 0; n < warmUp; ++n) life(n);
    Holdings warm = Measure();
    Print("after the warm-up:", warm);
    for (long n = warmUp; n < cycles; ++n) life(n);
    Holdings end = Measure();
    Print("at the end:", end);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("%ld cycles in %lld ms\n", cycles, static_cast<long long>(ms));

    for (const std::string& f : failures.seen) ADD_FAILURE() << f;
    EXPECT_EQ(failures.count, 0);
    EXPECT_EQ(sink.refs, 1u);  // every reference the controls took on the sink was given back
    // Every count must be measurable here: -1 (no list) fails.
    ASSERT_GT(warm.pagefile, 0);
    ASSERT_GE(warm.handles, 0);
    ASSERT_GE(warm.threads, 0);
    // The tolerances. A handle, thread or window that one life in a thousand kept would exceed
    // them; what they allow is what the system may do on its own meanwhile (a worker thread of
    // its pool starts, with its handles). Memory: one step of the heap's own growth (64 KiB;
    // Wine's moves by 4 to 16 KiB here); 8 bytes a life over 9,500 lives exceed it, as does
    // 80 bytes a life over the 900 lives of a link.
    EXPECT_LE(end.pagefile - warm.pagefile, 64 * 1024) << "bytes of private memory more";
    EXPECT_LE(end.handles - warm.handles, 4) << "handles more";
    EXPECT_LE(end.threads - warm.threads, 1) << "threads more";
    EXPECT_EQ(end.windows, warm.windows) << "windows more";
    EXPECT_LE(end.gdi - warm.gdi, 1) << "GDI objects more";
    EXPECT_LE(end.user - warm.user, 1) << "USER objects more";
  }
};

// Create, advise, calls through IDispatch, unadvise, release: the control's loop window and
// its timer, the connection point, the VARIANTs and the error information of a refused call.
TEST_F(Cycles, TenThousandLivesWithoutATerminal) {
  Run(500, 10000, [&](long n) {
    Life life;
    if (!Begin(n, life)) return;
    // Without a link every command is refused (1), with the detail as error information.
    if (CallForByte(life.d, L"TestNodeLink") != 1) failures.Add(n, "TestNodeLink");
    End(n, life);
  });
}

// The same lives with a TCP link each: the peer on 127.0.0.1 takes the connection, answers
// the hot reset of SetUp and a link test, reports a key, and drops the connection (a reset,
// which leaves no connection waiting out its close on either side) while a second link test
// waits for its answer; the control is released with it pending. Each life waits on the peer
// five times, so there are fewer of them.
TEST_F(Cycles, AThousandLivesOverATcpLink) {
  unsigned short port = 0;
  SOCKET listener = ListenOnLoopback(port);
  ASSERT_NE(listener, INVALID_SOCKET) << "no free port on 127.0.0.1";
  // What the terminal (traxsim's, Model 10) sends: its answers to the hot reset and to the
  // link test, and the key report "5", as bytes on the wire.
  traxsim::Terminal terminal(10, 100);
  auto wire = [](const std::vector<traxsim::Frame>& frames) {
    std::string out;
    for (const traxsim::Frame& f : frames) {
      traxsim::Bytes all = f.args;
      all.insert(all.end(), f.ext.begin(), f.ext.end());
      out += trax::link::BuildFrame(f.opc, static_cast<trax::Integer>(f.args.size()), all,
                                    static_cast<trax::Integer>(f.ext.size()), false);
    }
    return out;
  };
  std::vector<std::string> notes;
  const std::string hotReset = wire(terminal.Handle(traxsim::Frame{0x01, {}, {}}, notes));
  const std::string linkTest = wire(terminal.Handle(traxsim::Frame{0x00, {}, {}}, notes));
  std::string why;
  std::optional<traxsim::Frame> key = terminal.Report({"key", "5"}, why);
  ASSERT_TRUE(key) << why;
  const std::string keyReport = wire({*key});
  ASSERT_FALSE(hotReset.empty());
  ASSERT_FALSE(linkTest.empty());

  Run(100, 1000, [&](long n) {
    Life life;
    if (!Begin(n, life)) return;
    IDispatch* d = life.d;
    auto before = sink.count;
    // Runs the loop until the sink has seen one more of event than before this life.
    auto expect = [&](const char* event) {
      DISPID id = CountingSink::DispidOf(event);
      if (!PumpUntil([&] { return sink.count[id] > before[id]; })) failures.Add(n, event);
    };
    VARIANT address, portArg, model;
    V_VT(&address) = VT_BSTR;
    V_BSTR(&address) = SysAllocString(L"127.0.0.1");
    V_VT(&portArg) = VT_I4;
    V_I4(&portArg) = port;
    V_VT(&model) = VT_I2;
    V_I2(&model) = 100;
    SOCKET peer = INVALID_SOCKET;
    if (CallForByte(d, L"OpenPortTCP", {address, portArg}) != 0)
      failures.Add(n, "OpenPortTCP");
    else if ((peer = Accept(listener)) == INVALID_SOCKET)
      failures.Add(n, "accept");
    VariantClear(&address);
    if (peer != INVALID_SOCKET) {
      BOOL noDelay = TRUE;  // each frame goes at once, as a terminal sends it
      setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof noDelay);
      if (CallForByte(d, L"SetUpOrvantPlus", {model}) != 0) failures.Add(n, "SetUpOrvantPlus");
      send(peer, hotReset.data(), static_cast<int>(hotReset.size()), 0);
      expect("AnsHotReset");
      if (CallForByte(d, L"TestNodeLink") != 0) failures.Add(n, "TestNodeLink");
      send(peer, linkTest.data(), static_cast<int>(linkTest.size()), 0);
      expect("AnsTestNodeLink");
      send(peer, keyReport.data(), static_cast<int>(keyReport.size()), 0);
      expect("OnKey");
      if (CallForByte(d, L"TestNodeLink") != 0) failures.Add(n, "TestNodeLink");
      linger reset{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
      closesocket(peer);
      expect("TCPClose");
    }
    VARIANT none;
    VariantInit(&none);
    if (FAILED(Invoke(d, L"ClosePort", {}, none))) failures.Add(n, "ClosePort");
    End(n, life);
  });
  closesocket(listener);
  EXPECT_EQ(sink.wrongKeys, 0);
}

}  // namespace
