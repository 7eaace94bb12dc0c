#include "com/registry.h"

#include <olectl.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "com/ids.h"
#include "com/module.h"

namespace trax::com {

namespace {

std::wstring W(std::string_view s) {
  return std::wstring(s.begin(), s.end());  // the names and GUIDs are ASCII
}

std::wstring Braced(std::string_view guid) {
  return L"{" + W(guid) + L"}";
}

// The type library's version as the registry writes it: major.minor in hex.
std::wstring LibraryVersionKey() {
  wchar_t text[32];
  std::swprintf(text, 32, L"%x.%x", kLibraryMajor, kLibraryMinor);
  return text;
}

std::wstring DecimalVersion() {
  return std::to_wstring(kLibraryMajor) + L"." + std::to_wstring(kLibraryMinor);
}

// Dispatch interfaces are marshalled by the system's automation marshaller.
constexpr std::wstring_view kDispatchProxy = L"{00020420-0000-0000-C000-000000000046}";
constexpr std::wstring_view kControlCategory = L"{40FC6ED4-2438-11CF-A3DB-080036F12502}";

// A 32-bit and a 64-bit build register side by side. The system keeps a view of the classes
// for each (CLSID and Interface are its own), but shares the rest between them: the ProgIDs,
// and the type library, whose path for each is a platform key of its own.
#ifdef _WIN64
constexpr std::wstring_view kTypeLibPlatform = L"win64";
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr std::wstring_view kTypeLibPlatform = L"win32";
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif

struct Entry {
  std::wstring key;    // below the root
  std::wstring name;   // empty: the key's default value
  std::wstring value;  // written as REG_SZ
};

// The trees of this build's own view; Unregister deletes each whole.
std::vector<std::wstring> OwnTrees() {
  return {L"CLSID\\" + Braced(kClassId), L"Interface\\" + Braced(kInterfaceId),
          L"Interface\\" + Braced(kEventInterfaceId)};
}

// The trees that both builds share; Unregister deletes them when the other build is not
// registered in the same scope.
std::vector<std::wstring> SharedTrees() {
  return {W(kProgId), W(kVersionedProgId), L"TypeLib\\" + Braced(kLibraryId)};
}

// This build's platform key of the type library.
std::wstring PlatformKey() {
  return L"TypeLib\\" + Braced(kLibraryId) + L"\\" + LibraryVersionKey() + L"\\0\\" +
         std::wstring(kTypeLibPlatform);
}

// Whether the other build (32-bit beside 64-bit, or 64-bit beside 32-bit) is registered in
// the scope: its class in its own view.
bool OtherBuildRegistered(Scope scope) {
  const std::wstring key = L"Software\\Classes\\CLSID\\" + Braced(kClassId) + L"\\InprocServer32";
  HKEY k = nullptr;
  if (RegOpenKeyExW(scope == Scope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key.c_str(),
                    0, KEY_READ | kOtherView, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

std::vector<Entry> Entries() {
  const std::wstring path = ModulePath();
  std::wstring folder = path.substr(0, path.find_last_of(L"\\/") + 1);
  const std::wstring clsid = L"CLSID\\" + Braced(kClassId);
  const std::wstring lib = L"TypeLib\\" + Braced(kLibraryId) + L"\\" + LibraryVersionKey();
  std::vector<Entry> e = {
      {clsid, L"", W(kDescription)},
      {clsid + L"\\InprocServer32", L"", path},
      {clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
      {clsid + L"\\ProgID", L"", W(kVersionedProgId)},
      {clsid + L"\\VersionIndependentProgID", L"", W(kProgId)},
      {clsid + L"\\TypeLib", L"", Braced(kLibraryId)},
      {clsid + L"\\Version", L"", DecimalVersion()},
      {clsid + L"\\Control", L"", L""},
      {clsid + L"\\Programmable", L"", L""},
      {clsid + L"\\MiscStatus", L"", L"0"},
      {clsid + L"\\MiscStatus\\1", L"", std::to_wstring(MiscStatus())},
      {clsid + L"\\Implemented Categories\\" + std::wstring(kControlCategory), L"", L""},
      {W(kProgId), L"", W(kDescription)},
      {W(kProgId) + L"\\CLSID", L"", Braced(kClassId)},
      {W(kProgId) + L"\\CurVer", L"", W(kVersionedProgId)},
      {W(kVersionedProgId), L"", W(kDescription)},
      {W(kVersionedProgId) + L"\\CLSID", L"", Braced(kClassId)},
      {lib, L"", W(kLibraryName)},
      {lib + L"\\0\\" + std::wstring(kTypeLibPlatform), L"", path},
      {lib + L"\\FLAGS", L"", L"2"},  // LIBFLAG_FCONTROL
      {lib + L"\\HELPDIR", L"", folder},
  };
  for (auto [iid, name] : {std::pair{kInterfaceId, kInterfaceName},
                           std::pair{kEventInterfaceId, kEventInterfaceName}}) {
    const std::wstring key = L"Interface\\" + Braced(iid);
    e.push_back({key, L"", W(name)});
    e.push_back({key + L"\\ProxyStubClsid", L"", std::wstring(kDispatchProxy)});
    e.push_back({key + L"\\ProxyStubClsid32", L"", std::wstring(kDispatchProxy)});
    e.push_back({key + L"\\TypeLib", L"", Braced(kLibraryId)});
    e.push_back({key + L"\\TypeLib", L"Version", LibraryVersionKey()});  // as the TypeLib key
  }
  return e;
}

// Software\Classes of the scope's hive (made when a new profile lacks it).
LSTATUS OpenRoot(Scope scope, HKEY& root) {
  return RegCreateKeyExW(scope == Scope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                         L"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, &root, nullptr);
}

HRESULT FromStatus(LSTATUS s) {
  return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(s));
}

}  // namespace

DWORD MiscStatus() {
  return OLEMISC_INVISIBLEATRUNTIME | OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE |
         OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE;
}

HRESULT Register(Scope scope) {
  // A module without its type library is not worth registering.
  ITypeLib* lib = nullptr;
  if (HRESULT hr = TypeLibrary(&lib); FAILED(hr)) return SELFREG_E_TYPELIB;
  lib->Release();

  HKEY root = nullptr;
  if (LSTATUS s = OpenRoot(scope, root); s != ERROR_SUCCESS) return FromStatus(s);
  HRESULT result = S_OK;
  for (const Entry& e : Entries()) {
    HKEY key = nullptr;
    LSTATUS s = RegCreateKeyExW(root, e.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, &key, nullptr);
    if (s == ERROR_SUCCESS) {
      s = RegSetValueExW(key, e.name.empty() ? nullptr : e.name.c_str(), 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(e.value.c_str()),
                         static_cast<DWORD>((e.value.size() + 1) * sizeof(wchar_t)));
      RegCloseKey(key);
    }
    if (s != ERROR_SUCCESS) {
      result = SELFREG_E_CLASS;
      break;
    }
  }
  RegCloseKey(root);
  if (FAILED(result)) Unregister(scope);  // nothing half-written stays behind
  return result;
}

HRESULT Unregister(Scope scope) {
  HKEY root = nullptr;
  if (LSTATUS s = OpenRoot(scope, root); s != ERROR_SUCCESS) return FromStatus(s);
  HRESULT result = S_OK;
  auto remove = [&](const std::wstring& tree) {
    LSTATUS s = RegDeleteTreeW(root, tree.c_str());
    if (s == ERROR_SUCCESS) s = RegDeleteKeyW(root, tree.c_str());
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) result = SELFREG_E_CLASS;
  };
  for (const std::wstring& tree : OwnTrees()) remove(tree);
  // The other build keeps the shared trees, less this build's path of the type library.
  if (OtherBuildRegistered(scope)) {
    remove(PlatformKey());
  } else {
    for (const std::wstring& tree : SharedTrees()) remove(tree);
  }
  // The folders that the registration made in a fresh profile go when they hold nothing else.
  for (const wchar_t* folder : {L"CLSID", L"Interface", L"TypeLib"}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, folder, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    DWORD subkeys = 1, values = 1;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (subkeys == 0 && values == 0) RegDeleteKeyW(root, folder);
  }
  RegCloseKey(root);
  return result;
}

}  // namespace trax::com
