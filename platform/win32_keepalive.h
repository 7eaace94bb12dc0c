// The keepalive settings of the Win32 platform's TCP sockets, for the platform and its tests
// (not installed: a host sets them through ControlOptions::tcpKeepAlive).
#pragma once

#include <cstdint>

#include "tcp_keepalive.h"

namespace trax::platform {

// What the platform does to a TCP socket once it is connected: SO_KEEPALIVE, then the idle
// time and the interval (milliseconds) through SIO_KEEPALIVE_VALS. Windows sends its own
// number of probes (10), not the count of the settings. False when the system refused either
// (the platform then goes on without them). The socket is a SOCKET.
bool SetTcpKeepAlive(std::uintptr_t socket, const TcpKeepAlive& keepAlive);

}  // namespace trax::platform
