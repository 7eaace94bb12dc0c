// Sending module packets: to the fingerprint module (operation code 50h) and to a device on one
// of the terminal's UARTs (51h, the packet in the frame's extended block).
#pragma once

#include <string_view>

#include "control/types.h"

namespace trax {
class Core;

namespace fingerprint {

// Operation codes of the wrapped packets, of their acknowledgements and of the answers.
inline constexpr Byte kOpToModule = 0x50;
inline constexpr Byte kOpToUart = 0x51;
inline constexpr Byte kOpFromModule = 0x82;
inline constexpr Byte kOpFromUart = 0x83;

// A FIM35 data text longer than this goes to the module in two parts; the first carries this
// many of its digits.
inline constexpr std::size_t kFim35OnePacketDigits = 1660;
inline constexpr std::size_t kFim35FirstPartDigits = 1602;

// 20, and why: the instruction with its data does not make a module packet.
Byte NotTranslatable(Core& c, const std::string& ins);
// 11 for an empty packet or one above 830 bytes; otherwise the result of queueing it (0 or 10).
Byte SendFpPacket(Core& c, std::string_view packet);
// 11 for an empty packet or one above 879 bytes; otherwise the result of queueing it.
Byte SendUartPacket(Core& c, Byte numUart, std::string_view packet);
// The two-part FIM35 transfer of a data text of more than 1660 digits.
Byte SendFim35InTwoParts(Core& c, std::string_view data);

}  // namespace fingerprint
}  // namespace trax
