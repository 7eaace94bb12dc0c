// A C++ host of the registered component: creates PrTRAXIUMctl.TRAXIUMctl by its ProgID, reads
// its type library, calls it late-bound through IDispatch with the VARIANTs a script passes,
// sinks its events on several connections and sites it in the ActiveX host window of atl.dll.
// The terminal on 127.0.0.1 is traxsim's (tools/traxsim/terminal.h) on a thread of its own.
// com/tests/run.sh registers the component before it runs this and removes it afterwards.
#include <gtest/gtest.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <olectl.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first
#include <windows.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "com/com_types.h"
#include "com/ids.h"
#include "com/module.h"
#include "com/variants.h"
#include "control/events.h"
#include "control/methods.h"
#include "link/frame.h"
#include "tools/traxsim/terminal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trax::com::ToGuid;

// The four identities come from the constants in com/ids.h, converted once at start-up. The tests
// compare what the registered library and the live object report against these values, so a
// registration made with other identifiers shows up as a failed comparison or a failed lookup.
const GUID kClsid = ToGuid(trax::com::kClassId);
const GUID kLibid = ToGuid(trax::com::kLibraryId);
const GUID kIid = ToGuid(trax::com::kInterfaceId);
const GUID kEventIid = ToGuid(trax::com::kEventInterfaceId);

// ------------------------------------------------------------------------------ VARIANTs

// A VARIANT that clears itself.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  // VariantInit has to come first: VariantCopy clears its destination before it writes, and an
  // uninitialised type tag would make it free whatever the garbage seems to point at. A VARIANT
  // that holds a reference is copied as the bare pointer, so a copied RefTo still writes into the
  // same host variable.
  Var(const Var& o) {
    VariantInit(&v);
    VariantCopy(&v, const_cast<VARIANT*>(&o.v));
  }
  // VariantCopy releases the old content of the destination itself, so no VariantClear is needed
  // before it. The comparison with this skips a self-assignment.
  Var& operator=(const Var& o) {
    if (this != &o) VariantCopy(&v, const_cast<VARIANT*>(&o.v));
    return *this;
  }
  // Clearing frees an owned BSTR or SAFEARRAY. For a VT_BYREF value it frees nothing and just
  // resets the tag, so the Var made by RefTo can go out of scope without touching its target.
  ~Var() { VariantClear(&v); }
};

Var I2(short n) {
  Var x;
  V_VT(&x.v) = VT_I2;
  V_I2(&x.v) = n;
  return x;
}
Var I4(long n) {
  Var x;
  V_VT(&x.v) = VT_I4;
  V_I4(&x.v) = n;
  return x;
}
Var R8(double d) {
  Var x;
  V_VT(&x.v) = VT_R8;
  V_R8(&x.v) = d;
  return x;
}
// Automation's true is VARIANT_TRUE, which is -1 and not 1, so the C++ bool is mapped explicitly
// instead of being stored as it is.
Var Bool(bool b) {
  Var x;
  V_VT(&x.v) = VT_BOOL;
  V_BOOL(&x.v) = b ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}
// A null pointer stays a null BSTR inside a VT_BSTR, which is distinct from an allocated empty
// string. The coercion table uses Str(nullptr) to check that both count as empty text.
Var Str(const wchar_t* s) {
  Var x;
  V_VT(&x.v) = VT_BSTR;
  V_BSTR(&x.v) = s ? SysAllocString(s) : nullptr;
  return x;
}
Var Null() {
  Var x;
  V_VT(&x.v) = VT_NULL;
  return x;
}
// Automation marks an omitted argument that still takes up a place in the list as VT_ERROR with
// DISP_E_PARAMNOTFOUND. Leaving the argument out of the list altogether is a different case, and
// the coercion table has both.
Var Missing() {
  Var x;
  V_VT(&x.v) = VT_ERROR;
  V_ERROR(&x.v) = DISP_E_PARAMNOTFOUND;
  return x;
}
// A script's array: VARIANT elements from index lower.
Var ScriptArray(std::vector<Var> items, LONG lower = 0) {
  SAFEARRAYBOUND b{static_cast<ULONG>(items.size()), lower};
  SAFEARRAY* sa = SafeArrayCreate(VT_VARIANT, 1, &b);
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    LONG at = lower + i;
    // SafeArrayPutElement stores a copy of the VARIANT, so the items can clear themselves when the
    // function ends without hurting the array.
    SafeArrayPutElement(sa, &at, &items[static_cast<std::size_t>(i)].v);
  }
  Var x;
  V_VT(&x.v) = VT_ARRAY | VT_VARIANT;
  // The array passes to x here, and from then on the VariantClear of x or of a holder it is
  // returned into destroys it. Copying the Var duplicates the array.
  V_ARRAY(&x.v) = sa;
  return x;
}
// A reference to a VARIANT of the host, as a script passes its variables.
Var RefTo(Var& target) {
  Var x;
  V_VT(&x.v) = VT_BYREF | VT_VARIANT;
  V_VARIANTREF(&x.v) = &target.v;
  return x;
}
// A VARIANT that refers to storage (clearing it frees nothing).
struct Ref {
  VARIANT v;
};
// An array of elements of type vt from index lower, holding values coerced to vt, in a VARIANT
// tagged VT_ARRAY|tag: the array's own type, unless a case mislabels it.
Var TypedArray(VARTYPE vt, LONG lower, const std::vector<int>& values, VARTYPE tag = VT_EMPTY) {
  SAFEARRAYBOUND b{static_cast<ULONG>(values.size()), lower};
  SAFEARRAY* sa = SafeArrayCreate(vt, 1, &b);
  for (std::size_t i = 0; i < values.size(); ++i) {
    LONG at = lower + static_cast<LONG>(i);
    Var e = I4(values[i]);
    // Each value starts as a Long and is converted in place, which VariantChangeType permits for
    // the same source and destination. With VT_BSTR the number 1 becomes the string "1", the text
    // that the write-back test later reads from its array.
    if (vt != VT_VARIANT) VariantChangeType(&e.v, &e.v, 0, vt);
    // SafeArrayPutElement wants a different kind of pointer by element type: the address of the
    // VARIANT for VT_VARIANT, the BSTR itself for VT_BSTR, and the address of the value for the
    // rest. The value members of a VARIANT share one union, so the address of its Byte member also
    // serves a Long.
    void* element = vt == VT_VARIANT ? static_cast<void*>(&e.v)
                    : vt == VT_BSTR  ? static_cast<void*>(V_BSTR(&e.v))
                                     : static_cast<void*>(&V_UI1(&e.v));
    SafeArrayPutElement(sa, &at, element);
  }
  Var x;
  // VT_EMPTY as the tag means the array's own type. Otherwise the label and the content differ on
  // purpose: vt VT_BSTR with tag VT_UI1 gives string pointers under a VARIANT that claims bytes.
  // The descriptor still knows the real type, so destroying the array frees the strings.
  V_VT(&x.v) = static_cast<VARTYPE>(VT_ARRAY | (tag == VT_EMPTY ? vt : tag));
  V_ARRAY(&x.v) = sa;
  return x;
}
// Bytes from index 1 in an array made from a bare descriptor, as some hosts build them: it
// records no VARTYPE, only its element size.
Var BareByteArray(const std::vector<BYTE>& bytes, VARTYPE tag) {
  SAFEARRAY* sa = nullptr;
  SafeArrayAllocDescriptor(1, &sa);
  // The element size and the bounds must be set before SafeArrayAllocData, because it works out
  // the size of the block from them. Four bytes with cbElements 1 give a block of 4 bytes, while a
  // reader who believed a VT_I4 label would expect 16.
  sa->cbElements = 1;
  sa->rgsabound[0] = SAFEARRAYBOUND{static_cast<ULONG>(bytes.size()), 1};
  SafeArrayAllocData(sa);
  std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(sa->pvData));
  Var x;
  V_VT(&x.v) = static_cast<VARTYPE>(VT_ARRAY | tag);
  V_ARRAY(&x.v) = sa;
  return x;
}
// A chain of depth references (VT_BYREF|VT_VARIANT), each to the next, the last to end.
struct Chain {
  std::vector<Ref> links;
  // The vector gets its full size before a link is set, since the links point at each other and a
  // later reallocation would leave those pointers dangling. With depth 1 the single link points
  // straight at end. The chain owns neither the links' targets nor end, so end must outlive it,
  // and a copied Chain would still point into the first one.
  Chain(std::size_t depth, VARIANT* end) : links(depth) {
    for (std::size_t i = 0; i < depth; ++i) {
      V_VT(&links[i].v) = VT_BYREF | VT_VARIANT;
      V_VARIANTREF(&links[i].v) = i + 1 < depth ? &links[i + 1].v : end;
    }
  }
};

std::wstring W(std::string_view s) {
  return trax::com::Utf8ToWide(s);
}

// ------------------------------------------------------------------------------ the host

struct Outcome {
  HRESULT hr = E_FAIL;
  Var result;
  // The start value 0xFFFF means that Invoke named no argument. It cannot be 0, because 0 is a
  // real index: the last argument in rgvarg.
  UINT argError = 0xFFFF;
};

// A name that is not found leaves DISPID_UNKNOWN, so a misspelt method in a test surfaces as a
// failed Invoke and not here. GetIDsOfNames takes its names as non-const pointers, hence the cast.
DISPID IdOf(IDispatch* d, const std::wstring& name) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name.c_str())};
  DISPID id = DISPID_UNKNOWN;
  d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  return id;
}

// Calls a method with the arguments in the order of the interface.
Outcome CallRaw(IDispatch* d, DISPID id, std::vector<VARIANT> args, WORD flags = DISPATCH_METHOD) {
  // DISPPARAMS holds its arguments last first, so the interface order {a, b} becomes {b, a}. This
  // is why argError counts from the end: 0 is the last argument and, of two, 1 is the first. Both
  // vectors hold shallow copies and free nothing; the caller keeps the strings and arrays alive
  // during the call.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr,
               static_cast<UINT>(reversed.size()), 0};
  Outcome o;
  EXCEPINFO e{};
  o.hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, &o.result.v, &e, &o.argError);
  // The strings of an EXCEPINFO belong to the caller once Invoke returns. The structure starts
  // zeroed and SysFreeString accepts null, so these lines also hold for a call that filled in
  // nothing.
  SysFreeString(e.bstrSource);
  SysFreeString(e.bstrDescription);
  SysFreeString(e.bstrHelpFile);
  return o;
}

