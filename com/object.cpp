#include "com/object.h"

#include <oleauto.h>
#include <olectl.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "com/com_types.h"
#include "com/ids.h"
#include "com/module.h"
#include "com/registry.h"
#include "com/variants.h"
#include "platform/win32_platform.h"

namespace trax::com {

namespace {

bool SameName(const wchar_t* a, std::string_view b) {
  if (!a) return false;
  std::size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    wchar_t x = a[i], y = static_cast<unsigned char>(b[i]);
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
    if (x != y) return false;
  }
  return !a[i] && i == b.size();
}

template <class T>
void Drop(T*& p) {
  if (p) {
    T* q = p;
    p = nullptr;
    q->Release();
  }
}

void Acquire(IConnectionPoint* p) {
  p->AddRef();
}
void Drop(IConnectionPoint* p) {
  p->Release();
}
void Acquire(CONNECTDATA& d) {
  d.pUnk->AddRef();
}
void Drop(CONNECTDATA& d) {
  d.pUnk->Release();
}

// An enumerator over a fixed list (connection points, connections); it holds a reference on
// every item until it goes.
template <class I, class T>
class Enumerator final : public I {
 public:
  explicit Enumerator(std::vector<T> items, std::size_t pos = 0)
      : items_(std::move(items)), pos_(pos) {
    for (T& t : items_) Acquire(t);
  }
  ~Enumerator() {
    for (T& t : items_) Drop(t);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(I)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, T* out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && pos_ < items_.size(); ++n, ++pos_) {
      out[n] = items_[pos_];
      Acquire(out[n]);
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    std::size_t left = items_.size() - pos_;
    pos_ += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(I** out) override {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) Enumerator(items_, pos_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::vector<T> items_;
  std::size_t pos_;
};

}  // namespace

// ------------------------------------------------------------------------- the connection point

EventPoint::~EventPoint() {
  for (Sink& s : sinks_) s.sink->Release();
}

HRESULT EventPoint::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG EventPoint::AddRef() {
  return owner_.AddRef();
}

ULONG EventPoint::Release() {
  return owner_.Release();
}

HRESULT EventPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = kEventIid;
  return S_OK;
}

HRESULT EventPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  return owner_.QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(out));
}

HRESULT EventPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie) *cookie = 0;
  if (!sink || !cookie) return E_POINTER;
  IDispatch* d = nullptr;
  if (FAILED(sink->QueryInterface(kEventIid, reinterpret_cast<void**>(&d))) &&
      FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))))
    return CONNECT_E_CANNOTCONNECT;
  try {
    sinks_.push_back({++nextCookie_, d});
  } catch (...) {
    d->Release();
    return E_OUTOFMEMORY;
  }
  *cookie = nextCookie_;
  return S_OK;
}

HRESULT EventPoint::Unadvise(DWORD cookie) {
  auto it = std::find_if(sinks_.begin(), sinks_.end(),
                         [cookie](const Sink& s) { return s.cookie == cookie; });
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  IDispatch* d = it->sink;
  sinks_.erase(it);
  d->Release();  // last: the sink's release may run anything
  return S_OK;
}

HRESULT EventPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    std::vector<CONNECTDATA> items;
    for (const Sink& s : sinks_) items.push_back({s.sink, s.cookie});
    *out = new Enumerator<IEnumConnections, CONNECTDATA>(std::move(items));
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

std::vector<EventPoint::Sink> EventPoint::Snapshot() const {
  std::vector<Sink> copy = sinks_;
  for (Sink& s : copy) s.sink->AddRef();
  return copy;
}

bool EventPoint::IsAdvised(DWORD cookie) const {
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [cookie](const Sink& s) { return s.cookie == cookie; });
}

// ----------------------------------------------------------------------------- the object

ControlObject::ControlObject()
    : thread_(GetCurrentThreadId()),
      point_(*this),
      adapter_([this](const EventInfo& e, std::vector<Value>& p) { Fire(e, p); }) {
  control_ = std::make_unique<TRAXIUMctl>(platform::MakeWin32Platform());
  control_->SetEventSink(&adapter_);
  ObjectCreated();
}

