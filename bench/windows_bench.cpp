// trax_bench_windows: the figures of the Windows build, run under Wine by scripts/bench.sh (or
// on Windows itself): round trips of a control on the thread's message loop over TCP and UDP on
// 127.0.0.1, beside a blocking Winsock ping-pong of the same bytes against the same terminal;
// many controls on one message loop; and a call through the COM component's IDispatch beside
// the same call on the C++ API.
//
//   trax_bench_windows --link tcp|udp --port P [--count N] [--warmup W] [--repeat R]
//       N library round trips (TestNodeLink, the next one called from the handler of each
//       answer) and N blocking ping-pongs, R times, the order alternating; prints JSON: rate
//       and latency p50/p99 of each side, from the repeat with the median ratio of the rates.
//   trax_bench_windows --scale N --port P [--busy-seconds S] [--idle-seconds S]
//       N controls, each with its own TCP link to the terminal: busy (one command in flight per
//       control), then idle (links open, no command); prints JSON: aggregate rate, CPU per
//       round trip, idle CPU, messages the loop dispatched while idle, memory per control.
//   trax_bench_windows --com PATH [--call-seconds S] [--repeat R]
//       the component PATH (PrTRAXIUMctl.dll, loaded with LoadLibrary and DllGetClassObject, not
//       registered): calls of GetVersion and of SetConfigOCX through IDispatch::Invoke for S
//       seconds and the same on the C++ API, R times; prints JSON: calls per second of each.
//
// The terminal is any that answers every command frame at once with a frame of the same
// operation code, on 127.0.0.1:P (bench.sh starts bench/terminal.cpp's on the build machine).
// --server-pid PID: a process of the build machine whose CPU time is read from /proc through
// Wine's drive Z: over each measured stretch (bench.sh gives the Wine server's); left out where
// there is none.
//
// A plain main: Google Benchmark is not cross-built, and the measured work is a chain of events
// driven by the message loop, as in bench/link_bench.cpp.
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <psapi.h>
//
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/scale_member.h"
#include "com/ids.h"
#include "com/module.h"
#include "com/variants.h"
#include "control/events.h"
#include "control/traxiumctl.h"
#include "link/frame.h"
#include "platform/win32_platform.h"
#include "tests/windows/win32_support.h"

namespace {

using Json = nlohmann::json;
using trax::Byte;
using trax::Integer;
using trax::Long;
using trax::win32_test::Clock;
using trax::win32_test::Loopback;
using trax::win32_test::ProcessCpuSeconds;
using trax::win32_test::Seconds;
using trax::win32_test::Sock;
using namespace std::chrono_literals;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

Clock::duration Duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The commit charge of this process (private memory), in KiB. Wine reports no PrivateUsage;
// PagefileUsage is the same figure on Windows.
double CommitKiB() {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
  return static_cast<double>(c.PagefileUsage) / 1024.0;
}

// ------------------------------------------------------------------ a process of the system

// The CPU seconds of a process of the build machine (user and system time of all its threads,
// from /proc/PID/stat through drive Z:, which Wine maps to the root); -1 when unreadable.
class WatchedProcess {
 public:
  explicit WatchedProcess(long pid) : pid_(pid) {
    if (pid_ > 0 && CpuSeconds() < 0) pid_ = 0;
  }
  bool watching() const { return pid_ > 0; }
  double CpuSeconds() const {
    if (pid_ <= 0) return -1;
    std::ifstream f("Z:\\proc\\" + std::to_string(pid_) + "\\stat");
    std::string line;
    if (!std::getline(f, line)) return -1;
    // After the command name in parentheses (which may hold spaces): the state is field 3,
    // utime and stime fields 14 and 15, in clock ticks of 1/100 s.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    double utime = -1, stime = -1;
    for (int n = 3; n <= 15 && rest >> field; ++n) {
      if (n == 14) utime = std::stod(field);
      if (n == 15) stime = std::stod(field);
    }
    return utime < 0 || stime < 0 ? -1 : (utime + stime) / 100.0;
  }

