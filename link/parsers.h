// The answer parsers of the link layer, and the parser type that every family's parsers share.
// A parser returns true when it took the answer, which ends the chain (link/dispatch.cpp).
#pragma once

#include "link/answer.h"

namespace trax {
class Core;

namespace link {
using Parser = bool (*)(Core&, Answer&);

bool ParseSendGCR(Core& c, Answer& a);
bool ParseSendTrama(Core& c, Answer& a);
}  // namespace link

}  // namespace trax
