// The platform of a control on the host's Asio io_context: serial port, TCP/UDP socket,
// 100 ms timer and message pump.
//
// The io_context must be run by the thread that calls the control, and must keep Asio's
// default concurrency hint: the waits of the control run the loop from inside a handler, and
// with hint 1 work posted inside a handler never reaches such a nested run.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace asio {
class io_context;
}

namespace trax::platform {

std::unique_ptr<Platform> MakeAsioPlatform(asio::io_context& io);

}  // namespace trax::platform