// Arguments are given in interface order and by value or reference as the Var holds them. The
// method is looked up by name on every call, as a late-bound script does, so these calls go
// through GetIDsOfNames as well as Invoke.
Outcome Call(IDispatch* d, const char* method, const std::vector<Var>& args = {}) {
  std::vector<VARIANT> plain;
  for (const Var& a : args) plain.push_back(a.v);  // shallow: args keep the storage
  return CallRaw(d, IdOf(d, W(method)), plain);
}

// The methods answer with a Byte, 0 to 255, so -1 cannot be mistaken for a result code. It stands
// for a failed HRESULT as well as for a result of another type, such as the text of GetVersion.
int ResultByte(const Outcome& o) {
  if (FAILED(o.hr) || V_VT(&o.result.v) != VT_UI1) return -1;
  return V_UI1(&o.result.v);
}

void ClosePortOf(IDispatch* d) {
  Call(d, "ClosePort");
}

// Runs the thread's messages until done() or the time is up.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  auto end = Clock::now() + limit;
  // The condition is tested before the time, so something already true returns true even with no
  // time left. It is tested again only after the queue has been drained, which means several
  // events can arrive between two tests and a caller should not count on stopping right after the
  // first.
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    // The wait is cut to at most 50 ms because some conditions change on the terminal's thread
    // without posting a message here, TerminalPeer::Closed for one. With 3000 ms left it still
    // looks again after 50 ms, and with 20 ms left it waits no longer than 20.
    MsgWaitForMultipleObjects(
        0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 50)), QS_ALLINPUT);
    MSG m;
    // The queue is emptied completely, since MsgWaitForMultipleObjects wakes for input that is new
    // since the last look and would not report messages left behind.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  return true;
}

// With a condition that is never true this runs messages for the whole time t. Tests use it to
// show that nothing more arrives, or to collect events that come after the one they waited for.
void Pump(std::chrono::milliseconds t) {
  PumpUntil([] { return false; }, t);
}

// One event as a sink saw it.
struct Seen {
  int dispid;
  std::string name;
  // The values stand in the order of the interface, not of rgvarg. The list is shorter than the
  // parameter list when a check failed, because the sink stops converting at the first problem.
  std::vector<trax::Value> values;
  std::string typeProblem;  // empty when every parameter had the table's VARIANT type
};

// An event sink that checks every event against the event table: its DISPID, the number of
// parameters and the VARIANT type of each (by reference), arrays with the bounds 1 to 830.
class Sink final : public IDispatch {
 public:
  std::vector<Seen> seen;
  std::function<void(const Seen&)> onEvent;

  // A dispinterface is called through plain IDispatch by DISPID, so the same pointer answers for
  // the event interface too. A connection point that asks its sink for the event interface
  // therefore accepts this object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kEventIid) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count only records what others took and gave back; reaching a lower number destroys
  // nothing, as the sinks are local variables of the tests. It starts at 1 for the test itself, so
  // refs == 1 means that the control holds no reference any more.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // owned by the test
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    Seen s{static_cast<int>(id), "?", {}, {}};
    const trax::EventInfo* e = trax::FindEvent(static_cast<int>(id));
    if (!e) {
      s.typeProblem = "unknown DISPID";
    } else {
      s.name = std::string(e->name);
      if (flags != DISPATCH_METHOD) s.typeProblem = "not DISPATCH_METHOD";
      if (p->cArgs != e->paramCount || p->cNamedArgs != 0) s.typeProblem = "parameter count";
      // A wrong parameter count has already set typeProblem, which keeps the loop from running and
      // from indexing rgvarg beyond its end. A problem found inside the loop ends it after that
      // parameter.
      for (std::size_t i = 0; s.typeProblem.empty() && i < e->paramCount; ++i) {
        // The arguments arrive last first, so with three parameters the first one (i = 0) is
        // rgvarg[2].
        const VARIANT& v = p->rgvarg[e->paramCount - 1 - i];
        trax::ParamType t = e->params[i].type;
        // The control passes event parameters by reference, so the expected tag is the plain type
        // with VT_BYREF added. A byte array, for example, must arrive as VT_BYREF|VT_ARRAY|VT_UI1,
        // and its pointer must not be null.
        VARTYPE want = static_cast<VARTYPE>(VT_BYREF | VarTypeOf(t));
        if (V_VT(&v) != want || !V_BYREF(&v)) {
          s.typeProblem = std::string(e->params[i].name) + ": VARTYPE " + std::to_string(V_VT(&v));
          break;
        }
        if (t == trax::ParamType::ByteArray) {
          LONG lo = 0, hi = 0;
          SAFEARRAY* sa = *V_ARRAYREF(&v);
          SafeArrayGetLBound(sa, 1, &lo);
          SafeArrayGetUBound(sa, 1, &hi);
          if (lo != 1 || hi != 830) s.typeProblem = "array bounds";
        }
        trax::Value value;
        if (FAILED(trax::com::FromVariant(v, t, value))) s.typeProblem = "unreadable";
        s.values.push_back(std::move(value));
      }
    }
    // The event is recorded before the handler runs, so it counts even if the handler ends the
    // connection or releases the control. The handler gets a reference into the vector, which a
    // further event can move: it must not use the reference after pumping messages.
    seen.push_back(s);
    if (onEvent) onEvent(seen.back());
    return S_OK;
  }

  // Both the event checks of Invoke and the type library test rest on this one mapping. A port
  // shares VT_I2 with an Integer, so a port above 32767 appears as a negative number, and a byte
  // string travels in a BSTR just as a text does.
  static VARTYPE VarTypeOf(trax::ParamType t) {
    switch (t) {
      case trax::ParamType::Byte:
        return VT_UI1;
      case trax::ParamType::Integer:
      case trax::ParamType::Port:
        return VT_I2;
      case trax::ParamType::Long:
        return VT_I4;
      case trax::ParamType::Boolean:
        return VT_BOOL;
      case trax::ParamType::Text:
      case trax::ParamType::Bytes:
        return VT_BSTR;
      case trax::ParamType::ByteArray:
        return VT_ARRAY | VT_UI1;
    }
    return VT_EMPTY;
  }

  // It searches everything recorded since the sink was made. Waiting a second time for a name that
  // has been seen returns at once, which is why the sessions wait for the number of events to grow
  // instead.
  bool Saw(const std::string& name) const {
    for (const Seen& s : seen)
      if (s.name == name) return true;
    return false;
  }

  ULONG refs = 1;
};

// Advises a sink on the control's connection point; Unadvise ends it.
struct Connection {
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  // FindConnectionPoint leaves a reference in point that this object owns until Unadvise. The
  // container is needed just for the lookup and is released straight away.
  HRESULT Advise(IDispatch* control, IUnknown* sink) {
    IConnectionPointContainer* c = nullptr;
    HRESULT hr =
        control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&c));
    if (FAILED(hr)) return hr;
    hr = c->FindConnectionPoint(kEventIid, &point);
    c->Release();
    if (FAILED(hr)) return hr;
    return point->Advise(sink, &cookie);
  }
  // Setting point to null makes a second call do nothing, so a handler can end the connection and
  // the destructor can still run. In the tests a Connection is declared after its Sink and its
  // Control and is thus destroyed first, while both still exist.
  void Unadvise() {
    if (point) {
      point->Unadvise(cookie);
      point->Release();
      point = nullptr;
    }
  }
  ~Connection() { Unadvise(); }
};

// The class is found through the registry by its ProgID, as a script finds it, so this works only
// with the component registered. A failure gives null, which the tests assert on before they use
// the pointer.
IDispatch* CreateControl() {
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(W(trax::com::kProgId).c_str(), &clsid))) return nullptr;
  IDispatch* d = nullptr;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                   reinterpret_cast<void**>(&d));
  return d;
}

// ------------------------------------------------------------------------------ the terminal

// A TCP socket bound to 127.0.0.1 on a port that the control's 16-bit signed port parameters
// hold (below 32768).
SOCKET BindLoopback(unsigned short& port) {
  // The first port depends on the process id, so that test runs side by side tend to start at
  // different places: process 12345 starts at 20000 + 2345 = 22345. The counter is static and
  // unguarded, so ports must be taken from one thread.
  static unsigned short next = static_cast<unsigned short>(20000 + GetCurrentProcessId() % 10000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    port = next;
    // The next port is 7 further on, going back to 20000 from 32000 upwards. The highest value it
    // can reach is 31999 + 7 = 32006, which stays under the limit of 32768. The step is taken
    // before bind, so a port that is in use is not tried again at once.
    next = static_cast<unsigned short>(next >= 32000 ? 20000 : next + 7);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    closesocket(s);
  }
  ADD_FAILURE() << "no free port on 127.0.0.1";
  return INVALID_SOCKET;
}

// traxsim's terminal on 127.0.0.1, answering the control's frames on a thread of its own.
class TerminalPeer {
 public:
  TerminalPeer(int model, int variant) : term_(model, variant) {
    // The socket is bound and listening before the thread starts. A control may therefore connect
    // as soon as the constructor returns: the system queues the connection until the thread gets
    // to accept it.
    listener_ = BindLoopback(port_);
    listen(listener_, 1);
    thread_ = std::thread([this] { Run(); });
  }
  ~TerminalPeer() {
    // The thread may be blocked in recv or in accept, so both sockets are closed before the join:
    // closing the connection ends recv, closing the listener ends accept when no control ever
    // connected. Joining first would wait for ever, and leaving the thread unjoined would
    // terminate the process.
    stop_ = true;
    CloseConnection();
    closesocket(listener_);
    thread_.join();
  }
  short port() const { return static_cast<short>(port_); }