 private:
  long pid_;
};

// ------------------------------------------------------------------------ the message loop

// What the loop dispatched, while it is counted.
long gDispatched = 0;

// Dispatches the thread's messages as a host's GetMessage loop does, until pred() holds or the
// deadline has passed (true when pred() held). A thread timer wakes the loop at the deadline
// when nothing else does; under load the clock is read after each message.
template <class Pred>
bool RunUntil(Pred pred, Clock::time_point deadline) {
  if (pred()) return true;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  UINT_PTR timer =
      SetTimer(nullptr, 0, static_cast<UINT>(std::clamp<long long>(ms, 1, 60000)), nullptr);
  bool held = false;
  MSG m;
  while (!held && Clock::now() < deadline) {
    BOOL r = GetMessageW(&m, nullptr, 0, 0);
    if (r <= 0) {
      if (r == 0) PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    ++gDispatched;
    TranslateMessage(&m);
    DispatchMessageW(&m);
    held = pred();
  }
  if (timer) KillTimer(nullptr, timer);
  return held || pred();
}

template <class Pred>
bool RunUntil(Pred pred, Clock::duration limit) {
  return RunUntil(pred, Clock::now() + limit);
}

void RunFor(Clock::duration d) {
  RunUntil([] { return false; }, d);
}

// ---------------------------------------------------------------------------------- links

struct Link {
  std::string kind;  // tcp, udp
  Long port = 0;
};

std::unique_ptr<trax::TRAXIUMctl> MakeControl() {
  return std::make_unique<trax::TRAXIUMctl>(trax::platform::MakeWin32Platform());
}

Byte OpenLink(trax::TRAXIUMctl& ctl, const Link& link) {
  if (link.kind == "tcp") return ctl.OpenPortTCP("127.0.0.1", link.port);
  return ctl.OpenPortUDP("127.0.0.1", link.port, 0);
}

struct Figures {
  long roundTrips = 0;
  double seconds = 0;
  double cpuSeconds = 0;                // this process's CPU meanwhile
  double serverSeconds = -1;            // the watched process's CPU meanwhile
  std::vector<std::int64_t> samplesNs;  // call to event, one per round trip
  double rate() const { return seconds > 0 ? static_cast<double>(roundTrips) / seconds : 0; }
  Json ToJson() {
    std::sort(samplesNs.begin(), samplesNs.end());
    auto pct = [&](double q) {
      if (samplesNs.empty()) return 0.0;
      auto i = std::min(samplesNs.size() - 1,
                        static_cast<std::size_t>(q * static_cast<double>(samplesNs.size())));
      return static_cast<double>(samplesNs[i]) / 1000.0;
    };
    Json j{{"round_trips", roundTrips},
           {"seconds", seconds},
           {"rate", rate()},
           {"p50_us", pct(0.50)},
           {"p99_us", pct(0.99)},
           {"cpu_us_per_round_trip",
            cpuSeconds * 1e6 / static_cast<double>(std::max(1L, roundTrips))}};
    if (serverSeconds >= 0 && roundTrips > 0)
      j["server_cpu_us_per_round_trip"] = serverSeconds * 1e6 / static_cast<double>(roundTrips);
    return j;
  }
};

// ---------------------------------------------------------------- library round trips

// One control in a chain of link tests: the handler of each answer sends the next command.
class PingPong final : public trax::TRAXIUMctlEvents {
 public:
  PingPong(trax::TRAXIUMctl& ctl, long warmup, long count, const WatchedProcess& server)
      : ctl_(ctl), warmup_(warmup), total_(warmup + count), server_(server) {
    samples_.reserve(static_cast<std::size_t>(count));
  }

  // Runs the whole chain; false when a command failed or went unanswered.
  bool Run(Figures& figures) {
    ctl_.SetEventSink(this);
    if (ctl_.SetUpOrvantPlus(100) != 0) return false;  // its hot reset starts the chain
    RunUntil([this] { return over_; }, 300s);
    RunFor(10ms);  // what the last answer left on the loop
    ctl_.SetEventSink(nullptr);
    if (!over_) error_ = "no end within 300 s";
    if (!error_.empty()) std::fprintf(stderr, "library round trips: %s\n", error_.c_str());
    if (!error_.empty() || done_ != total_) return false;
    figures.roundTrips = total_ - warmup_;
    figures.seconds = Seconds(end_ - start_);
    figures.cpuSeconds = cpuEnd_ - cpuStart_;
    if (server_.watching()) figures.serverSeconds = serverEnd_ - serverStart_;
    figures.samplesNs = std::move(samples_);
    return true;
  }

  void AnsHotReset() override {
    if (warmup_ == 0) Start();
    Next();
  }
  void AnsTestNodeLink() override {
    ++done_;
    auto now = Clock::now();
    if (done_ > warmup_)
      samples_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_).count());
    if (done_ == warmup_) Start();
    if (done_ == total_) {
      end_ = now;
      cpuEnd_ = ProcessCpuSeconds();
      serverEnd_ = server_.CpuSeconds();
      over_ = true;
      return;
    }
    Next();
  }
  void NodeTimeOut() override { Stop("NodeTimeOut"); }
  void TCPClose() override { Stop("TCPClose"); }
  void TCPError(Integer&, trax::String& text) override { Stop("TCPError " + text); }

