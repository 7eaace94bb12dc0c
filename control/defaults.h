// Default values of the link layer and of optional method parameters.
#pragma once

#include "types.h"

namespace trax {

inline constexpr const char* kDefaultSerialSettings = "19200,n,8,1";
inline constexpr const char* kLintaroSerialSettings = "9600,n,8,1";
inline constexpr Integer kDefaultTcpRemotePort = 1001;
inline constexpr Integer kDefaultUdpRemotePort = 5500;
inline constexpr Integer kDefaultUdpLocalPort = 5501;

inline constexpr Integer kDefaultTcpTimeout = 40;   // ticks
inline constexpr Integer kDefaultRetryTimeout = 7;  // ticks
inline constexpr Integer kDefaultRetryNum = 3;      // attempts

inline constexpr const char* kVersionText = "VER 3.85f";

}  // namespace trax