  // A report of the terminal (traxsim's words: "key 5", "idreq 120A", ...).
  void Report(const std::vector<std::string>& words) {
    // The simulated terminal is used by the test's thread here and by the socket thread in
    // Command, so both take this mutex around it and around sending. Words that the terminal
    // cannot turn into a frame send nothing, and the reason in why is dropped.
    std::lock_guard lock(mutex_);
    std::string why;
    if (auto f = term_.Report(words, why)) Send(*f);
  }
  // While muted, the frames of the control are still received but neither handled nor answered, so
  // the link stays open and the control runs into its time-out. Reports are not affected.
  void Mute(bool m) { mute_ = m; }
  // The control closed the connection.
  bool Closed() const { return closed_; }
  void CloseConnection() {
    std::lock_guard lock(mutex_);
    // The socket is marked invalid under the lock, so a second call, as from the destructor after
    // a test closed the connection itself, closes nothing twice and Send stops using it.
    if (peer_ != INVALID_SOCKET) {
      shutdown(peer_, SD_BOTH);
      closesocket(peer_);
      peer_ = INVALID_SOCKET;
    }
  }

 private:
  void Run() {
    // One connection is accepted in the life of the peer, so a test that needs another connection
    // makes another TerminalPeer. The wait happens outside the lock; otherwise CloseConnection in
    // the destructor could not get in.
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    {
      std::lock_guard lock(mutex_);
      peer_ = s;
    }
    std::string rx;
    char buf[4096];
    while (!stop_) {
      int n = recv(s, buf, sizeof buf, 0);
      // Zero means an orderly close by the other side and a negative number an error, which
      // includes this side closing the socket itself. closed_ is set in each of these cases.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      for (int i = 0; i < n; ++i) {
        char c = buf[i];
        // TCP keeps no frame boundaries, so rx lives across the recv calls and collects a frame
        // that arrives in pieces. An STX starts over and drops an unfinished frame, and bytes
        // outside a frame are ignored. The frame is handed on at ETX without its STX and ETX.
        if (c == trax::link::STX)
          rx.assign(1, c);
        else if (!rx.empty()) {
          rx += c;
          if (c == trax::link::ETX) {
            Command(rx.substr(1, rx.size() - 2));
            rx.clear();
          }
        }
      }
    }
  }
  // Digits are read high first: "7E" gives 7 * 16 + 14 = 126. The callers pass two or four digits,
  // well within an int.
  static int Hex(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 16 + trax::link::HexValue(c);
    return v;
  }
  void Command(const std::string& t) {
    // Eight characters is the shortest content: two digits of operation code, four of argument
    // count and two more after the arguments. Anything shorter is dropped without an answer.
    if (t.size() < 8) return;
    traxsim::Frame f;
    f.opc = static_cast<std::uint8_t>(Hex(t.substr(0, 2)));
    std::size_t na = static_cast<std::size_t>(Hex(t.substr(2, 4)));
    // The arguments start at character 6, two digits each. For "7E00021234" and two closing
    // characters the count is 2 and end is 10, so the bytes at 6 and 8 are read: 0x12 and 0x34.
    // The test against t.size() keeps a count larger than the content from reading past its end.
    std::size_t end = 6 + 2 * na;
    for (std::size_t i = 6; i + 1 < end && i + 1 < t.size(); i += 2)
      f.args.push_back(static_cast<std::uint8_t>(Hex(t.substr(i, 2))));
    // The two characters at end are skipped unchecked, and an ETB right behind them announces an
    // extension. In the example with end 10 the ETB would be at 12 and the extension would start
    // at 13, with four digits of length followed by its bytes. A length beyond what was received
    // gives a shorter extension.
    if (t.size() > end + 3 && t[end + 2] == trax::link::ETB) {
      std::string ext = t.substr(end + 3);
      std::size_t n = static_cast<std::size_t>(Hex(ext.substr(0, 4)));
      for (std::size_t i = 0; i < n && 4 + 2 * i + 1 < ext.size(); ++i)
        f.ext.push_back(static_cast<std::uint8_t>(Hex(ext.substr(4 + 2 * i, 2))));
    }
    if (mute_) return;
    // The lock is held while the terminal handles the frame and while its answers go out, so a
    // report from the test's thread cannot slip in between the answers. Send takes no lock of its
    // own, because std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mutex_);
    std::vector<std::string> notes;
    for (const traxsim::Frame& a : term_.Handle(f, notes)) Send(a);
  }
  void Send(const traxsim::Frame& f) {
    // BuildFrame takes the arguments and the extension in one buffer with a count for each. Two
    // argument bytes and three extension bytes make five bytes with the counts 2 and 3.
    traxsim::Bytes all = f.args;
    all.insert(all.end(), f.ext.begin(), f.ext.end());
    std::string frame =
        trax::link::BuildFrame(f.opc, static_cast<trax::Integer>(f.args.size()), all,
                               static_cast<trax::Integer>(f.ext.size()), false);
    // Without a connection the frame is dropped, not queued. A test therefore waits for an event
    // of the terminal, such as AnsHotReset, before it asks for reports. The caller holds mutex_.
    if (peer_ != INVALID_SOCKET) send(peer_, frame.data(), static_cast<int>(frame.size()), 0);
  }

  traxsim::Terminal term_;
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  // Guards term_ and peer_, which the test's thread and the socket thread both use. The flags
  // below are atomic because they are read and set without it.
  std::mutex mutex_;
  std::atomic<bool> stop_{false}, mute_{false}, closed_{false};
  std::thread thread_;
};

// Prepares the main thread for the whole run. It joins a single-threaded apartment, since the
// control belongs to the thread that made it, and the tests then pump messages on that thread to
// get their events. Winsock is started for the sockets of the terminal.
class ComEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  void TearDown() override {
    WSACleanup();
    CoUninitialize();
  }
};
// The initialiser registers the environment while statics are set up, before the tests run.
// googletest takes ownership of the object, so nothing here deletes it, and the variable exists
// just to make the call happen.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// The control of one test, released at the end.
struct Control {
  // The pointer is null when the component cannot be created, so tests assert on it first. A test
  // that releases the control itself must set it to null, or the destructor would release it
  // again.
  IDispatch* d = CreateControl();
  ~Control() {
    if (d) d->Release();
  }
};

// ------------------------------------------------------------------------------ the type library

// The IDL type a parameter has in the type library.
std::pair<VARTYPE, VARTYPE> TypeOf(const TYPEDESC& t) {
  // For a pointer or a SAFEARRAY the description holds a second one for what it refers to. The
  // pair is the outer type and the one directly inside it; deeper levels are not looked at.
  if (t.vt == VT_PTR || t.vt == VT_SAFEARRAY) return {t.vt, t.lptdesc->vt};
  return {t.vt, VT_EMPTY};
}

// An Integer by value gives {VT_I2, VT_EMPTY} and by reference {VT_PTR, VT_I2}. A byte array by
// reference is a pointer to a SAFEARRAY, and as TypeOf looks one level down, its element type is
// compared only where the array is passed by value.
std::pair<VARTYPE, VARTYPE> Expected(trax::ParamType t, bool byRef) {
  VARTYPE base = Sink::VarTypeOf(t);
  if (t == trax::ParamType::ByteArray) {
    if (byRef) return {VT_PTR, VT_SAFEARRAY};
    return {VT_SAFEARRAY, VT_UI1};
  }
  if (byRef) return {VT_PTR, base};
  return {base, VT_EMPTY};
}

TEST(TypeLibrary, RegisteredWithTheMethodsAndEventsOfTheTables) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadRegTypeLib(kLibid, trax::com::kLibraryMajor, trax::com::kLibraryMinor, 0, &lib),
            S_OK);

  ITypeInfo* methods = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kIid, &methods), S_OK);
  TYPEATTR* attr = nullptr;
  methods->GetTypeAttr(&attr);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  const auto& table = trax::MethodTable();
  // The counts must agree before the loop, which uses one index for the library and for the table.
  // An assertion that fails here prevents reads past the end of either.
  ASSERT_EQ(attr->cFuncs, table.size());
  methods->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < table.size(); ++i) {
    const trax::MethodInfo& m = table[i];
    SCOPED_TRACE(std::string(m.name));
    FUNCDESC* f = nullptr;
    ASSERT_EQ(methods->GetFuncDesc(i, &f), S_OK);
    EXPECT_EQ(f->memid, static_cast<MEMBERID>(i + 1));  // interface order
    // GetNames gives the method's name first and then those of its parameters, each a BSTR that
    // the caller must free. Only the first one is compared.
    BSTR names[16] = {};
    UINT got = 0;
    methods->GetNames(f->memid, names, 16, &got);
    EXPECT_EQ(trax::com::WideToUtf8(names[0], SysStringLen(names[0])), m.name);
    ASSERT_EQ(static_cast<std::size_t>(f->cParams), m.paramCount);
    for (UINT k = 0; k < got; ++k) SysFreeString(names[k]);
    VARTYPE result = m.result == trax::ResultType::Byte   ? VT_UI1
                     : m.result == trax::ResultType::Text ? VT_BSTR
                                                          : VT_VOID;
    EXPECT_EQ(f->elemdescFunc.tdesc.vt, result);
    for (SHORT k = 0; k < f->cParams; ++k) {
      const trax::ParamInfo& p = m.params[k];
      const ELEMDESC& e = f->lprgelemdescParam[k];
      EXPECT_EQ(TypeOf(e.tdesc), Expected(p.type, trax::IsByRef(p.mode))) << p.name;
      USHORT flags = e.paramdesc.wParamFlags;
      EXPECT_EQ((flags & PARAMFLAG_FOUT) != 0, trax::IsByRef(p.mode)) << p.name;
      EXPECT_EQ((flags & PARAMFLAG_FOPT) != 0, trax::IsOptional(p.mode)) << p.name;
      // A number's default is in the library (a text's on a reference is not: widl).
      if (trax::IsOptional(p.mode) && !p.def.text) {
        // The structure behind pparamdescex is there only when the flag says so. The assertion
        // stops the test before the next lines follow that pointer.
        ASSERT_TRUE(flags & PARAMFLAG_FHASDEFAULT) << p.name;
        Var d;
        // The library stores a default in the type of its parameter. Converting it to a Long
        // allows one comparison with the table's number, whatever that type is.
        VariantChangeType(&d.v, &e.paramdesc.pparamdescex->varDefaultValue, 0, VT_I4);
        EXPECT_EQ(V_I4(&d.v), p.def.number) << p.name;
      }
    }
    methods->ReleaseFuncDesc(f);
  }
  methods->Release();

  ITypeInfo* events = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kEventIid, &events), S_OK);
  events->GetTypeAttr(&attr);
  const auto& eventTable = trax::EventTable();
  ASSERT_EQ(attr->cFuncs, eventTable.size());
  events->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < eventTable.size(); ++i) {
    const trax::EventInfo& e = eventTable[i];
    SCOPED_TRACE(std::string(e.name));
    FUNCDESC* f = nullptr;
    ASSERT_EQ(events->GetFuncDesc(i, &f), S_OK);
    // Events are matched by the DISPID in their table, unlike the methods, whose id is their
    // position plus one.
    EXPECT_EQ(f->memid, e.dispid);
    ASSERT_EQ(static_cast<std::size_t>(f->cParams), e.paramCount);
    for (SHORT k = 0; k < f->cParams; ++k)
      EXPECT_EQ(TypeOf(f->lprgelemdescParam[k].tdesc), Expected(e.params[k].type, true));
    events->ReleaseFuncDesc(f);
  }
  events->Release();

  // The class with both interfaces as its defaults, the events as its source.
  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kClsid, &coclass), S_OK);
  coclass->GetTypeAttr(&attr);
  ASSERT_EQ(attr->cImplTypes, 2);
  coclass->ReleaseTypeAttr(attr);
  // The flags are gathered in a set because the order in which the class lists its two interfaces
  // is of no account. One must be the plain default and the other the default source.
  std::set<int> flags;
  for (UINT i = 0; i < 2; ++i) {
    INT f = 0;
    coclass->GetImplTypeFlags(i, &f);
    flags.insert(f);
  }
  EXPECT_EQ(flags,
            (std::set<int>{IMPLTYPEFLAG_FDEFAULT, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}));
  coclass->Release();
  lib->Release();
}