 private:
  void Start() {
    serverStart_ = server_.CpuSeconds();
    cpuStart_ = ProcessCpuSeconds();
    start_ = Clock::now();
  }
  void Next() {
    sent_ = Clock::now();
    if (Byte r = ctl_.TestNodeLink()) Stop("TestNodeLink returned " + std::to_string(r));
  }
  void Stop(const std::string& why) {
    if (error_.empty()) error_ = why;
    over_ = true;
  }

  trax::TRAXIUMctl& ctl_;
  const long warmup_, total_;
  const WatchedProcess& server_;
  long done_ = 0;
  bool over_ = false;
  Clock::time_point sent_, start_, end_;
  double serverStart_ = -1, serverEnd_ = -1, cpuStart_ = 0, cpuEnd_ = 0;
  std::vector<std::int64_t> samples_;
  std::string error_;
};

bool LibraryRoundTrips(const Link& link, long warmup, long count, const WatchedProcess& server,
                       Figures& out) {
  auto ctl = MakeControl();
  if (Byte r = OpenLink(*ctl, link)) {
    std::fprintf(stderr, "opening the %s link returned %d: %s\n", link.kind.c_str(), r,
                 ctl->LastResultDetail().c_str());
    return false;
  }
  PingPong p(*ctl, warmup, count, server);
  bool ok = p.Run(out);
  ctl->ClosePort();
  RunFor(10ms);
  return ok;
}

// -------------------------------------------------------------- blocking ping-pong

// The same bytes as the control's link test, sent and read back with blocking Winsock calls
// on a socket of the same kind to the same terminal.
bool ReferenceRoundTrips(const Link& link, long warmup, long count, const WatchedProcess& server,
                         Figures& out) {
  const bool udp = link.kind == "udp";
  std::string frame = trax::link::BuildFrame(0x00, 0, {}, 0, udp);
  if (udp) frame = trax::link::FrameToDatagram(frame);
  Sock s(socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0));
  if (!s) Fail("socket");
  sockaddr_in a = Loopback(static_cast<std::uint16_t>(link.port));
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  if (!udp) {
    BOOL one = TRUE;
    setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  const long total = warmup + count;
  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(count));
  Clock::time_point start = Clock::now();
  double serverStart = server.CpuSeconds(), cpuStart = ProcessCpuSeconds();
  char buf[4096];
  for (long i = 0; i < total; ++i) {
    if (i == warmup) {
      serverStart = server.CpuSeconds();
      cpuStart = ProcessCpuSeconds();
      start = Clock::now();
    }
    auto sent = Clock::now();
    if (send(s.get(), frame.data(), static_cast<int>(frame.size()), 0) !=
        static_cast<int>(frame.size()))
      Fail("send");
    // Until the answer's ETX is in (a datagram holds it whole).
    for (bool whole = false; !whole;) {
      int r = recv(s.get(), buf, sizeof buf, 0);
      if (r <= 0) Fail("recv");
      whole = udp || std::memchr(buf, trax::link::ETX, static_cast<std::size_t>(r)) != nullptr;
    }
    if (i >= warmup)
      samples.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
  }
  out.seconds = Seconds(Clock::now() - start);
  out.cpuSeconds = ProcessCpuSeconds() - cpuStart;
  if (server.watching()) out.serverSeconds = server.CpuSeconds() - serverStart;
  out.roundTrips = count;
  out.samplesNs = std::move(samples);
  return true;
}

