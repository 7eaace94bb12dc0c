/*
 * Carries a host's calls to the C++ control and the control's events back to the host.
 * GetIDsOfNames turns names into DISPIDs from the method table, and Invoke uses the DISPID to find
 * the same row again, converts the arguments, runs the method and copies changed values back.
 * While a method runs, or later from the message loop, the control may raise events, which reach
 * Fire through adapter_ and go out to the advised sinks. Both paths can run host code that drops
 * the last reference, so each holds a reference of its own meanwhile.
 */
#include "com/object.h"

#include <oleauto.h>
#include <olectl.h>

#include <new>
#include <string>
#include <utility>

#include "com/com_types.h"
#include "com/dispatch.h"
#include "com/enumerator.h"
#include "com/ids.h"
#include "com/module.h"
#include "com/registry.h"
#include "com/variants.h"
#include "platform/win32_platform.h"

namespace trax::com {

// ----------------------------------------------------------------------------- the object

ControlObject::ControlObject()
    : thread_(GetCurrentThreadId()),
      point_(*static_cast<IDispatch*>(this)),
      adapter_([this](const EventInfo& e, std::vector<Value>& p) { Fire(e, p); }) {
  // Starting the platform can throw. The destructor does not run then, so ObjectCreated comes last
  // and the module's count of objects stays balanced.
  control_ = std::make_unique<TRAXIUMctl>(platform::MakeWin32Platform());
  control_->SetEventSink(&adapter_);
  ObjectCreated();
}

// The sink is detached first, so that closing the link raises no event into an object that is half
// gone. The module's count falls last, once the host's interfaces have been let go.
ControlObject::~ControlObject() {
  control_->SetEventSink(nullptr);
  control_.reset();  // closes the link
  Drop(site_);
  Drop(adviseHolder_);
  Drop(viewSink_);
  ObjectDestroyed();
}

// A new object starts with one reference. QueryInterface adds the caller's and Release takes back
// the first, so success leaves exactly one; if the interface is unknown, that Release deletes the
// object and out stays null.
HRESULT ControlObject::Create(REFIID riid, void** out) {
  ControlObject* object = nullptr;
  try {
    object = new ControlObject();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;  // the platform could not start (sockets, the thread's window)
  }
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

// Each base has its own vtable pointer, so the cast must name the interface asked for before the
// pointer becomes void*. IUnknown always goes through IDispatch, because COM compares IUnknown
// pointers to tell whether two objects are the same. IPersist is a base of two interfaces here and
// needs the step in between to be unambiguous.
HRESULT ControlObject::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  void* p = nullptr;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kIid)
    p = static_cast<IDispatch*>(this);
  else if (riid == IID_IProvideClassInfo)
    p = static_cast<IProvideClassInfo*>(static_cast<IProvideClassInfo2*>(this));
  else if (riid == IID_IProvideClassInfo2)
    p = static_cast<IProvideClassInfo2*>(this);
  else if (riid == IID_IConnectionPointContainer)
    p = static_cast<IConnectionPointContainer*>(this);
  else if (riid == IID_ISupportErrorInfo)
    p = static_cast<ISupportErrorInfo*>(this);
  else if (riid == IID_IOleObject)
    p = static_cast<IOleObject*>(this);
  else if (riid == IID_IOleControl)
    p = static_cast<IOleControl*>(this);
  else if (riid == IID_IOleWindow)
    p = static_cast<IOleWindow*>(static_cast<IOleInPlaceObject*>(this));
  else if (riid == IID_IOleInPlaceObject)
    p = static_cast<IOleInPlaceObject*>(this);
  else if (riid == IID_IViewObject)
    p = static_cast<IViewObject*>(static_cast<IViewObject2*>(this));
  else if (riid == IID_IViewObject2)
    p = static_cast<IViewObject2*>(this);
  else if (riid == IID_IPersist)
    p = static_cast<IPersist*>(static_cast<IPersistStreamInit*>(this));
  else if (riid == IID_IPersistStreamInit)
    p = static_cast<IPersistStreamInit*>(this);
  else if (riid == IID_IPersistPropertyBag)
    p = static_cast<IPersistPropertyBag*>(this);
  *out = p;
  if (!p) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG ControlObject::AddRef() {
  return ++refs_;
}

ULONG ControlObject::Release() {
  // The count is kept in a local, since refs_ is gone after the delete.
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT ControlObject::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT ControlObject::GetTypeInfo(UINT index, LCID, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return TypeInfoOf(kIid, out);
}

HRESULT ControlObject::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids || count == 0) return E_INVALIDARG;
  // Filled in beforehand, so that a name without a match keeps DISPID_UNKNOWN. For a method
  // followed by its second parameter and a misspelt one, ids becomes the method's DISPID, 1 and
  // DISPID_UNKNOWN, and the call returns DISP_E_UNKNOWNNAME.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const auto& methods = MethodTable();
  const MethodInfo* method = nullptr;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (SameName(names[0], methods[i].name)) {
      method = &methods[i];
      ids[0] = MethodDispid(i);
      break;
    }
  }
  if (!method) return DISP_E_UNKNOWNNAME;
  // The names after the first are parameters: their DISPIDs are their places, from 0.
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    for (std::size_t k = 0; k < method->paramCount; ++k)
      if (SameName(names[i], method->params[k].name)) ids[i] = static_cast<DISPID>(k);
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT ControlObject::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (GetCurrentThreadId() != thread_) return RPC_E_WRONG_THREAD;
  const auto& methods = MethodTable();
  // DISPIDs are places in the method table counted from 1: id 1 is methods[0]. Zero and the
  // negative standard DISPIDs end here.
  if (id < 1 || static_cast<std::size_t>(id) > methods.size()) return DISP_E_MEMBERNOTFOUND;
  // A property get counts as a call; a request with only property-put flags is refused.
  if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
  const MethodInfo& m = methods[static_cast<std::size_t>(id - 1)];

  DISPPARAMS none{};
  if (!params) params = &none;

  try {
    std::vector<int> from;
    std::vector<Value> args;
    if (HRESULT hr = ReadMethodArguments(m, *params, args, from, argError); FAILED(hr)) return hr;
    // What the method may write, as it was, to tell afterwards what it changed. Only those
    // parameters are kept: the others (an array, a text) may be large.
    std::vector<std::pair<std::size_t, Value>> before;
    // A parameter left out has from[k] at -1 and no VARIANT to write to. With three positional
    // arguments, parameter 0 came from rgvarg[2] and goes back there.
    for (std::size_t k = 0; k < m.paramCount; ++k)
      if (IsWrittenBack(m.params[k].mode) && from[k] >= 0) before.emplace_back(k, args[k]);

    // The call may run the host's handlers, which may release the object.
    AddRef();
    // Gives the reference back on every way out, exceptions included. This may delete the object
    // before a catch block below runs, so those blocks must not touch members.
    struct Keep {
      ControlObject* self;
      ~Keep() { self->Release(); }
    } keep{this};
    // Qualified, because the member Invoke hides the function of the surface.
    Value r = trax::Invoke(*control_, m.name, args);

    // By-reference parameters that the method changed go back to the caller.
    for (const auto& [k, old] : before)
      if (args[k] != old) WriteBack(params->rgvarg[from[k]], m.params[k].type, args[k]);

    if (m.result == ResultType::Byte) ReportDetail(std::get<Byte>(r));
    // The caller may pass no result. A method with neither result type leaves it VT_EMPTY.
    if (result) {
      VariantInit(result);
      if (m.result == ResultType::Byte) return ToVariant(r, ParamType::Byte, *result);
      if (m.result == ResultType::Text) return ToVariant(r, ParamType::Text, *result);
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    // The strings set here pass to the caller, who frees them.
    if (exception) {
      *exception = EXCEPINFO{};
      exception->scode = E_UNEXPECTED;
      std::wstring text = Utf8ToWide(e.what());
      exception->bstrDescription = SysAllocString(text.c_str());
      exception->bstrSource = SysAllocString(L"PrTRAXIUMctl.TRAXIUMctl");
    }
    return DISP_E_EXCEPTION;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// Why a method returned a ResultCode other than 0 goes to the thread's error information
// (GetErrorInfo), as the library's LastResultDetail tells it; a 0 clears it.
void ControlObject::ReportDetail(Byte code) {
  if (code == rc::kAccepted) {
    SetErrorInfo(0, nullptr);
    return;
  }
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return;
  std::wstring text = Utf8ToWide(control_->LastResultDetail());
  std::wstring source(kProgId.begin(), kProgId.end());
  create->SetGUID(kIid);
  create->SetSource(const_cast<LPOLESTR>(source.c_str()));
  create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    // SetErrorInfo takes its own reference, so both pointers are released here.
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
}

HRESULT ControlObject::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == kIid || riid == IID_IDispatch ? S_OK : S_FALSE;
}

void ControlObject::Fire(const EventInfo& event, std::vector<Value>& params) {
  // Events raised while frozen are dropped, not queued.
  if (frozen_ > 0 || point_.Empty()) return;
  AddRef();  // a handler may release the object: it goes after the last sink has run
  try {
    ByRefArguments args(event, params);
    std::vector<EventPoint::Sink> sinks =
        args.Ok() ? point_.Snapshot() : std::vector<EventPoint::Sink>{};
    // Runs over a snapshot, as a handler may advise or unadvise during the loop. A sink's failure
    // code is ignored, so that the remaining sinks still get the event.
    for (const EventPoint::Sink& s : sinks) {
      if (!point_.IsAdvised(s.cookie)) continue;  // unadvised by an earlier handler
      EXCEPINFO exception{};
      UINT argError = 0;
      s.sink->Invoke(event.dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args.Params(),
                     nullptr, &exception, &argError);
      ClearException(exception);
    }
    // The snapshot holds a reference on every sink, also on those skipped above.
    for (const EventPoint::Sink& s : sinks) s.sink->Release();
  } catch (...) {
    // Out of memory for the arguments: the event is lost, the control goes on.
  }
  // Outside the try, so that it also follows an exception. It may delete the object: nothing may
  // use a member after it.
  Release();
}

// ------------------------------------------------------------------ class information, events

HRESULT ControlObject::GetClassInfo(ITypeInfo** out) {
  if (!out) return E_POINTER;
  // The class's type information, where GetTypeInfo gives that of the method interface.
  return TypeInfoOf(kClsid, out);
}

HRESULT ControlObject::GetGUID(DWORD kind, GUID* out) {
  if (!out) return E_POINTER;
  // The one kind answered is the default event interface, the same IID that FindConnectionPoint
  // accepts.
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *out = GUID{};
    return E_INVALIDARG;
  }
  *out = kEventIid;
  return S_OK;
}

HRESULT ControlObject::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    *out = new Enumerator<IEnumConnectionPoints, IConnectionPoint*>({&point_});
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ControlObject::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid != kEventIid) return CONNECT_E_NOCONNECTION;
  *out = &point_;
  point_.AddRef();
  return S_OK;
}

}  // namespace trax::com
