// The answer parsers of terminal control, as the dispatcher's chains call them. A parser that
// is not built yet is nullptr; its place in the chains is ready.
#pragma once

#include "link/parsers.h"

namespace trax::terminal {

bool ParseTestNodeLink(Core& c, link::Answer& a);
bool ParseHotReset(Core& c, link::Answer& a);
bool ParseFirmwareVersion(Core& c, link::Answer& a);

inline constexpr link::Parser kParseTestNodeLink = &ParseTestNodeLink;
inline constexpr link::Parser kParseHotReset = &ParseHotReset;
inline constexpr link::Parser kParseFirmwareVersion = &ParseFirmwareVersion;
inline constexpr link::Parser kParseCFG = nullptr;
inline constexpr link::Parser kParseCFG2 = nullptr;
inline constexpr link::Parser kParseDisplay = nullptr;
inline constexpr link::Parser kParseOutputs = nullptr;
inline constexpr link::Parser kParseRelays = nullptr;
inline constexpr link::Parser kParseInputsModel4 = nullptr;
inline constexpr link::Parser kParseInputs = nullptr;
inline constexpr link::Parser kParseKey = nullptr;
inline constexpr link::Parser kParseTrack = nullptr;
inline constexpr link::Parser kParseConfig = nullptr;
inline constexpr link::Parser kParseOptBar = nullptr;

}  // namespace trax::terminal