// Library and reference back to back, the order alternating from repeat to repeat; the figures
// come from the repeat whose ratio of the two rates is the median (as bench/link_bench.cpp).
int RoundTrips(const Link& link, long warmup, long count, int repeat,
               const WatchedProcess& server) {
  struct Pair {
    Figures lib, ref;
    double ratio() const { return ref.rate() > 0 ? lib.rate() / ref.rate() : 0; }
  };
  std::vector<Pair> pairs(static_cast<std::size_t>(repeat));
  for (int i = 0; i < repeat; ++i) {
    Pair& p = pairs[static_cast<std::size_t>(i)];
    for (int side = 0; side < 2; ++side) {
      if ((side + i) % 2 == 0) {
        if (!LibraryRoundTrips(link, warmup, count, server, p.lib)) return 1;
      } else {
        if (!ReferenceRoundTrips(link, warmup, count, server, p.ref)) return 1;
      }
    }
  }
  Json ratios = Json::array();
  for (const Pair& p : pairs) ratios.push_back(p.ratio());
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.ratio() < b.ratio(); });
  Pair& median = pairs[pairs.size() / 2];
  Json j{{"link", link.kind},
         {"library", median.lib.ToJson()},
         {"reference", median.ref.ToJson()},
         {"ratios", ratios}};
  std::printf("%s\n", j.dump(2).c_str());
  return 0;
}

// ---------------------------------------------------------------------------- scale

using ScaleState = trax::bench::ScaleState;
using Member = trax::bench::Member<Link>;

int Scale(Long port, long n, double busySeconds, double idleSeconds, const WatchedProcess& server) {
  const Link link{"tcp", port};
  ScaleState s;

  // What a process pays once (the thread's window, Winsock, the code page's converter) is paid
  // by a control that comes and goes before the baseline.
  {
    Member first(MakeControl(), link, s);
    if (first.Open() != 0) Fail("the first control could not connect: " + first.detail());
    first.SetUp();
    if (!RunUntil([&] { return s.ready == 1; }, 5s)) Fail("no answer to the first hot reset");
  }
  RunFor(50ms);
  s = ScaleState{};
  const double memBefore = CommitKiB();

  std::vector<std::unique_ptr<Member>> members;
  members.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    members.push_back(std::make_unique<Member>(MakeControl(), link, s));
    if (Byte r = members.back()->Open())
      Fail("control " + std::to_string(i) + ": OpenPortTCP returned " + std::to_string(r) + ": " +
           members.back()->detail());
  }

  // Busy: every control keeps one link test in flight.
  s.busy = true;
  for (auto& m : members) m->SetUp();
  if (!RunUntil([&] { return s.ready == n; }, 30s)) Fail("not every hot reset was answered");
  struct Mark {
    long roundTrips = 0;
    double cpu = 0, server = 0;
    Clock::time_point t;
  };
  auto mark = [&] {
    return Mark{s.roundTrips, ProcessCpuSeconds(), server.CpuSeconds(), Clock::now()};
  };
  RunFor(500ms);  // a warm-up
  const Mark m0 = mark();
  RunFor(Duration(busySeconds));
  const Mark m1 = mark();
  const double memBusy = CommitKiB();
  s.busy = false;
  if (!RunUntil([&] { return s.inFlight == 0; }, 30s)) Fail("link tests still unanswered");
  const long rts = m1.roundTrips - m0.roundTrips;
  const double busyWall = Seconds(m1.t - m0.t), busyCpu = m1.cpu - m0.cpu;
  RunFor(200ms);  // the last answers' leftovers

  // Idle: every link open, no command.
  const double cpu2 = ProcessCpuSeconds(), server2 = server.CpuSeconds();
  const long dispatched2 = gDispatched;
  const auto t2 = Clock::now();
  RunFor(Duration(idleSeconds));
  const double cpu3 = ProcessCpuSeconds(), server3 = server.CpuSeconds();
  const long dispatched3 = gDispatched;
  const auto t3 = Clock::now();
  const double idleWall = Seconds(t3 - t2);
  const long failures = s.failures;
  members.clear();
  RunFor(100ms);

  Json busy{{"seconds", busyWall},
            {"round_trips", rts},
            {"rate", static_cast<double>(rts) / busyWall},
            {"cpu_us_per_round_trip", rts > 0 ? busyCpu * 1e6 / static_cast<double>(rts) : 0},
            {"cpu_percent", busyCpu / busyWall * 100}};
  Json idle{{"seconds", idleWall},
            {"cpu_percent", (cpu3 - cpu2) / idleWall * 100},
            {"messages_per_second", static_cast<double>(dispatched3 - dispatched2) / idleWall}};
  if (server.watching()) {
    if (rts > 0)
      busy["server_cpu_us_per_round_trip"] =
          (m1.server - m0.server) * 1e6 / static_cast<double>(rts);
    idle["server_cpu_percent"] = (server3 - server2) / idleWall * 100;
  }
  Json j{{"controls", n},
         {"busy", busy},
         {"idle", idle},
         {"commit_kib_before", memBefore},
         {"commit_kib_busy", memBusy},
         {"commit_kib_per_control", (memBusy - memBefore) / static_cast<double>(n)},
         {"failures", failures}};
  std::printf("%s\n", j.dump(2).c_str());
  return failures == 0 ? 0 : 1;
}

