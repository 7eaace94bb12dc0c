// The answer parsers of the fingerprint-module bridge (fingerprint/answers.cpp).
#pragma once

#include "link/parsers.h"

namespace trax::fingerprint {

// 50h and 51h: the terminal's acknowledgement of a packet sent to the module or a UART.
bool ParseFpAcks(Core& c, link::Answer& a);
// 82h and 83h: an answer packet of the module or of a UART device.
bool ParseFpAnswers(Core& c, link::Answer& a);

inline constexpr link::Parser kParseFpAcks = &ParseFpAcks;
inline constexpr link::Parser kParseFpAnswers = &ParseFpAnswers;

}  // namespace trax::fingerprint
