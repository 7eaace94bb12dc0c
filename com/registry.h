// The registry keys of the component: the class, its ProgIDs, its type library and its two
// interfaces, under HKLM\Software\Classes (every user) or HKCU\Software\Classes (this user).
// Unregister removes every key that Register writes.
#pragma once

#include <windows.h>

namespace trax::com {

enum class Scope { Machine, User };

HRESULT Register(Scope scope);
HRESULT Unregister(Scope scope);

// The OLEMISC flags of the control, also written to the registry.
DWORD MiscStatus();

}  // namespace trax::com