// ------------------------------------------------------------------------------ COM calls

// A VARIANT that clears itself.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  ~Var() { VariantClear(&v); }
};

template <class T>
struct Released {
  T* p = nullptr;
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    if (p) p->Release();
  }
};

// One call of each kind: through IDispatch::Invoke as a late-bound host (a script, VBA) makes
// it, with its DISPID looked up once, and the same on the C++ API. Both keep their arguments
// from call to call and let go of each result.
class Calls {
 public:
  Calls(IDispatch* d, trax::TRAXIUMctl& ctl) : d_(d), ctl_(ctl) {
    V_VT(&key_.v) = VT_BSTR;
    V_BSTR(&key_.v) = SysAllocString(L"PAR_RETRY_NUM");
    V_VT(&value_.v) = VT_I2;
    V_I2(&value_.v) = 3;
    getVersion_ = IdOf(L"GetVersion");
    setConfig_ = IdOf(L"SetConfigOCX");
  }

  // The C++ API's answers, which the component's must match.
  void Check() {
    Var r;
    if (FAILED(Invoke(getVersion_, nullptr, 0, r.v)) || V_VT(&r.v) != VT_BSTR ||
        trax::com::WideToUtf8(V_BSTR(&r.v), SysStringLen(V_BSTR(&r.v))) != ctl_.GetVersion())
      Fail("GetVersion through IDispatch does not answer as the C++ API");
    Var c;
    VARIANT args[] = {value_.v, key_.v};  // the last argument first
    if (FAILED(Invoke(setConfig_, args, 2, c.v)) || V_VT(&c.v) != VT_UI1 || V_UI1(&c.v) != 0 ||
        ctl_.SetConfigOCX(keyText_, 3) != 0)
      Fail("SetConfigOCX through IDispatch does not answer as the C++ API");
  }

  // Calls per second over at least the given time.
  double DispatchGetVersion(double seconds) {
    return Rate(seconds, [&] {
      Var r;
      if (FAILED(Invoke(getVersion_, nullptr, 0, r.v))) Fail("IDispatch::Invoke GetVersion");
    });
  }
  double DispatchSetConfig(double seconds) {
    VARIANT args[] = {value_.v, key_.v};
    return Rate(seconds, [&] {
      Var r;
      if (FAILED(Invoke(setConfig_, args, 2, r.v))) Fail("IDispatch::Invoke SetConfigOCX");
    });
  }
  double DirectGetVersion(double seconds) {
    return Rate(seconds, [&] { sink_ += ctl_.GetVersion().size(); });
  }
  double DirectSetConfig(double seconds) {
    return Rate(seconds, [&] { sink_ += ctl_.SetConfigOCX(keyText_, 3); });
  }
  std::size_t sink() const { return sink_; }

 private:
  DISPID IdOf(const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(d_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)))
      Fail("GetIDsOfNames found no " + trax::com::WideToUtf8(name, std::wcslen(name)));
    return id;
  }
  HRESULT Invoke(DISPID id, VARIANT* args, UINT count, VARIANT& result) {
    DISPPARAMS p{args, nullptr, count, 0};
    return d_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, &result, nullptr,
                      nullptr);
  }
  // Batches of calls until the time is up: the clock is read once a batch.
  template <class F>
  static double Rate(double seconds, F call) {
    constexpr long kBatch = 1000;
    const auto t0 = Clock::now(), end = t0 + Duration(seconds);
    long calls = 0;
    Clock::time_point now;
    do {
      for (long i = 0; i < kBatch; ++i) call();
      calls += kBatch;
      now = Clock::now();
    } while (now < end);
    return static_cast<double>(calls) / Seconds(now - t0);
  }

  IDispatch* d_;
  trax::TRAXIUMctl& ctl_;
  Var key_, value_;
  const trax::String keyText_ = "PAR_RETRY_NUM";
  DISPID getVersion_ = DISPID_UNKNOWN, setConfig_ = DISPID_UNKNOWN;
  std::size_t sink_ = 0;
};

