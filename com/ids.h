// The identities of the component, written once: the library, the class, its two interfaces,
// their names and versions. The IDL generator, the registration and the object read them.
#pragma once

#include <string_view>

namespace trax::com {

inline constexpr std::string_view kLibraryId = "70D58C3D-726B-41B9-83D7-135237F2FAA4";
inline constexpr std::string_view kClassId = "E67D8C16-140B-4B54-937B-4083D16F4717";
// The default dispatch interface (methods) and the source dispatch interface (events).
inline constexpr std::string_view kInterfaceId = "6A09A732-1F20-41BC-8C29-A4FDAF423C7E";
inline constexpr std::string_view kEventInterfaceId = "4CE5ABD4-16D2-4372-B696-DF809B44D44A";

inline constexpr std::string_view kLibraryName = "PrTRAXIUMctl";
inline constexpr std::string_view kClassName = "TRAXIUMctl";
inline constexpr std::string_view kInterfaceName = "_TRAXIUMctl";
inline constexpr std::string_view kEventInterfaceName = "__TRAXIUMctl";
inline constexpr std::string_view kProgId = "PrTRAXIUMctl.TRAXIUMctl";
inline constexpr std::string_view kVersionedProgId = "PrTRAXIUMctl.TRAXIUMctl.1";
inline constexpr std::string_view kDescription = "TRAXIUMctl Control";

// The type library's version (registered as "3.55": the registry writes it in hex).
inline constexpr int kLibraryMajor = 3;
inline constexpr int kLibraryMinor = 85;

}  // namespace trax::com
