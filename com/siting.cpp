// The interfaces that let a form host site the control: a windowless control, invisible at
// run time, with nothing to persist; at design time it draws a framed box with its name.
#include <olectl.h>

#include "com/ids.h"
#include "com/module.h"
#include "com/object.h"
#include "com/registry.h"
#include "com/unknown.h"

namespace trax::com {

// The new site gets its reference before the old one is dropped, so a host that passes the site
// already held cannot lose it in between. Null detaches the control from its site.
HRESULT ControlObject::SetClientSite(IOleClientSite* site) {
  if (site) site->AddRef();
  Drop(site_);
  site_ = site;
  return S_OK;
}

// The reference added here belongs to the caller, who must release it. Without a site the answer
// is null with S_OK, so success alone does not promise a pointer.
HRESULT ControlObject::GetClientSite(IOleClientSite** out) {
  if (!out) return E_POINTER;
  *out = site_;
  if (site_) site_->AddRef();
  return S_OK;
}

HRESULT ControlObject::SetHostNames(LPCOLESTR, LPCOLESTR) {
  return S_OK;
}

// The save option is ignored. The holder exists only once Advise has been called; before that
// there is nobody to tell.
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
      // Positive verbs are an object's own, and this one has none: verb 1 gets
      // OLEOBJ_S_INVALIDVERB, which is a success code, so SUCCEEDED() lets it pass. A negative
      // verb not listed above, such as -7 (OLEIVERB_PROPERTIES), fails with E_NOTIMPL.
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
  // Built on the first call and kept. Characters are copied one by one with no code page
  // conversion, which suits plain ASCII text.
  static const std::wstring kName(kDescription.begin(), kDescription.end());
  // One more for the terminating null: a name of 10 characters takes 22 bytes. The block comes
  // from the COM task allocator because the caller frees it with CoTaskMemFree.
  std::size_t bytes = (kName.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(kName.c_str(), kName.c_str() + kName.size() + 1, *out);
  return S_OK;
}

// The size is stored as given, for GetExtent to hand back; Draw goes by the bounds it is passed
// instead.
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
  // The holder is created for the first sink and then reused. Any failure to create it is reported
  // as E_OUTOFMEMORY.
  if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
  return adviseHolder_->Advise(sink, cookie);
}

HRESULT ControlObject::Unadvise(DWORD cookie) {
  // No holder means that no cookie was ever handed out, so none can match.
  if (!adviseHolder_) return OLE_E_NOCONNECTION;
  return adviseHolder_->Unadvise(cookie);
}

HRESULT ControlObject::EnumAdvise(IEnumSTATDATA** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // With no holder the enumerator stays null although the call succeeds.
  if (!adviseHolder_) return S_OK;
  return adviseHolder_->EnumAdvise(out);
}

// The aspect is ignored: each one gets the same flags.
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
  // A count, not a switch, so that calls nest: freeze, freeze, thaw leaves 1 and events still
  // frozen. A thaw at 0 is ignored, as a negative count would swallow the next freeze.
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
  // A copy, because DrawTextW takes a writable RECT and the host's bounds are const.
  RECT r{bounds->left, bounds->top, bounds->right, bounds->bottom};
  Rectangle(draw, r.left, r.top, r.right, r.bottom);
  static const std::wstring kName(kClassName.begin(), kClassName.end());
  // DT_VCENTER works only together with DT_SINGLELINE.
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
  // One view sink at a time: a new one replaces the old, null removes it. As in SetClientSite, the
  // reference is taken before the old one is dropped.
  if (sink) sink->AddRef();
  Drop(viewSink_);
  viewSink_ = sink;
  viewAspects_ = aspects;
  viewFlags_ = flags;
  return S_OK;
}

// Each out pointer may be null and is then skipped; a sink handed out carries a reference for the
// caller.
HRESULT ControlObject::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
  if (aspects) *aspects = viewAspects_;
  if (flags) *flags = viewFlags_;
  if (sink) {
    *sink = viewSink_;
    if (viewSink_) viewSink_->AddRef();
  }
  return S_OK;
}

// The view's variant ignores index and target device and shares the other overload's checks and
// stored size.
HRESULT ControlObject::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
  return GetExtent(aspect, size);
}

HRESULT ControlObject::GetClassID(CLSID* out) {
  if (!out) return E_POINTER;
  *out = kClsid;
  return S_OK;
}

HRESULT ControlObject::IsDirty() {
  // S_FALSE means unchanged since the last save, so the host has no reason to save.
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
  // Zero bytes agrees with Save, which writes nothing to the stream.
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
