// The platform of a control on the host's Asio io_context: serial port, TCP/UDP socket,
// 100 ms timer and message pump.
//
// The io_context must be run by the thread that calls the control, and must keep Asio's
// default concurrency hint: the waits of the control run the loop from inside a handler, and
// with hint 1 work posted inside a handler never reaches such a nested run.
//
// RunOnce polls the loop; called again from a handler that a RunOnce of the same io_context
// is running, it returns at once (the outer poll runs whatever is ready), so a terminal that
// answers every frame at once cannot drive the stack ever deeper. A wait for a condition
// therefore loops on WaitOne, never on RunOnce.
#pragma once

#include <memory>
#include <system_error>

#include "platform.h"

namespace asio {
class io_context;
}

struct termios;

namespace trax::platform {

std::unique_ptr<Platform> MakeAsioPlatform(asio::io_context& io);

// Turns the attributes of a serial line into the raw line of the settings: speed, data bits,
// parity (mark and space through CMSPAR), stop bits, no flow control, reads that return as
// soon as one byte is there. Throws std::invalid_argument for 1.5 stop bits (POSIX lines
// have none) and for a baud rate that the system does not offer.
void ApplyLineSettings(termios& t, const SerialSettings& settings);

// The number that a failed host-name lookup reports as a socket error (kLookupHostNotFound and
// the others of platform.h): the resolver's error in the numbers the reference explains, a
// system error (no socket to be had meanwhile) as its own number.
int LookupErrorNumber(const std::error_code& e);

}  // namespace trax::platform