ControlObject::~ControlObject() {
  control_->SetEventSink(nullptr);
  control_.reset();  // closes the link
  Drop(site_);
  Drop(adviseHolder_);
  Drop(viewSink_);
  ObjectDestroyed();
}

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
  if (id < 1 || static_cast<std::size_t>(id) > methods.size()) return DISP_E_MEMBERNOTFOUND;
  if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
  const MethodInfo& m = methods[static_cast<std::size_t>(id - 1)];

  DISPPARAMS none{};
  if (!params) params = &none;
  const UINT given = params->cArgs;
  if (given > 0 && !params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs > given || (params->cNamedArgs > 0 && !params->rgdispidNamedArgs))
    return E_INVALIDARG;
  if (given > m.paramCount) return DISP_E_BADPARAMCOUNT;

  try {
    // Where each parameter comes from in rgvarg (which holds the positional arguments last
    // first, after the named ones), or -1 when the caller gave none.
    std::vector<int> from(m.paramCount, -1);
    const UINT positional = given - params->cNamedArgs;
    for (UINT p = 0; p < positional; ++p) from[p] = static_cast<int>(given - 1 - p);
    for (UINT n = 0; n < params->cNamedArgs; ++n) {
      DISPID k = params->rgdispidNamedArgs[n];
      if (k < 0 || static_cast<std::size_t>(k) >= m.paramCount || from[k] >= 0) {
        if (argError) *argError = n;
        return DISP_E_PARAMNOTFOUND;
      }
      from[k] = static_cast<int>(n);
    }

    std::vector<Value> args(m.paramCount);
    for (std::size_t k = 0; k < m.paramCount; ++k) {
      const ParamInfo& p = m.params[k];
      if (from[k] < 0 || IsMissing(params->rgvarg[from[k]])) {
        if (!IsOptional(p.mode)) {
          if (argError && from[k] >= 0) *argError = static_cast<UINT>(from[k]);
          return DISP_E_PARAMNOTOPTIONAL;
        }
        args[k] = DefaultValue(p);
        continue;
      }
      HRESULT hr = FromVariant(params->rgvarg[from[k]], p.type, args[k]);
      if (FAILED(hr)) {
        if (argError) *argError = static_cast<UINT>(from[k]);
        return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
      }
    }
    // What the method may write, as it was, to tell afterwards what it changed. Only those
    // parameters are kept: the others (an array, a text) may be large.
    std::vector<std::pair<std::size_t, Value>> before;
    for (std::size_t k = 0; k < m.paramCount; ++k)
      if (IsWrittenBack(m.params[k].mode) && from[k] >= 0) before.emplace_back(k, args[k]);

    // The call may run the host's handlers, which may release the object.
    AddRef();
    struct Keep {
      ControlObject* self;
      ~Keep() { self->Release(); }
    } keep{this};
    Value r = trax::Invoke(*control_, m.name, args);

    // By-reference parameters that the method changed go back to the caller.
    for (const auto& [k, old] : before)
      if (args[k] != old) WriteBack(params->rgvarg[from[k]], m.params[k].type, args[k]);

    if (m.result == ResultType::Byte) ReportDetail(std::get<Byte>(r));
    if (result) {
      VariantInit(result);
      if (m.result == ResultType::Byte) return ToVariant(r, ParamType::Byte, *result);
      if (m.result == ResultType::Text) return ToVariant(r, ParamType::Text, *result);
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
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
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
}

HRESULT ControlObject::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == kIid || riid == IID_IDispatch ? S_OK : S_FALSE;
}