TEST(TypeLibrary, TheObjectNamesItsClassAndEventInterface) {
  Control c;
  ASSERT_TRUE(c.d);
  IProvideClassInfo2* info = nullptr;
  ASSERT_EQ(c.d->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info)), S_OK);
  GUID g{};
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &g), S_OK);
  EXPECT_EQ(g, kEventIid);
  EXPECT_EQ(info->GetGUID(0x7777, &g), E_INVALIDARG);
  ITypeInfo* cls = nullptr;
  ASSERT_EQ(info->GetClassInfo(&cls), S_OK);
  TYPEATTR* attr = nullptr;
  cls->GetTypeAttr(&attr);
  EXPECT_EQ(attr->guid, kClsid);
  cls->ReleaseTypeAttr(attr);
  cls->Release();
  EXPECT_EQ(info->GetClassInfo(nullptr), E_POINTER);
  info->Release();

  UINT n = 0;
  EXPECT_EQ(c.d->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 1u);
  ITypeInfo* ti = nullptr;
  // GetTypeInfoCount answered 1, so 0 is the only valid index and 1 is the first one out of range.
  EXPECT_EQ(c.d->GetTypeInfo(1, 0, &ti), DISP_E_BADINDEX);
  ASSERT_EQ(c.d->GetTypeInfo(0, 0, &ti), S_OK);
  ti->GetTypeAttr(&attr);
  EXPECT_EQ(attr->guid, kIid);
  ti->ReleaseTypeAttr(attr);
  ti->Release();
}

// ------------------------------------------------------------------------------ late binding

