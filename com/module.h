// What the parts of the component share: its module, the count of live objects and locks
// (DllCanUnloadNow), the GUIDs of ids.h as GUID values and the type library it embeds.
#pragma once

#include <oaidl.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace trax::com {

HMODULE Module();
std::wstring ModulePath();
void ObjectCreated();
void ObjectDestroyed();
void LockModule(bool lock);
bool ModuleInUse();

// A GUID of ids.h ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX").
constexpr GUID ToGuid(std::string_view s) {
  auto hex = [](char c) -> unsigned {
    return c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
           : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
           : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                  : 0u;
  };
  auto field = [&](std::size_t from, std::size_t digits) {
    unsigned long long v = 0;
    for (std::size_t i = 0; i < digits; ++i) v = v * 16 + hex(s[from + i]);
    return v;
  };
  GUID g{};
  g.Data1 = static_cast<unsigned long>(field(0, 8));
  g.Data2 = static_cast<unsigned short>(field(9, 4));
  g.Data3 = static_cast<unsigned short>(field(14, 4));
  g.Data4[0] = static_cast<unsigned char>(field(19, 2));
  g.Data4[1] = static_cast<unsigned char>(field(21, 2));
  for (std::size_t i = 0; i < 6; ++i)
    g.Data4[2 + i] = static_cast<unsigned char>(field(24 + 2 * i, 2));
  return g;
}

extern const GUID kClsid;
extern const GUID kLibid;
extern const GUID kIid;       // _TRAXIUMctl
extern const GUID kEventIid;  // __TRAXIUMctl

// The type library embedded in this module (resource TYPELIB 1), loaded once.
HRESULT TypeLibrary(ITypeLib** out);
HRESULT TypeInfoOf(const GUID& guid, ITypeInfo** out);

}  // namespace trax::com
