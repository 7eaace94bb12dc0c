// Every answer parser of the families, as the dispatcher's chains call them. A parser returns
// true when it took the answer, which ends the chain (see link/dispatch.cpp for the order).
#pragma once

#include "link/answer.h"

namespace trax {
class Core;

namespace terminal {
bool ParseTestNodeLink(Core& c, link::Answer& a);
bool ParseHotReset(Core& c, link::Answer& a);
bool ParseFirmwareVersion(Core& c, link::Answer& a);
}  // namespace terminal

namespace link {
bool ParseSendGCR(Core& c, Answer& a);
bool ParseSendTrama(Core& c, Answer& a);
}  // namespace link

}  // namespace trax