void ControlObject::Fire(const EventInfo& event, std::vector<Value>& params) {
  if (frozen_ > 0 || point_.Empty()) return;
  AddRef();  // a handler may release the object: it goes after the last sink has run
  try {
    ByRefArguments args(event, params);
    std::vector<EventPoint::Sink> sinks =
        args.Ok() ? point_.Snapshot() : std::vector<EventPoint::Sink>{};
    for (const EventPoint::Sink& s : sinks) {
      if (!point_.IsAdvised(s.cookie)) continue;  // unadvised by an earlier handler
      EXCEPINFO exception{};
      UINT argError = 0;
      s.sink->Invoke(event.dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args.Params(),
                     nullptr, &exception, &argError);
      SysFreeString(exception.bstrSource);
      SysFreeString(exception.bstrDescription);
      SysFreeString(exception.bstrHelpFile);
    }
    for (const EventPoint::Sink& s : sinks) s.sink->Release();
  } catch (...) {
    // Out of memory for the arguments: the event is lost, the control goes on.
  }
  Release();
}

// ------------------------------------------------------------------ class information, events

HRESULT ControlObject::GetClassInfo(ITypeInfo** out) {
  if (!out) return E_POINTER;
  return TypeInfoOf(kClsid, out);
}

HRESULT ControlObject::GetGUID(DWORD kind, GUID* out) {
  if (!out) return E_POINTER;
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

// ------------------------------------------------------------------------------ siting

HRESULT ControlObject::SetClientSite(IOleClientSite* site) {
  if (site) site->AddRef();
  Drop(site_);
  site_ = site;
  return S_OK;
}

HRESULT ControlObject::GetClientSite(IOleClientSite** out) {
  if (!out) return E_POINTER;
  *out = site_;
  if (site_) site_->AddRef();
  return S_OK;
}

HRESULT ControlObject::SetHostNames(LPCOLESTR, LPCOLESTR) {
  return S_OK;
}

HRESULT ControlObject::Close(DWORD) {
  if (adviseHolder_) adviseHolder_->SendOnClose();
  return S_OK;
}

HRESULT ControlObject::SetMoniker(DWORD, IMoniker*) {
  return E_NOTIMPL;
}

HRESULT ControlObject::GetMoniker(DWORD, DWORD, IMoniker** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT ControlObject::InitFromData(IDataObject*, BOOL, DWORD) {
  return E_NOTIMPL;
}

HRESULT ControlObject::GetClipboardData(DWORD, IDataObject** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT ControlObject::DoVerb(LONG verb, LPMSG, IOleClientSite*, LONG, HWND, LPCRECT) {
  // Invisible at run time: every activation verb is done at once.
  switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_OPEN:
    case OLEIVERB_HIDE:
    case OLEIVERB_UIACTIVATE:
    case OLEIVERB_INPLACEACTIVATE:
    case OLEIVERB_DISCARDUNDOSTATE:
      return S_OK;
    default:
      return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
  }
}

HRESULT ControlObject::EnumVerbs(IEnumOLEVERB** out) {
  if (out) *out = nullptr;
  return OLEOBJ_E_NOVERBS;
}

HRESULT ControlObject::Update() {
  return S_OK;
}

HRESULT ControlObject::IsUpToDate() {
  return S_OK;
}

HRESULT ControlObject::GetUserClassID(CLSID* out) {
  if (!out) return E_POINTER;
  *out = kClsid;
  return S_OK;
}

HRESULT ControlObject::GetUserType(DWORD, LPOLESTR* out) {
  if (!out) return E_POINTER;
  static const std::wstring kName(kDescription.begin(), kDescription.end());
  std::size_t bytes = (kName.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(kName.c_str(), kName.c_str() + kName.size() + 1, *out);
  return S_OK;
}

HRESULT ControlObject::SetExtent(DWORD aspect, SIZEL* size) {
  if (!size) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  extent_ = *size;
  return S_OK;
}

HRESULT ControlObject::GetExtent(DWORD aspect, SIZEL* size) {
  if (!size) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  *size = extent_;
  return S_OK;
}

HRESULT ControlObject::Advise(IAdviseSink* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
  return adviseHolder_->Advise(sink, cookie);
}

HRESULT ControlObject::Unadvise(DWORD cookie) {
  if (!adviseHolder_) return OLE_E_NOCONNECTION;
  return adviseHolder_->Unadvise(cookie);
}

HRESULT ControlObject::EnumAdvise(IEnumSTATDATA** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!adviseHolder_) return S_OK;
  return adviseHolder_->EnumAdvise(out);
}

HRESULT ControlObject::GetMiscStatus(DWORD, DWORD* status) {
  if (!status) return E_POINTER;
  *status = MiscStatus();
  return S_OK;
}

HRESULT ControlObject::SetColorScheme(LOGPALETTE*) {
  return E_NOTIMPL;
}

HRESULT ControlObject::GetControlInfo(CONTROLINFO* info) {
  if (!info) return E_POINTER;
  info->hAccel = nullptr;
  info->cAccel = 0;
  info->dwFlags = 0;
  return S_OK;
}

HRESULT ControlObject::OnMnemonic(MSG*) {
  return E_NOTIMPL;
}

HRESULT ControlObject::OnAmbientPropertyChange(DISPID) {
  return S_OK;
}

// While the host holds events frozen, the control's events are dropped.
HRESULT ControlObject::FreezeEvents(BOOL freeze) {
  if (freeze)
    ++frozen_;
  else if (frozen_ > 0)
    --frozen_;
  return S_OK;
}

HRESULT ControlObject::GetWindow(HWND* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return E_FAIL;  // windowless
}

HRESULT ControlObject::ContextSensitiveHelp(BOOL) {
  return E_NOTIMPL;
}

HRESULT ControlObject::InPlaceDeactivate() {
  return S_OK;
}

HRESULT ControlObject::UIDeactivate() {
  return S_OK;
}

HRESULT ControlObject::SetObjectRects(LPCRECT, LPCRECT) {
  return S_OK;
}

HRESULT ControlObject::ReactivateAndUndo() {
  return INPLACE_E_NOTUNDOABLE;
}

HRESULT ControlObject::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC draw,
                            LPCRECTL bounds, LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR),
                            ULONG_PTR) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (!draw || !bounds) return E_INVALIDARG;
  RECT r{bounds->left, bounds->top, bounds->right, bounds->bottom};
  Rectangle(draw, r.left, r.top, r.right, r.bottom);
  static const std::wstring kName(kClassName.begin(), kClassName.end());
  DrawTextW(draw, kName.c_str(), static_cast<int>(kName.size()), &r,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  return S_OK;
}

