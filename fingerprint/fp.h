// The fingerprint-module translator: instruction codes and data texts become module packets,
// and answer packets become instruction names and data texts.
//
// Packets are byte strings (one char per byte). Two formats exist:
// - the short packet: lead byte, command byte, P1 (2), P2 (2), size (4), status, checksum of
//   bytes 0 to 10 modulo 256, then the payload; numbers least significant byte first;
// - the FIM packet: 7Eh, command (4), P1 (4), P2 (4), size (4), error code (4), the 32-bit sum
//   of bytes 1 to 20, then the payload and, when there is one, its 32-bit sum; numbers most
//   significant byte first.
#pragma once

#include <string>
#include <string_view>

#include "control/types.h"

namespace trax::fingerprint {

// Largest packet that one frame carries to the module, and to a UART (whose frame also holds
// the UART number in its 880 argument bytes).
inline constexpr std::size_t kMaxFpPacket = 830;
inline constexpr std::size_t kMaxUartPacket = 879;

// ---- validators ----
// True when text has n characters, each "0"-"9" or "A"-"F" (upper case only). "" with n = 0 is
// true.
bool IsHexText(std::string_view text, int n);
// As IsHexText, with "*" accepted as well.
bool IsHexOrStarText(std::string_view text, int n);
// True when text has n characters, each "0"-"9".
bool IsDigitText(std::string_view text, int n);

// ---- building packets ----
// The value of the pair of digits that starts at index i (from 0): as far as its leading hex
// digits go (lower case counts), so "A*" reads 0Ah, "*A" and a pair past the end read 0, and a
// text that ends inside the pair gives the one digit present.
Byte ReadPair(std::string_view digits, std::size_t i);
// Header digits (lead, command, P1, P2, size in 8 digits, status: 22 digits, numbers most
// significant digit first) and payload digits in; the short packet out.
std::string FinishShortPacket(std::string_view digits);
// Header digits (command, P1, P2, size, error code: 8 digits each) and payload digits in; the
// FIM packet out.
std::string FinishFimPacket(std::string_view digits);
// DDMMYYYYhhmmss in; the 12-byte time block (year, month, day, hour, minute, second, 16 bits
// each, least significant byte first) out as 24 hex digits. A field without leading decimal
// digits reads 0.
std::string DateTimeToBlock(std::string_view text);
// The byte count that d payload digits give: d / 2, a half rounded to the even neighbour.
std::size_t PayloadSize(std::size_t digits);

// Translates an instruction and its data into a packet: ">>" (Data as it is), the two-digit
// instructions and "FF" (short packet), the FIM instructions and "FIMFF" (FIM packet). False,
// with an empty packet, for an unknown Ins or a Data that breaks the instruction's rule.
bool TranslateFpCommand(std::string_view ins, std::string_view data, std::string& packet);

// ---- reading answers ----
// The 12-byte time block as DDMMYYYYhhmmss (14 digits while every value is below 100 and the
// year below 10000).
std::string BlockToDateTime(std::string_view block);
// A short answer packet as its instruction name and data text: false, with both texts empty,
// when the packet is not a valid short packet or its length does not fit its name's row.
bool TranslateShortAnswer(std::string_view packet, std::string& ins, std::string& data);
// The same for a FIM answer packet.
bool TranslateFimAnswer(std::string_view packet, std::string& ins, std::string& data);
// The name and data text of any answer packet: the short translation, else the FIM one, else
// ">>" with the packet's bytes as they are.
void TranslateAnswer(std::string_view packet, std::string& ins, std::string& data);

}  // namespace trax::fingerprint
