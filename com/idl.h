// The IDL of the type library, written from the method and event tables.
#pragma once

#include <string>

namespace trax::com {

std::string TypeLibraryIdl();

}  // namespace trax::com
