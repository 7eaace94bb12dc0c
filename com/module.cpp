// The four entry points of the in-process server and DllInstall (per-user registration), the
// class factory and the embedded type library.
#include "com/module.h"

#include <objbase.h>
#include <olectl.h>

#include <atomic>
#include <cwctype>
#include <new>

#include "com/ids.h"
#include "com/object.h"
#include "com/registry.h"

namespace trax::com {

const GUID kClsid = ToGuid(kClassId);
const GUID kLibid = ToGuid(kLibraryId);
const GUID kIid = ToGuid(kInterfaceId);
const GUID kEventIid = ToGuid(kEventInterfaceId);

namespace {

HMODULE gModule = nullptr;
std::atomic<long> gObjects{0};
std::atomic<long> gLocks{0};

class ClassFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is static: its references only lock the module.
  ULONG STDMETHODCALLTYPE AddRef() override {
    LockModule(true);
    return 2;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    LockModule(false);
    return 1;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return ControlObject::Create(riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    LockModule(lock != FALSE);
    return S_OK;
  }
};

ClassFactory gFactory;

}  // namespace

HMODULE Module() {
  return gModule;
}

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(gModule, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void ObjectCreated() {
  // Once a control has run, the module stays loaded: the platform's threads that look up
  // host names finish on their own, and its window class names this module's procedure.
  if (++gObjects == 1) {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&ObjectCreated), &self);
  }
}
void ObjectDestroyed() {
  --gObjects;
}
void LockModule(bool lock) {
  if (lock)
    ++gLocks;
  else
    --gLocks;
}
bool ModuleInUse() {
  return gObjects > 0 || gLocks > 0;
}

HRESULT TypeLibrary(ITypeLib** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Loaded from the module itself, so that an unregistered copy works too.
  static ITypeLib* lib = [] {
    ITypeLib* l = nullptr;
    if (FAILED(LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, &l))) return (ITypeLib*)nullptr;
    return l;
  }();
  if (!lib) return TYPE_E_CANTLOADLIBRARY;
  lib->AddRef();
  *out = lib;
  return S_OK;
}

HRESULT TypeInfoOf(const GUID& guid, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ITypeLib* lib = nullptr;
  HRESULT hr = TypeLibrary(&lib);
  if (FAILED(hr)) return hr;
  hr = lib->GetTypeInfoOfGuid(guid, out);
  lib->Release();
  return hr;
}

// DllInstall's work: "user" (any case) for this user only, nothing for every user.
HRESULT Install(bool install, LPCWSTR command);

// Runs an entry point: nothing that it throws reaches the caller.
template <class F>
HRESULT Guarded(F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace trax::com

using namespace trax::com;

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    gModule = instance;
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    // The window class of the platform belongs to this module: a later load registers it
    // anew with its own window procedure.
    UnregisterClassW(L"TraxiumCtlPlatformWindow", instance);
  }
  return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return gFactory.QueryInterface(riid, out);
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return ModuleInUse() ? S_FALSE : S_OK;
}

HRESULT STDAPICALLTYPE DllRegisterServer() {
  return Guarded([] { return Register(Scope::Machine); });
}

HRESULT STDAPICALLTYPE DllUnregisterServer() {
  return Guarded([] { return Unregister(Scope::Machine); });
}

// regsvr32 /n /i:user registers for the current user only (HKCU\Software\Classes), without
// administrator rights; regsvr32 /u /n /i:user removes that registration.
HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR command) {
  return Guarded([&] { return Install(install != FALSE, command); });
}

}  // extern "C"

namespace trax::com {

HRESULT Install(bool install, LPCWSTR command) {
  bool user = false;
  if (command) {
    std::wstring c(command);
    for (auto& ch : c) ch = static_cast<wchar_t>(std::towlower(ch));
    if (c == L"user")
      user = true;
    else if (!c.empty())
      return E_INVALIDARG;
  }
  Scope scope = user ? Scope::User : Scope::Machine;
  return install ? Register(scope) : Unregister(scope);
}

}  // namespace trax::com
