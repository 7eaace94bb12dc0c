// The answer parsers of terminal control, as the dispatcher's chains call them.
#pragma once

#include "link/parsers.h"

namespace trax::terminal {

bool ParseTestNodeLink(Core& c, link::Answer& a);
bool ParseHotReset(Core& c, link::Answer& a);
bool ParseFirmwareVersion(Core& c, link::Answer& a);
// Configuration blocks (terminal/cfg.cpp): CFG 03h and 04h, CFG2 05h, 06h and 08h.
bool ParseCFG(Core& c, link::Answer& a);
bool ParseCFG2(Core& c, link::Answer& a);
// Parameters and network settings (terminal/config.cpp): 08h to 0Dh and the frame error FEh.
bool ParseConfig(Core& c, link::Answer& a);
// Outputs (terminal/outputs.cpp): display 10h, 11h, 14h; backlight and digital outputs 12h,
// 13h, 30h, 31h; relays 40h, 41h.
bool ParseDisplay(Core& c, link::Answer& a);
bool ParseOutputs(Core& c, link::Answer& a);
bool ParseRelays(Core& c, link::Answer& a);
// Inputs (terminal/inputs.cpp): digital inputs and reader status 60h, 61h (on Model 4: 60h and
// the operation-code error FFh), keys 80h, tracks 81h, the optic barrier 4Ah, 4Bh, 4Ch.
bool ParseInputsModel4(Core& c, link::Answer& a);
bool ParseInputs(Core& c, link::Answer& a);
bool ParseKey(Core& c, link::Answer& a);
bool ParseTrack(Core& c, link::Answer& a);
bool ParseOptBar(Core& c, link::Answer& a);

inline constexpr link::Parser kParseTestNodeLink = &ParseTestNodeLink;
inline constexpr link::Parser kParseHotReset = &ParseHotReset;
inline constexpr link::Parser kParseFirmwareVersion = &ParseFirmwareVersion;
inline constexpr link::Parser kParseCFG = &ParseCFG;
inline constexpr link::Parser kParseCFG2 = &ParseCFG2;
inline constexpr link::Parser kParseDisplay = &ParseDisplay;
inline constexpr link::Parser kParseOutputs = &ParseOutputs;
inline constexpr link::Parser kParseRelays = &ParseRelays;
inline constexpr link::Parser kParseInputsModel4 = &ParseInputsModel4;
inline constexpr link::Parser kParseInputs = &ParseInputs;
inline constexpr link::Parser kParseKey = &ParseKey;
inline constexpr link::Parser kParseTrack = &ParseTrack;
inline constexpr link::Parser kParseConfig = &ParseConfig;
inline constexpr link::Parser kParseOptBar = &ParseOptBar;

}  // namespace trax::terminal
