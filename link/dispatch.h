// Decoding received frames, and the parser chain of every terminal model.
#pragma once

#include <span>
#include <string_view>

#include "link/answer.h"
#include "link/parsers.h"

namespace trax {
class Core;
}

namespace trax::link {

// Decodes a frame text and its extended text (hex digits, or the raw "&b" form) into an
// answer. False when the answer must be dropped: a wrong extended checksum, or counts that do
// not fit the 830 arguments or the text. out is as constructed (every argument 0): the
// arguments beyond the answer's own stay 0.
bool DecodeAnswer(std::string_view frame, std::string_view extended, Answer& out);

// Decodes a UDP datagram: OpC, NA (high byte first), the arguments, the checksum byte (not
// tested), and optionally the marker 17h 26h 62h with the extended count and bytes. False for
// a datagram to ignore (fewer than 4 bytes, a broken marker, counts that do not fit). out is
// as constructed, as for DecodeAnswer.
bool DecodeDatagram(std::string_view datagram, Answer& out);

// One row of the fixed parser order: its place, its name and the models whose chain holds it.
struct ChainRow {
  int position;
  const char* name;
  Parser parse;     // nullptr while the family that owns it is not built
  unsigned models;  // bit m: in the chain of Model m
};

std::span<const ChainRow> ChainTable();

}  // namespace trax::link
