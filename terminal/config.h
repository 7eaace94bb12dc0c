// The network parameters of the terminal and their six forms, written as text by the host and
// carried as bytes on the wire. One table gives, for each Param, the form and both directions
// of its conversion (terminal/config.cpp).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/types.h"
#include "link/answer.h"
#include "platform/code_page.h"

namespace trax::terminal {

enum class NetForm : std::uint8_t {
  None,          // no network parameter
  DottedQuad,    // 1 to 6: four bytes, "192.168.1.10"
  FourDigit,     // 7, 31: four decimal digits packed two per byte, "1001"
  SingleByte,    // 8, 9, 14, 15, 16: one byte, "255"
  SixByteGroup,  // 10: six bytes in hex, "00.0A.1B.2C.3D.4E"; read only
  NumberPair,    // 11, 12: two bytes, "3.85"; read only
  Text,          // 13: 40 characters of the code page, padded with spaces
};

NetForm NetFormOf(Byte param);

// A decimal number as the host writes it: an optional leading minus and one or more decimal
// digits, nothing else. Values beyond the range of a Long are held at its bounds.
std::optional<Long> ReadDecimal(std::string_view text);

// Splits a dotted quad at its three "." into four bytes: 0; 4 when the text holds fewer or
// more than three "."; 255 when a part is no number or lies outside 0 to 255.
Byte IpTextToBytes(std::string_view text, std::array<Byte, 4>& bytes);

// The decimal digits of a byte, without blanks or leading zeros.
std::string ByteDecText(Byte value);

// The value bytes that SetConfigNet puts after Param: 0 with the bytes; 4 when Param cannot be
// written or the dotted quad has not three "."; 5 for a number outside its form's range or a
// text over 40 characters; 255 for a text that is no number, a number beyond the signed 16-bit
// range, a dotted-quad part outside 0 to 255 and a character that the code page lacks.
Byte ConfigNetValueBytes(const platform::CodePage& cp, Byte param, std::string_view text,
                         std::vector<Byte>& bytes);

// The text of a GetConfigNet answer (Param in argument 1, the value after it): 0 with the
// text, or 5 when Param has no form or the answer's count does not fit the form.
Byte ConfigNetValueText(const platform::CodePage& cp, const link::Answer& a, std::string& text);

}  // namespace trax::terminal
