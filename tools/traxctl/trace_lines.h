// How traxctl --trace shows a frame: one readable line for the shell, one JSON object for
// machine mode.
#pragma once

#include <string>
#include <string_view>

#include "control/trace.h"
#include "tools/traxctl/values.h"

namespace traxctl {

// The bytes as two-digit hex numbers separated by blanks ("02 30 30 03").
std::string HexBytes(std::string_view bytes);

// "-> 02 30 ... 03  OpC 00 NA 0", "<- ...  OpC 7E NA 2  Arg 11 22  Ext 43", "-- ...  dropped:
// bad checksum"; a retry says its attempt, a datagram says so; ms is the time since start.
std::string TraceLine(const trax::FrameTrace& t, long long ms);

// {"frame": "out"|"in"|"dropped", "t": MS, "tick": N, "bytes": "02 30 ...", ...}: a sent
// frame adds "attempt", sent and received ones "opc", "na", "args" and "ext", a drop its
// "reason" (and "from" for a stranger's datagram); "datagram" is true for the UDP form.
Json TraceJson(const trax::FrameTrace& t, long long ms);

}  // namespace traxctl