HRESULT ControlObject::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colors) {
  if (colors) *colors = nullptr;
  return S_FALSE;  // the system's colours
}

HRESULT ControlObject::Freeze(DWORD, LONG, void*, DWORD* cookie) {
  if (cookie) *cookie = 0;
  return E_NOTIMPL;
}

HRESULT ControlObject::Unfreeze(DWORD) {
  return E_NOTIMPL;
}

HRESULT ControlObject::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
  if (sink) sink->AddRef();
  Drop(viewSink_);
  viewSink_ = sink;
  viewAspects_ = aspects;
  viewFlags_ = flags;
  return S_OK;
}

HRESULT ControlObject::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
  if (aspects) *aspects = viewAspects_;
  if (flags) *flags = viewFlags_;
  if (sink) {
    *sink = viewSink_;
    if (viewSink_) viewSink_->AddRef();
  }
  return S_OK;
}

HRESULT ControlObject::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
  return GetExtent(aspect, size);
}

HRESULT ControlObject::GetClassID(CLSID* out) {
  if (!out) return E_POINTER;
  *out = kClsid;
  return S_OK;
}

HRESULT ControlObject::IsDirty() {
  return S_FALSE;
}

HRESULT ControlObject::Load(LPSTREAM) {
  return S_OK;
}

HRESULT ControlObject::Save(LPSTREAM, BOOL) {
  return S_OK;
}

HRESULT ControlObject::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  size->QuadPart = 0;
  return S_OK;
}

HRESULT ControlObject::InitNew() {
  return S_OK;
}

HRESULT ControlObject::Load(IPropertyBag*, IErrorLog*) {
  return S_OK;
}

HRESULT ControlObject::Save(IPropertyBag*, BOOL, BOOL) {
  return S_OK;
}

}  // namespace trax::com