TEST(LateBinding, NamesAreFoundWhateverTheirCase) {
  Control c;
  ASSERT_TRUE(c.d);
  struct Case {
    std::vector<std::wstring> names;
    std::vector<DISPID> ids;
    HRESULT hr;
  } const cases[] = {
      {{L"GetVersion"}, {1}, S_OK},
      {{L"getversion"}, {1}, S_OK},
      {{L"USERDELALL"}, {64}, S_OK},
      {{L"openporttcp", L"IREMOTEPORT", L"sAddress"}, {5, 1, 0}, S_OK},
      {{L"OpenPortTCP", L"nothing"}, {5, DISPID_UNKNOWN}, DISP_E_UNKNOWNNAME},
      {{L"NoSuchMethod"}, {DISPID_UNKNOWN}, DISP_E_UNKNOWNNAME},
      {{L""}, {DISPID_UNKNOWN}, DISP_E_UNKNOWNNAME},
      {{L"GetVersio"}, {DISPID_UNKNOWN}, DISP_E_UNKNOWNNAME},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(trax::com::WideToUtf8(k.names[0].c_str(), k.names[0].size()));
    std::vector<LPOLESTR> names;
    for (const auto& n : k.names) names.push_back(const_cast<LPOLESTR>(n.c_str()));
    // The ids start as 12345, so an entry that GetIDsOfNames leaves unwritten differs both from a
    // real id and from DISPID_UNKNOWN. In the case with the parameter "nothing", the method still
    // gets its id 5 although the call as a whole fails.
    std::vector<DISPID> ids(names.size(), 12345);
    EXPECT_EQ(
        c.d->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0, ids.data()),
        k.hr);
    EXPECT_EQ(ids, k.ids);
  }
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(L"GetVersion");
  // A missing array is a bad argument, while a null entry inside a proper array is merely a name
  // that is not known.
  EXPECT_EQ(c.d->GetIDsOfNames(IID_NULL, nullptr, 1, 0, &id), E_INVALIDARG);
  EXPECT_EQ(c.d->GetIDsOfNames(IID_NULL, &name, 1, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(c.d->GetIDsOfNames(IID_IDispatch, &name, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
  LPOLESTR none = nullptr;
  EXPECT_EQ(c.d->GetIDsOfNames(IID_NULL, &none, 1, 0, &id), DISP_E_UNKNOWNNAME);
}

// What a script may pass, without a link: every command method answers 1 (no link) once its
// arguments convert; an argument that does not is refused with its place in rgvarg.
TEST(LateBinding, ArgumentsAreCoercedAsAutomationDoes) {
  Control c;
  ASSERT_TRUE(c.d);
  const UINT kNone = 0xFFFF;
  struct Case {
    const char* name;
    const char* method;
    std::vector<Var> args;
    HRESULT hr;
    UINT argError;  // index in rgvarg (last argument first)
    // The answer is 1 without a link, 3 for an empty address and -1 where the call was refused. A
    // port of 40000 passes as a Long and also as the Integer with the same bits, 40000 - 65536 =
    // -25536.
    int result;
  } const cases[] = {
      {"I2 and I4 for Bytes", "ActivateRelay", {I2(1), I4(20)}, S_OK, kNone, 1},
      {"R8 rounds", "ActivateRelay", {R8(2.0), R8(254.6)}, S_OK, kNone, 1},
      {"numeric strings", "ActivateRelay", {Str(L"3"), Str(L" 7")}, S_OK, kNone, 1},
      {"Boolean from a string and a number", "SwitchRelay", {I2(1), Str(L"True")}, S_OK, kNone, 1},
      {"Boolean from I4", "SwitchRelay", {I2(1), I4(-1)}, S_OK, kNone, 1},
      {"Byte overflow, first argument", "ActivateRelay", {I4(300), I2(1)}, DISP_E_OVERFLOW, 1, -1},
      {"Byte overflow, second argument", "ActivateRelay", {I2(1), I2(-1)}, DISP_E_OVERFLOW, 0, -1},
      {"a port above 65535", "OpenPortTCP", {Str(L"x"), I4(70000)}, DISP_E_OVERFLOW, 0, -1},
      {"a port below -32768", "OpenPortTCP", {Str(L"x"), I4(-32769)}, DISP_E_OVERFLOW, 0, -1},
      {"a port above 32767 as a Long", "OpenPortTCP", {Str(L""), I4(40000)}, S_OK, kNone, 3},
      {"a port above 32767 as its Integer", "OpenPortTCP", {Str(L""), I2(-25536)}, S_OK, kNone, 3},
      {"Integer overflow",
       "SetConfigOCX",
       {Str(L"PAR_RETRY_NUM"), I4(40000)},
       DISP_E_OVERFLOW,
       0,
       -1},
      {"not a number", "ActivateRelay", {Str(L"abc"), I2(1)}, DISP_E_TYPEMISMATCH, 1, -1},
      {"Null for a Byte", "ActivateRelay", {I2(1), Null()}, DISP_E_TYPEMISMATCH, 0, -1},
      {"Null for a String", "WriteDisplay", {Null()}, DISP_E_TYPEMISMATCH, 0, -1},
      {"an array for a Byte",
       "ActivateRelay",
       {ScriptArray({I2(1)}), I2(1)},
       DISP_E_TYPEMISMATCH,
       1,
       -1},
      {"a number for a String", "WriteDisplay", {I4(42)}, S_OK, kNone, 1},
      {"a null BSTR is empty", "OpenPortTCP", {Str(nullptr)}, S_OK, kNone, 3},
      {"a byte string above U+00FF",
       "OutputFP",
       {Str(L"05"), Str(L"\u0100")},
       DISP_E_OVERFLOW,
       0,
       -1},
      {"a byte string within U+00FF",
       "OutputFP",
       {Str(L"05"), Str(L"\u00ff\u0001")},
       S_OK,
       kNone,
       1},
      {"missing required", "ActivateRelay", {I2(1)}, DISP_E_PARAMNOTOPTIONAL, kNone, -1},
      {"missing marked", "ActivateRelay", {I2(1), Missing()}, DISP_E_PARAMNOTOPTIONAL, 0, -1},
      {"missing optional", "OpenPortTCP", {Str(L""), Missing(), Missing()}, S_OK, kNone, 3},
      {"extra", "ActivateRelay", {I2(1), I2(1), I2(1)}, DISP_E_BADPARAMCOUNT, kNone, -1},
      {"extra for none", "TestNodeLink", {I2(1)}, DISP_E_BADPARAMCOUNT, kNone, -1},
      {"script array for Byte()",
       "SendTrama",
       {I2(1), I2(2), ScriptArray({I2(0), I2(5), I4(6)})},
       S_OK,
       kNone,
       1},
      {"script array with a bad element",
       "SendTrama",
       {I2(1), I2(2), ScriptArray({I2(0), I2(5), I4(256)})},
       DISP_E_OVERFLOW,
       0,
       -1},
      {"a number for Byte()", "SendTrama", {I2(1), I2(2), I2(3)}, DISP_E_TYPEMISMATCH, 0, -1},
  };
  // One control serves the whole table and stays without a link. The OpenPortTCP rows whose
  // arguments convert give an empty address, so they answer 3 without connecting; those with the
  // address "x" fail on the port first. For {I4(300), I2(1)} rgvarg is {1, 300}, so the error
  // index is 1.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome o = Call(c.d, k.method, k.args);
    EXPECT_EQ(o.hr, k.hr);
    EXPECT_EQ(o.argError, k.argError);
    EXPECT_EQ(ResultByte(o), k.result);
  }
}

TEST(LateBinding, FlagsMembersAndNullPointers) {
  Control c;
  ASSERT_TRUE(c.d);
  // GetVersion as a method and as a property read (what VBScript sends without parentheses).
  for (WORD flags : {WORD(DISPATCH_METHOD), WORD(DISPATCH_PROPERTYGET),
                     WORD(DISPATCH_METHOD | DISPATCH_PROPERTYGET)}) {
    Outcome o = CallRaw(c.d, 1, {}, flags);
    ASSERT_EQ(o.hr, S_OK);
    ASSERT_EQ(V_VT(&o.result.v), VT_BSTR);
    EXPECT_STREQ(V_BSTR(&o.result.v), L"VER 3.85f");
  }
  EXPECT_EQ(CallRaw(c.d, 1, {}, DISPATCH_PROPERTYPUT).hr, DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(CallRaw(c.d, 0, {}).hr, DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(CallRaw(c.d, 65, {}).hr, DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(CallRaw(c.d, -1, {}).hr, DISP_E_MEMBERNOTFOUND);
  // ClosePort returns nothing.
  Outcome closed = CallRaw(c.d, 3, {});
  EXPECT_EQ(closed.hr, S_OK);
  EXPECT_EQ(V_VT(&closed.result.v), VT_EMPTY);

  // No DISPPARAMS, no result, no EXCEPINFO, no argument error.
  EXPECT_EQ(c.d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(c.d->Invoke(36, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTOPTIONAL);
  // Two arguments are announced but there is no array to hold them. The next structure does the
  // same with a named argument that has no id. Both must be refused before the null pointers are
  // followed.
  DISPPARAMS broken{nullptr, nullptr, 2, 0};
  EXPECT_EQ(c.d->Invoke(36, IID_NULL, 0, DISPATCH_METHOD, &broken, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  DISPPARAMS namedWithoutIds{nullptr, nullptr, 0, 1};
  EXPECT_EQ(
      c.d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &namedWithoutIds, nullptr, nullptr, nullptr),
      E_INVALIDARG);
  EXPECT_EQ(c.d->Invoke(1, IID_IDispatch, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  // A reference that points nowhere.
  Var nowhere;
  // The tag promises an Integer in the host's storage, but the pointer is null. It is the second
  // of two arguments, so the refusal names index 0.
  V_VT(&nowhere.v) = VT_BYREF | VT_I2;
  V_I2REF(&nowhere.v) = nullptr;
  Outcome o = Call(c.d, "ActivateRelay", {I2(1), nowhere});
  V_VT(&nowhere.v) = VT_EMPTY;
  EXPECT_EQ(o.hr, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(o.argError, 0u);

  // Named arguments by the DISPIDs of their names.
  Var args[2] = {I2(5), Str(L"")};  // iRemotePort, sAddress, last first
  DISPID named[2] = {1, 0};
  // Passing the address of the first VARIANT for an array of Var relies on Var holding nothing but
  // its VARIANT. A further field would break the spacing that Invoke expects.
  DISPPARAMS p{&args[0].v, named, 2, 2};
  Var r;
  EXPECT_EQ(c.d->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &p, &r.v, nullptr, nullptr), S_OK);
  EXPECT_EQ(V_UI1(&r.v), 3);  // empty address
  // The same parameter is named twice, which leaves the other without a value, and the call is
  // refused.
  DISPID twice[2] = {0, 0};
  DISPPARAMS q{&args[0].v, twice, 2, 2};
  EXPECT_EQ(c.d->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &q, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
}

// By-reference parameters come back where the method writes them, into the host's VARIANT
// (VT_BYREF|VT_VARIANT, as scripts pass variables) or its typed storage.
TEST(LateBinding, ByReferenceParametersAreWrittenBack) {
  Control c;
  ASSERT_TRUE(c.d);
  TerminalPeer term(10, 100);
  ASSERT_EQ(ResultByte(Call(c.d, "OpenPortTCP", {Str(L"127.0.0.1"), I4(term.port())})), 0);

  // OpenPortCom writes its default settings into an empty text, even with a link open (1).
  Var port = I2(1), settings = Str(L"");
  ASSERT_EQ(ResultByte(Call(c.d, "OpenPortCom", {RefTo(port), RefTo(settings)})), 1);
  ASSERT_EQ(V_VT(&settings.v), VT_BSTR);
  EXPECT_STREQ(V_BSTR(&settings.v), L"19200,n,8,1");
  EXPECT_EQ(V_VT(&port.v), VT_I2);  // unchanged: left as the host gave it

  BSTR typed = SysAllocString(L"");
  BYTE portNo = 1;
  Ref refs[2];
  // Here the references point straight at a BYTE and a BSTR, the way a typed host passes them,
  // with no VARIANT in between. The host owns the string in typed before and after the call and
  // frees what it finds there.
  V_VT(&refs[0].v) = VT_BYREF | VT_UI1;
  V_UI1REF(&refs[0].v) = &portNo;
  V_VT(&refs[1].v) = VT_BYREF | VT_BSTR;
  V_BSTRREF(&refs[1].v) = &typed;
  Outcome o = CallRaw(c.d, IdOf(c.d, L"OpenPortCom"), {refs[0].v, refs[1].v});
  EXPECT_EQ(ResultByte(o), 1);
  EXPECT_STREQ(typed, L"19200,n,8,1");
  SysFreeString(typed);

  // A literal (by value) is left alone; so is a text that the method keeps.
  Outcome literal = Call(c.d, "OpenPortCom", {I2(1), Str(L"")});
  EXPECT_EQ(ResultByte(literal), 1);
  Var kept = Str(L"9600,e,7,1");
  EXPECT_EQ(ResultByte(Call(c.d, "OpenPortCom", {RefTo(port), RefTo(kept)})), 1);
  EXPECT_STREQ(V_BSTR(&kept.v), L"9600,e,7,1");

  // SendTrama with a script array: index i is Arg(i); the array the host gave stays its own.
  ASSERT_EQ(ResultByte(Call(c.d, "SetUpOrvantPlus", {I2(100)})), 0);
  // With na = 2 the arguments are the elements at 1 and 2, that is 0x12 and 0x34. The 99 at index
  // 0 is there because a script's array starts at 0, and it belongs to no argument.
  Var op = I2(0x7E), na = I2(2), arr = ScriptArray({I2(99), I2(0x12), I2(0x34)});
  EXPECT_EQ(ResultByte(Call(c.d, "SendTrama", {RefTo(op), RefTo(na), RefTo(arr)})), 0);
  EXPECT_EQ(V_VT(&arr.v), VT_ARRAY | VT_VARIANT);
  ClosePortOf(c.d);
}

// A Byte() argument is read by the array's element count and its own element type: the lower
// bound decides nothing but which indices the elements have, an index beyond the 880 that a
// frame can carry is refused before anything is made of the array, and an array whose elements
// are not of the type its VARIANT names is a type mismatch.
TEST(LateBinding, ByteArraysAreReadByTheirCountAndTheirOwnElementType) {
  Control c;
  ASSERT_TRUE(c.d);
  std::vector<int> up880(880);
  // The values run from 0 to 250 and repeat, so they fit a Byte, and a result shifted by one
  // element would not compare equal.
  for (std::size_t i = 0; i < up880.size(); ++i) up880[i] = static_cast<int>(i % 251);
  std::vector<int> up881 = up880;
  up881.push_back(1);
  const trax::ByteArray all880(up880.begin(), up880.end());
  // Elements count by their index, not by their place. Six elements from -3 have the indices -3 to
  // 2, so only the last two, 5 and 6, are at 1 and 2. Two elements from 3 leave the indices 1 and
  // 2 as zeros. A single element near the top of the range would need two billion zeros, hence the
  // refusal.
  struct Case {
    const char* name;
    Var array;
    HRESULT hr;
    trax::ByteArray bytes;  // what the method gets, element 0 being index 1
  } const cases[] = {
      {"a script's array from 0", TypedArray(VT_VARIANT, 0, {9, 1, 2}), S_OK, {1, 2}},
      {"bytes from 1 to 880", TypedArray(VT_UI1, 1, up880), S_OK, all880},
      {"bytes from 1 to 881", TypedArray(VT_UI1, 1, up881), DISP_E_OVERFLOW, {}},
      {"a lower bound below 1", TypedArray(VT_UI1, -3, {1, 2, 3, 4, 5, 6}), S_OK, {5, 6}},
      {"a lower bound above 1: the indices below it are 0",
       TypedArray(VT_UI1, 3, {7, 8}),
       S_OK,
       {0, 0, 7, 8}},
      {"Long elements, coerced", TypedArray(VT_I4, 1, {5, 255}), S_OK, {5, 255}},
      {"a Long element out of the range of a Byte",
       TypedArray(VT_I4, 1, {256}),
       DISP_E_OVERFLOW,
       {}},
      {"one element at 2,000,000,000", TypedArray(VT_UI1, 2000000000, {1}), DISP_E_OVERFLOW, {}},
      {"one element at LONG_MAX", TypedArray(VT_UI1, LONG_MAX, {1}), DISP_E_OVERFLOW, {}},
      {"no element at 2,000,000,000", TypedArray(VT_UI1, 2000000000, {}), S_OK, {}},
      {"a bare descriptor of bytes", BareByteArray({3, 4}, VT_UI1), S_OK, {3, 4}},
      {"a bare descriptor of bytes labelled Long()",
       BareByteArray({3, 4, 5, 6}, VT_I4),
       DISP_E_TYPEMISMATCH,
       {}},
      {"a String array labelled Byte()",
       TypedArray(VT_BSTR, 1, {1, 2}, VT_UI1),
       DISP_E_TYPEMISMATCH,
       {}},
      {"a VARIANT array labelled Long()",
       TypedArray(VT_VARIANT, 1, {1, 2}, VT_I4),
       DISP_E_TYPEMISMATCH,
       {}},
      {"a Byte array labelled VARIANT()",
       TypedArray(VT_UI1, 1, {2, 3}, VT_VARIANT),
       DISP_E_TYPEMISMATCH,
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    trax::Value got;
    // Each array is converted directly first, which shows the bytes themselves. The call through
    // Invoke afterwards shows that the same failure reaches the host with the index of the
    // argument.
    EXPECT_EQ(trax::com::FromVariant(k.array.v, trax::ParamType::ByteArray, got), k.hr);
    if (SUCCEEDED(k.hr)) {
      EXPECT_EQ(got, trax::Value{k.bytes});
    }
    // Through Invoke: SendTrama's Arg, rgvarg[0]; without a link the call answers 1.
    Outcome o = Call(c.d, "SendTrama", {I2(1), I2(0), k.array});
    EXPECT_EQ(o.hr, k.hr);
    EXPECT_EQ(o.argError, SUCCEEDED(k.hr) ? 0xFFFFu : 0u);
    EXPECT_EQ(ResultByte(o), SUCCEEDED(k.hr) ? 1 : -1);
  }

  // Written back into a reference to an array, the same rule: a String array labelled Byte()
  // is refused and left as it was.
  Var strings = TypedArray(VT_BSTR, 1, {1, 2});
  Ref ref;
  V_VT(&ref.v) = VT_BYREF | VT_ARRAY | VT_UI1;
  // The reference points at the array pointer inside strings, which stays the owner. A write that
  // went ahead would put a byte array in place of the strings, or bytes over their pointers.
  V_ARRAYREF(&ref.v) = &V_ARRAY(&strings.v);
  EXPECT_EQ(
      trax::com::WriteBack(ref.v, trax::ParamType::ByteArray, trax::Value{trax::ByteArray{7}}),
      DISP_E_TYPEMISMATCH);
  BSTR first = nullptr;
  LONG one = 1;
  // SafeArrayGetElement hands out a copy of the string, so it is freed here while the array keeps
  // its own.
  ASSERT_EQ(SafeArrayGetElement(V_ARRAY(&strings.v), &one, &first), S_OK);
  EXPECT_STREQ(first, L"1");
  SysFreeString(first);
}

// Scripts pass their variables as references to VARIANTs, and a variable may itself hold a
// reference: a chain is followed 8 references deep to read the argument and to write it back,
// and refused when it goes further (one that refers to itself has no end).
TEST(LateBinding, ReferenceChainsAreFollowedEightDeep) {
  Control c;
  ASSERT_TRUE(c.d);
  const DISPID openPortCom = IdOf(c.d, L"OpenPortCom");
  // The depths are the shortest chain, the longest accepted one and the first one beyond the
  // limit.
  for (std::size_t depth : {1, 8, 9}) {
    SCOPED_TRACE(depth);
    Var settings = Str(L"");
    Chain chain(depth, &settings.v);
    // Port 0: OpenPortCom writes its default settings and answers 2 without opening anything.
    Outcome o = CallRaw(c.d, openPortCom, {I2(0).v, chain.links[0].v});
    if (depth <= 8) {
      EXPECT_EQ(o.hr, S_OK);
      EXPECT_EQ(ResultByte(o), 2);
      EXPECT_STREQ(V_BSTR(&settings.v), L"19200,n,8,1");
    } else {
      EXPECT_EQ(o.hr, DISP_E_TYPEMISMATCH);
      EXPECT_EQ(o.argError, 0u);
      EXPECT_STREQ(V_BSTR(&settings.v), L"");
    }
  }
  // The VARIANT refers to itself, so following it without a limit would never end. The argument
  // list holds a copy, whose pointer still leads to self. Reading and writing back must both give
  // up and leave the reference as it was.
  Ref self;
  V_VT(&self.v) = VT_BYREF | VT_VARIANT;
  V_VARIANTREF(&self.v) = &self.v;
  EXPECT_EQ(CallRaw(c.d, openPortCom, {I2(0).v, self.v}).hr, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(trax::com::WriteBack(self.v, trax::ParamType::Text, trax::Value{std::string("x")}),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(V_VARIANTREF(&self.v), &self.v);
}

// Why a call answered other than 0: the thread's error information names it, and a call that
// answers 0 clears it.
TEST(LateBinding, TheDetailOfAResultCodeIsTheThreadsErrorInformation) {
  Control c;
  ASSERT_TRUE(c.d);
  ISupportErrorInfo* support = nullptr;
  ASSERT_EQ(c.d->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(kIid), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IOleObject), S_FALSE);
  support->Release();

  ASSERT_EQ(ResultByte(Call(c.d, "TestNodeLink")), 1);  // no link
  IErrorInfo* info = nullptr;
  // GetErrorInfo takes the error object off the thread and passes its reference to the caller, who
  // releases it. It has to run on the thread that made the call, as the information is kept per
  // thread.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR text = nullptr;
  info->GetDescription(&text);
  EXPECT_GT(SysStringLen(text), 0u);
  SysFreeString(text);
  GUID g{};
  info->GetGUID(&g);
  EXPECT_EQ(g, kIid);
  info->Release();

  Var key = Str(L"PAR_RETRY_NUM"), value = I2(3);
  // This setting is accepted without a link and answers 0, which makes it a convenient successful
  // call. S_FALSE afterwards means that the thread holds no error object.
  ASSERT_EQ(ResultByte(Call(c.d, "SetConfigOCX", {RefTo(key), RefTo(value)})), 0);
  info = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
  if (info) info->Release();
}

// The apartment rule: a call from another thread is refused, not run there.
TEST(LateBinding, ACallFromAnotherThreadIsRefused) {
  Control c;
  ASSERT_TRUE(c.d);
  HRESULT hr = S_OK;
  // The pointer is handed over raw, without marshalling, so the control itself has to notice the
  // foreign thread. The join comes before hr is read, and hr starts as S_OK so that the refusal
  // must have been written.
  std::thread([&] { hr = CallRaw(c.d, 1, {}).hr; }).join();
  EXPECT_EQ(hr, RPC_E_WRONG_THREAD);
}

// The entry points: the class object of this class only, no aggregation, and the module in
// use while an object lives.
TEST(Module, EntryPointsAnswerForTheirClassOnly) {
  Control c;  // loads the module
  ASSERT_TRUE(c.d);
  HMODULE dll = GetModuleHandleW(L"PrTRAXIUMctl.dll");
  ASSERT_TRUE(dll);
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  using CanUnload = HRESULT(STDAPICALLTYPE*)();
  // The cast goes through void* because compilers warn about a direct cast between unrelated
  // function pointer types.
  auto get = reinterpret_cast<GetClassObject>(
      reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
  auto canUnload =
      reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
  ASSERT_TRUE(get && canUnload);
  // The pointer starts as something other than null, so that the check below shows the failing
  // call setting it to null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get(kIid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(get(kClsid, IID_IClassFactory, nullptr), E_POINTER);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IUnknown* made = nullptr;
  // Passing an outer object asks for aggregation, which the factory refuses. The next call asks a
  // new control for an interface it lacks; made must stay null, or the object would have been
  // leaked.
  EXPECT_EQ(factory->CreateInstance(c.d, IID_IUnknown, reinterpret_cast<void**>(&made)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&made)),
            E_NOINTERFACE);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);  // the factory and c.d hold it
  factory->Release();
  c.d->Release();
  c.d = nullptr;
  // The module counts its objects for the whole process. S_OK here therefore also depends on the
  // tests that ran earlier having released their controls.
  EXPECT_EQ(canUnload(), S_OK);
}

// ------------------------------------------------------------------------------ events

struct Step {
  const char* method;
  std::vector<Var> args;
};

// One scripted conversation: a terminal of the given model and variant, the call that sets the
// control up for it, then the commands, then the reports the terminal sends unasked. The reports
// are word lists for TerminalPeer::Report.
struct Session {
  const char* family;
  int model, variant;
  const char* setUp;
  std::vector<Var> setUpArgs;
  std::vector<Step> calls;
  std::vector<std::vector<std::string>> reports;
  std::vector<std::string> events;  // each must be seen
};

TEST(Events, EverySessionOfEachFamilyWithTheTablesTypes) {
  const Session sessions[] = {
      {"node and raw frames",
       10,
       100,
       "SetUpOrvantPlus",
       {I2(100)},
       {{"TestNodeLink", {}},
        {"GetFirmwareVersion", {}},
        {"GetFirmwareVersion3", {}},
        {"SendGCR", {Str(L"AB")}}},
       // A frame that no parser takes reaches the host raw (traxsim answers no unknown command).
       {{"send", "7F", "0102"}},
       {"AnsHotReset", "AnsTestNodeLink", "AnsGetFirmwareVersion", "AnsGetFirmwareVersion3",
        "AnsSendGCR", "AnsSendTrama"}},
      {"terminal",
       10,
       100,
       "SetUpOrvantPlus",
       {I2(100)},
       {{"SetCFG", {I2(1), I2(2), I2(3), I2(4), I2(5), I2(6)}},
        {"GetCFG", {}},
        {"SetCFG2", {I2(1), I2(2), I2(3), I2(4), I2(5), I2(6)}},
        {"GetCFG2", {}},
        {"FactoryCFG", {}},
        {"SetConfig", {I2(3), I2(200)}},
        {"GetConfig", {I2(3)}},
        {"SetConfigNet", {I2(1), Str(L"192.168.1.10")}},
        {"GetConfigNet", {I2(1)}},
        {"FactoryConfig", {}},
        {"ActivateDigitalOutput", {I2(1), I2(5)}},
        {"SwitchDigitalOutput", {I2(1), Bool(true)}},
        {"ActivateRelay", {I2(1), I2(5)}},
        {"SwitchRelay", {I2(1), Bool(true)}},
        {"ClearDisplay", {}},
        {"WriteDisplay", {Str(L"caf\u00e9")}},
        {"WriteDisplay2", {Str(L"hi"), I2(1), I2(1)}},
        {"ActivateBacklight", {I2(5)}},
        {"SwitchBacklight", {Bool(true)}},
        {"TxDigitalInput", {}},
        {"EnableOptBar", {}},
        {"DisableOptBar", {}},
        {"GetStatusReader", {I2(1)}}},
       {{"key", "5"},
        {"track", ";12=34?"},
        {"relay", "2", "1"},
        {"output", "1", "255"},
        {"input", "7"}},
       {"AnsSetCFG",
        "AnsGetCFG",
        "AnsSetCFG2",
        "AnsGetCFG2",
        "AnsFactoryCFG",
        "AnsSetConfig",
        "AnsGetConfig",
        "AnsSetConfigNet",
        "AnsGetConfigNet",
        "AnsFactoryConfig",
        "AnsActivateDigitalOutput",
        "AnsSwitchDigitalOutput",
        "AnsActivateRelay",
        "AnsSwitchRelay",
        "AnsClearDisplay",
        "AnsWriteDisplay",
        "AnsWriteDisplay2",
        "AnsActivateBacklight",
        "AnsSwitchBacklight",
        "OnDigitalInput",
        "AnsEnableOptBar",
        "AnsDisableOptBar",
        "AnsGetStatusReader",
        "OnKey",
        "OnTrack",
        "OnStatusRelay",
        "OnStatusDigitalOutput"}},
      {"records",
       10,
       100,
       "SetUpOrvantPlus",
       {I2(100)},
       {{"UserAdd", {Str(L"00000123AF")}},
        {"UserChk", {Str(L"00000123AF")}},
        {"UserNum", {}},
        {"UserGet", {I2(1)}},
        {"UserDel", {Str(L"00000123AF")}},
        {"UserDelAll", {}},
        {"LockTerminal", {Bool(true)}},
        {"SetOfflineMode", {Bool(false)}},
        {"AccessValidation", {I2(1)}},
        {"GetTALogCount", {}},
        {"GetTALog", {I2(0x01), I2(0x2C)}},
        {"DelAllTALog", {}},
        {"GetCrashInfo", {}},
        {"ClearCrashInfo", {}}},
       {{"idreq", "120A"},
        {"idreq2", "120A"},
        {"autoid", "0", "120A"},
        {"autoid2", "0", "3", "120A"},
        {"crash"}},
       {"AnsUserAdd", "AnsUserChk", "AnsUserNum", "AnsUserGet", "AnsUserDel", "AnsUserDelAll",
        "AnsLock", "AnsOfflineMode", "AnsGetTALogCount", "AnsGetTALog1", "AnsDelAllTALog",
        "AnsGetCrashInfo", "AnsClearCrashInfo", "IdentificationRequest", "IdentificationRequestV2",
        "AnsAutonomousIdentify", "AnsAutonomousIdentifyV2", "OnCrashInfo"}},
      {"fingerprint module and UARTs",
       10,
       100,
       "SetUpOrvantPlus",
       {I2(100)},
       {{"OutputFP", {Str(L"05"), Str(L"")}}, {"OutputUART", {I2(3), Str(L"FIM01"), Str(L"")}}},
       {},
       {"AnsOutputFP", "AnsInputFP", "AnsOutputUART", "AnsInputUART"}},
      {"the optic barrier of Model 5",
       5,
       0,
       "SetUpORVANT2",
       {I2(0)},
       {},
       {{"barrier", "ED"}},
       {"AnsHotReset", "AnsOpticBarrier"}},
      {"the operation-code error of Model 4",
       4,
       0,
       "SetUpLintaro",
       {I2(0)},
       {},
       {{"send", "FF"}},
       {"AnsHotReset", "ErrOpCode"}},
  };
  // Each session gets its own control, sink and terminal, so the events of one cannot satisfy
  // another. The locals are destroyed in reverse: the terminal, then the connection, then the
  // sink, then the control.
  for (const Session& s : sessions) {
    SCOPED_TRACE(s.family);
    Control c;
    ASSERT_TRUE(c.d);
    Sink sink;
    Connection conn;
    ASSERT_EQ(conn.Advise(c.d, &sink), S_OK);
    TerminalPeer term(s.model, s.variant);
    ASSERT_EQ(ResultByte(Call(c.d, "OpenPortTCP", {Str(L"127.0.0.1"), I4(term.port())})), 0);
    ASSERT_EQ(ResultByte(Call(c.d, s.setUp, s.setUpArgs)), 0);
    // The terminal has the connection and the model is ready.
    ASSERT_TRUE(PumpUntil([&] { return sink.Saw("AnsHotReset"); }));
    for (const Step& step : s.calls) {
      SCOPED_TRACE(step.method);
      // The count is taken before the call, so an event raised during the call itself also ends
      // the wait. A wait that runs out is not a failure here; the missing event is reported by
      // name at the end.
      std::size_t before = sink.seen.size();
      EXPECT_EQ(ResultByte(Call(c.d, step.method, step.args)), 0);
      // One command at a time: its answer before the next.
      PumpUntil([&] { return sink.seen.size() > before; }, 2000ms);
    }
    for (const auto& words : s.reports) {
      std::size_t before = sink.seen.size();
      term.Report(words);
      PumpUntil([&] { return sink.seen.size() > before; }, 2000ms);
    }
    // A call such as OutputFP leads to two events, and the wait above stops at the first. This
    // gives the later ones time to arrive before the lists are compared.
    Pump(200ms);
    for (const std::string& e : s.events) EXPECT_TRUE(sink.Saw(e)) << e;
    for (const Seen& e : sink.seen) {
      EXPECT_EQ(e.typeProblem, "") << e.name;
      // A time-out would mean that a command went unanswered, even if the expected events all came
      // in.
      EXPECT_NE(e.name, "NodeTimeOut");
    }
    ClosePortOf(c.d);
  }
}

TEST(Events, LinkEventsTimeOutAndClose) {
  Control c;
  ASSERT_TRUE(c.d);
  Sink sink;
  Connection conn;
  ASSERT_EQ(conn.Advise(c.d, &sink), S_OK);
  // A refused connection: TCPError with its number and text.
  unsigned short unused = 0;
  // The socket is bound but never listens, and closing it frees the port again. A connection to
  // that port on the local machine is then refused at once.
  closesocket(BindLoopback(unused));  // a port with no listener
  EXPECT_EQ(ResultByte(Call(c.d, "OpenPortTCP", {Str(L"127.0.0.1"), I4(unused)})), 4);
  PumpUntil([&] { return sink.Saw("TCPError"); });
  ASSERT_TRUE(sink.Saw("TCPError"));

  TerminalPeer term(10, 100);
  ASSERT_EQ(ResultByte(Call(c.d, "OpenPortTCP", {Str(L"127.0.0.1"), I4(term.port())})), 0);
  ASSERT_EQ(ResultByte(Call(c.d, "SetUpOrvantPlus", {I2(100)})), 0);
  PumpUntil([&] { return sink.Saw("AnsHotReset"); });
  Var key = Str(L"PAR_RETRY_TOUT"), ticks = I2(1), num = Str(L"PAR_RETRY_NUM"), one = I2(1);
  // Both settings are put at 1 so that the control gives up soon and NodeTimeOut arrives within
  // the 3 seconds of PumpUntil.
  ASSERT_EQ(ResultByte(Call(c.d, "SetConfigOCX", {RefTo(key), RefTo(ticks)})), 0);
  ASSERT_EQ(ResultByte(Call(c.d, "SetConfigOCX", {RefTo(num), RefTo(one)})), 0);
  term.Mute(true);
  // The call answers 0 although the terminal is mute: the code tells that the command was
  // accepted, and the missing answer shows up later as an event.
  ASSERT_EQ(ResultByte(Call(c.d, "TestNodeLink")), 0);
  EXPECT_TRUE(PumpUntil([&] { return sink.Saw("NodeTimeOut"); }));
  term.CloseConnection();
  EXPECT_TRUE(PumpUntil([&] { return sink.Saw("TCPClose"); }));
  for (const Seen& e : sink.seen) EXPECT_EQ(e.typeProblem, "") << e.name;
  // The error's number and text.
  for (const Seen& e : sink.seen)
    if (e.name == "TCPError") {
      // 10061 is WSAECONNREFUSED, the Winsock error for a port on which nothing listens.
      EXPECT_EQ(std::get<trax::Integer>(e.values[0]), 10061);
      EXPECT_FALSE(std::get<trax::String>(e.values[1]).empty());
    }
  ClosePortOf(c.d);
}

TEST(Events, SeveralSinksAndUnadviseFromInsideAHandler) {
  Control c;
  ASSERT_TRUE(c.d);
  Sink first, second, third;
  Connection a, b, d;
  ASSERT_EQ(a.Advise(c.d, &first), S_OK);
  ASSERT_EQ(b.Advise(c.d, &second), S_OK);
  ASSERT_EQ(d.Advise(c.d, &third), S_OK);
  EXPECT_NE(a.cookie, b.cookie);
  // The first sink ends its own connection and the third's at the first event.
  first.onEvent = [&](const Seen&) {
    // This runs while the control is delivering the event to its sinks in turn. The first has its
    // event already, the third is removed before its turn, and the second must still be served, so
    // the control's list changes during its own delivery.
    a.Unadvise();
    d.Unadvise();
  };
  TerminalPeer term(10, 100);
  ASSERT_EQ(ResultByte(Call(c.d, "OpenPortTCP", {Str(L"127.0.0.1"), I4(term.port())})), 0);
  ASSERT_EQ(ResultByte(Call(c.d, "SetUpOrvantPlus", {I2(100)})), 0);
  ASSERT_TRUE(PumpUntil([&] { return second.Saw("AnsHotReset"); }));
  ASSERT_EQ(ResultByte(Call(c.d, "TestNodeLink")), 0);
  ASSERT_TRUE(PumpUntil([&] { return second.Saw("AnsTestNodeLink"); }));
  EXPECT_EQ(first.seen.size(), 1u);
  EXPECT_EQ(third.seen.size(), 0u);  // unadvised before its turn
  EXPECT_EQ(second.seen.size(), 2u);
  EXPECT_EQ(first.refs, 1u);  // every reference the control took is given back
  EXPECT_EQ(third.refs, 1u);

  // The connection point's own checks.
  IConnectionPoint* p = b.point;
  DWORD cookie = 0;
  EXPECT_EQ(p->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(p->Unadvise(12345), CONNECT_E_NOCONNECTION);
  IID iid{};
  EXPECT_EQ(p->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, kEventIid);
  IEnumConnections* e = nullptr;
  ASSERT_EQ(p->EnumConnections(&e), S_OK);
  CONNECTDATA cd[4];
  ULONG n = 0;
  // Four connections are asked for and one is left, so the answer is S_FALSE with n = 1. The sink
  // pointer in the entry carries a reference, which is released below; otherwise the sink's count
  // would stay raised.
  EXPECT_EQ(e->Next(4, cd, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(cd[0].dwCookie, b.cookie);
  cd[0].pUnk->Release();
  e->Release();
  IConnectionPointContainer* cpc = nullptr;
  c.d->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
  IConnectionPoint* none = nullptr;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, &none), CONNECT_E_NOCONNECTION);
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* got[2] = {};
  EXPECT_EQ(points->Next(2, got, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  got[0]->Release();
  points->Release();
  cpc->Release();
  ClosePortOf(c.d);
}

// The host lets go of its last reference inside a handler: the control closes its link at
// once and raises nothing more, and the process goes on.
TEST(Events, HostReleasesTheControlInsideAHandler) {
  Sink sink;
  TerminalPeer term(10, 100);
  IDispatch* d = CreateControl();
  ASSERT_TRUE(d);
  {
    Connection conn;
    ASSERT_EQ(conn.Advise(d, &sink), S_OK);
    conn.point->Release();  // the connection ends with the control
    // With point set to null the destructor at the end of the block does not unadvise. The sink
    // stays connected although the host no longer holds the connection point, and only the end of
    // the control can end the connection.
    conn.point = nullptr;
  }
  ASSERT_EQ(ResultByte(Call(d, "OpenPortTCP", {Str(L"127.0.0.1"), I4(term.port())})), 0);
  ASSERT_EQ(ResultByte(Call(d, "SetUpOrvantPlus", {I2(100)})), 0);
  ASSERT_TRUE(PumpUntil([&] { return sink.Saw("AnsHotReset"); }));
  ASSERT_EQ(ResultByte(Call(d, "TestNodeLink")), 0);
  // The handler is set after AnsHotReset has been seen, so it is a later event that releases the
  // control. The test for null keeps a further event from releasing it twice.
  sink.onEvent = [&](const Seen&) {
    if (d) {
      d->Release();
      d = nullptr;
    }
  };
  term.Report({"key", "1"});
  // A second report follows the first, so there may be another event under way when the control is
  // released. The count taken below must not grow while messages are pumped for 300 ms more.
  term.Report({"key", "2"});
  ASSERT_TRUE(PumpUntil([&] { return d == nullptr; }));
  EXPECT_TRUE(PumpUntil([&] { return term.Closed(); }, 1000ms));  // the link closed at once
  std::size_t seen = sink.seen.size();
  Pump(300ms);
  EXPECT_EQ(sink.seen.size(), seen);
  EXPECT_EQ(sink.refs, 1u);  // the control gave its reference on the sink back
}

// ------------------------------------------------------------------------------ siting

TEST(Siting, AtlAxWinHostsTheControlByItsProgId) {
  HMODULE atl = LoadLibraryW(L"atl.dll");
  ASSERT_TRUE(atl);
  using Init = BOOL(WINAPI*)();
  using GetControl = HRESULT(WINAPI*)(HWND, IUnknown**);
  auto init = reinterpret_cast<Init>(reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxWinInit")));
  auto get =
      reinterpret_cast<GetControl>(reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxGetControl")));
  ASSERT_TRUE(init && get);
  // This registers the window class AtlAxWin. A window of that class reads its own title as a
  // ProgID and creates and sites the control by it while it is being created.
  ASSERT_TRUE(init());
  // A child of the message-only parent: no display is needed, the siting is the same.
  HWND host = CreateWindowExW(0, L"AtlAxWin", W(trax::com::kProgId).c_str(), WS_CHILD, 0, 0, 200,
                              100, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(host) << GetLastError();
  IUnknown* unk = nullptr;
  ASSERT_EQ(get(host, &unk), S_OK);
  ASSERT_TRUE(unk);
  IOleObject* ole = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)), S_OK);
  IOleClientSite* site = nullptr;
  EXPECT_EQ(ole->GetClientSite(&site), S_OK);
  EXPECT_TRUE(site);  // sited by the host window
  if (site) site->Release();
  DWORD misc = 0;
  EXPECT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
  EXPECT_TRUE(misc & OLEMISC_INVISIBLEATRUNTIME);
  CLSID cls{};
  EXPECT_EQ(ole->GetUserClassID(&cls), S_OK);
  EXPECT_EQ(cls, kClsid);
  ole->Release();
  IDispatch* d = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  Outcome v = CallRaw(d, 1, {});
  ASSERT_EQ(V_VT(&v.result.v), VT_BSTR);
  EXPECT_STREQ(V_BSTR(&v.result.v), L"VER 3.85f");
  d->Release();
  unk->Release();
  // The test's references are released first, and destroying the window then makes the container
  // let go of its own. The short pump runs the messages that this leaves in the queue.
  DestroyWindow(host);
  Pump(50ms);
}

TEST(Siting, PersistenceAndControlInterfacesAnswer) {
  Control c;
  ASSERT_TRUE(c.d);
  IPersistStreamInit* ps = nullptr;
  ASSERT_EQ(c.d->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&ps)), S_OK);
  EXPECT_EQ(ps->InitNew(), S_OK);
  EXPECT_EQ(ps->IsDirty(), S_FALSE);
  CLSID cls{};
  EXPECT_EQ(ps->GetClassID(&cls), S_OK);
  EXPECT_EQ(cls, kClsid);
  EXPECT_EQ(ps->GetClassID(nullptr), E_POINTER);
  ps->Release();
  // Windowless in place; drawn as a framed box where a form shows it at design time.
  IOleInPlaceObject* inPlace = nullptr;
  ASSERT_EQ(c.d->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)), S_OK);
  // The handle starts as a value other than null, so the check shows that GetWindow sets it to
  // null as well as failing.
  HWND own = reinterpret_cast<HWND>(1);
  EXPECT_EQ(inPlace->GetWindow(&own), E_FAIL);
  EXPECT_EQ(own, nullptr);
  EXPECT_EQ(inPlace->InPlaceDeactivate(), S_OK);
  inPlace->Release();
  IViewObject2* view = nullptr;
  ASSERT_EQ(c.d->QueryInterface(IID_IViewObject2, reinterpret_cast<void**>(&view)), S_OK);
  SIZEL size{};
  EXPECT_EQ(view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &size), S_OK);
  EXPECT_GT(size.cx, 0);
  // A memory device context needs no display. Fresh ones have a bitmap of a single pixel, so a
  // larger one is selected for the drawing.
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, 64, 32);
  HGDIOBJ old = SelectObject(dc, bitmap);
  RECTL bounds{0, 0, 64, 32};
  EXPECT_EQ(
      view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0),
      S_OK);
  EXPECT_EQ(
      view->Draw(DVASPECT_ICON, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0),
      DV_E_DVASPECT);
  EXPECT_EQ(
      view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, nullptr, nullptr, nullptr, 0),
      E_INVALIDARG);
  // The first bitmap goes back into the context before the new one is deleted, because GDI does
  // not delete a bitmap that is still selected.
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  view->Release();

  IOleControl* oc = nullptr;
  ASSERT_EQ(c.d->QueryInterface(IID_IOleControl, reinterpret_cast<void**>(&oc)), S_OK);
  CONTROLINFO ci{};
  // The caller states the size of the structure before the call, as COM does for structures that
  // may grow.
  ci.cb = sizeof ci;
  EXPECT_EQ(oc->GetControlInfo(&ci), S_OK);
  EXPECT_EQ(ci.cAccel, 0);
  // Frozen events are dropped.
  Sink sink;
  Connection conn;
  ASSERT_EQ(conn.Advise(c.d, &sink), S_OK);
  TerminalPeer term(10, 100);
  ASSERT_EQ(ResultByte(Call(c.d, "OpenPortTCP", {Str(L"127.0.0.1"), I4(term.port())})), 0);
  ASSERT_EQ(ResultByte(Call(c.d, "SetUpOrvantPlus", {I2(100)})), 0);
  ASSERT_TRUE(PumpUntil([&] { return sink.Saw("AnsHotReset"); }));
  EXPECT_EQ(oc->FreezeEvents(TRUE), S_OK);
  term.Report({"key", "1"});
  // This gives the report time to cross the socket and reach the control while events are frozen.
  // Without the wait, the missing OnKey would prove nothing.
  Pump(300ms);
  EXPECT_FALSE(sink.Saw("OnKey"));
  EXPECT_EQ(oc->FreezeEvents(FALSE), S_OK);
  term.Report({"key", "2"});
  EXPECT_TRUE(PumpUntil([&] { return sink.Saw("OnKey"); }));
  oc->Release();
  IUnknown* none = nullptr;
  EXPECT_EQ(c.d->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  EXPECT_EQ(c.d->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  ClosePortOf(c.d);
}

}  // namespace