int ComCalls(const std::string& path, double seconds, int repeat) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) Fail("CoInitializeEx");
  struct Uninit {
    ~Uninit() { CoUninitialize(); }
  } uninit;
  std::wstring wide = trax::com::Utf8ToWide(path);
  HMODULE dll = LoadLibraryW(wide.c_str());
  if (!dll) Fail("LoadLibrary " + path + ": error " + std::to_string(GetLastError()));
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<GetClassObject>(
      reinterpret_cast<void (*)()>(GetProcAddress(dll, "DllGetClassObject")));
  if (!get) Fail(path + " exports no DllGetClassObject");
  Json j;
  {
    const GUID clsid = trax::com::ToGuid(trax::com::kClassId);
    Released<IClassFactory> factory;
    if (FAILED(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory.p))))
      Fail("DllGetClassObject");
    Released<IDispatch> d;
    if (FAILED(factory.p->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d.p))))
      Fail("IClassFactory::CreateInstance");
    auto ctl = MakeControl();
    Calls calls(d.p, *ctl);
    calls.Check();
    // A warm-up of each, then the repeats, the two sides in turn; the median rate of each.
    const double warmup = seconds / 4;
    calls.DispatchGetVersion(warmup);
    calls.DirectGetVersion(warmup);
    calls.DispatchSetConfig(warmup);
    calls.DirectSetConfig(warmup);
    auto median = [&](auto run) {
      std::vector<double> rates;
      for (int i = 0; i < repeat; ++i) rates.push_back(run());
      std::sort(rates.begin(), rates.end());
      return rates[rates.size() / 2];
    };
    auto side = [&](double dispatch, double direct) {
      return Json{{"dispatch_calls_per_second", dispatch},
                  {"direct_calls_per_second", direct},
                  {"dispatch_ns_per_call", 1e9 / dispatch},
                  {"direct_ns_per_call", 1e9 / direct}};
    };
    j = Json{{"seconds", seconds},
             {"repeat", repeat},
             {"GetVersion", side(median([&] { return calls.DispatchGetVersion(seconds); }),
                                 median([&] { return calls.DirectGetVersion(seconds); }))},
             {"SetConfigOCX", side(median([&] { return calls.DispatchSetConfig(seconds); }),
                                   median([&] { return calls.DirectSetConfig(seconds); }))},
             {"checksum", calls.sink()}};
  }
  RunFor(50ms);  // the objects' posted leftovers
  std::printf("%s\n", j.dump(2).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The Windows figures: round trips, many controls on one message loop, COM calls"};
  std::string kind = "tcp";
  int port = 0;
  long count = 10000, warmup = 1000;
  int repeat = 5;
  long scale = 0;
  double busySeconds = 3, idleSeconds = 5;
  std::string com;
  double callSeconds = 0.2;
  long serverPid = 0;
  app.add_option("--link", kind, "tcp or udp")->check(CLI::IsMember({"tcp", "udp"}));
  app.add_option("--port", port, "the terminal's port on 127.0.0.1")->check(CLI::Range(1, 65535));
  app.add_option("--count", count, "round trips measured")->check(CLI::PositiveNumber);
  app.add_option("--warmup", warmup, "round trips before the measured ones")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--repeat", repeat, "runs of both sides; the median is reported")
      ->check(CLI::PositiveNumber);
  app.add_option("--scale", scale, "this many controls, busy and then idle")
      ->check(CLI::Range(1, 10000));
  app.add_option("--busy-seconds", busySeconds, "measured busy time of --scale")
      ->check(CLI::Range(0.1, 600.0));
  app.add_option("--idle-seconds", idleSeconds, "idle time of --scale")
      ->check(CLI::Range(0.1, 600.0));
  app.add_option("--com", com, "the component's DLL: calls through IDispatch and the C++ API");
  app.add_option("--call-seconds", callSeconds, "with --com: the time of each kind per repeat")
      ->check(CLI::Range(0.01, 60.0));
  app.add_option("--server-pid", serverPid, "a process of the system whose CPU is read too")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  try {
    const trax::win32_test::Winsock winsock;
    const WatchedProcess server(serverPid);
    if (serverPid > 0 && !server.watching())
      std::fprintf(stderr, "trax_bench_windows: the CPU of process %ld cannot be read\n",
                   serverPid);
    if (!com.empty()) return ComCalls(com, callSeconds, repeat);
    if (port == 0) Fail("--port: the terminal's port is needed");
    const auto p = static_cast<Long>(port);
    if (scale > 0) return Scale(p, scale, busySeconds, idleSeconds, server);
    return RoundTrips(Link{kind, p}, warmup, count, repeat, server);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trax_bench_windows: %s\n", e.what());
    return 1;
  }
}
