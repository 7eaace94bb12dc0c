// A control on the host's Asio io_context: the constructor that picks the Asio platform.
#include "control/traxiumctl.h"
#include "platform/asio_platform.h"

namespace trax {

TRAXIUMctl::TRAXIUMctl(asio::io_context& io, ControlOptions options)
    : TRAXIUMctl(platform::MakeAsioPlatform(io), std::move(options)) {}

}  // namespace trax
