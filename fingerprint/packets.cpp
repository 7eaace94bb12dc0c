// The validators and the routines that finish a module packet from its digits.
#include <cstdint>

#include "fingerprint/fp.h"
#include "link/frame.h"

namespace trax::fingerprint {

namespace {

// The length must equal n exactly, and a negative n fails before the cast could turn it into a
// huge size. With n = 0 only an empty text passes, since the loop then has nothing to reject.
template <class Accept>
bool AllOf(std::string_view text, int n, Accept accept) {
  if (n < 0 || text.size() != static_cast<std::size_t>(n)) return false;
  for (char ch : text)
    if (!accept(ch)) return false;
  return true;
}

// A hex digit of either case, or -1.
int LenientDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// The decimal number of the leading digits of text (0 when there are none).
unsigned LeadingDecimal(std::string_view text) {
  // Nothing here guards against overflow; the fields passed by DateTimeToBlock hold at most four
  // characters, so the value stays at or below 9999.
  unsigned v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') break;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  return v;
}

// substr throws when its start lies past the end, so a start outside the text gives an empty
// field, which LeadingDecimal then reads as 0.
std::string_view Field(std::string_view text, std::size_t from, std::size_t count) {
  if (from >= text.size()) return {};
  return text.substr(from, count);
}

}  // namespace

bool IsHexText(std::string_view text, int n) {
  return AllOf(text, n, [](char ch) { return link::IsHexDigit(ch); });
}

bool IsHexOrStarText(std::string_view text, int n) {
  return AllOf(text, n, [](char ch) { return link::IsHexDigit(ch) || ch == '*'; });
}

bool IsDigitText(std::string_view text, int n) {
  return AllOf(text, n, [](char ch) { return ch >= '0' && ch <= '9'; });
}

Byte ReadPair(std::string_view digits, std::size_t i) {
  if (i >= digits.size()) return 0;
  int high = LenientDigit(digits[i]);
  if (high < 0) return 0;
  if (i + 1 >= digits.size()) return static_cast<Byte>(high);
  int low = LenientDigit(digits[i + 1]);
  if (low < 0) return static_cast<Byte>(high);
  return static_cast<Byte>(high * 16 + low);
}

std::size_t PayloadSize(std::size_t digits) {
  // 23 digits give 11, which is odd and becomes 12, so the last byte is read from the single digit
  // left over; 21 digits give 10, which stays, and the last digit is not sent.
  std::size_t half = digits / 2;
  // An odd count leaves a half byte over: it rounds to the even neighbour.
  if (digits % 2 == 1 && half % 2 == 1) ++half;
  return half;
}

std::string FinishShortPacket(std::string_view digits) {
  auto pair = [&](std::size_t n) { return ReadPair(digits, 2 * (n - 1)); };  // pair n from 1
  Byte h[12] = {};
  h[0] = pair(1);
  h[1] = pair(2);
  // The digits come most significant first and the packet stores the low byte first: P1 digits
  // "1234" put 34h in h[2] and 12h in h[3].
  h[3] = pair(3), h[2] = pair(4);                                   // P1
  h[5] = pair(5), h[4] = pair(6);                                   // P2
  h[9] = pair(7), h[8] = pair(8), h[7] = pair(9), h[6] = pair(10);  // size
  h[10] = pair(11);                                                 // status
  unsigned sum = 0;
  for (int i = 0; i <= 10; ++i) sum += h[i];
  h[11] = static_cast<Byte>(sum & 0xFF);

  // The size field, not the number of digits present, sets how many payload bytes follow; ReadPair
  // fills any that are missing with 0.
  std::size_t n = h[7] * 256u + h[6];  // the low 16 bits of the size
  std::string packet(reinterpret_cast<const char*>(h), sizeof h);
  packet.reserve(sizeof h + n);
  // Pair 12 starts at index 22, just after the 22 header digits.
  for (std::size_t i = 0; i < n; ++i) packet.push_back(static_cast<char>(pair(12 + i)));
  return packet;
}

std::string FinishFimPacket(std::string_view digits) {
  auto pair = [&](std::size_t n) { return ReadPair(digits, 2 * (n - 1)); };
  auto put32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  std::string packet(1, '\x7E');
  std::uint32_t headerSum = 0;
  // The lead byte 7Eh sits at index 0 and stays out of the sum, so pair i lands at packet index i.
  for (std::size_t i = 1; i <= 20; ++i) {
    Byte b = pair(i);
    headerSum += b;
    packet.push_back(static_cast<char>(b));
  }
  put32(packet, headerSum);

  std::uint32_t n = 0;
  // Indexes 13 to 16 hold the size, after command, P1 and P2. The cast matters where char is
  // signed: a byte of 80h or more would otherwise sign-extend and overwrite the higher bits.
  for (std::size_t i = 13; i <= 16; ++i) n = n << 8 | static_cast<unsigned char>(packet[i]);
  // Without a payload the packet ends after its 25 header bytes, with no payload sum.
  if (n == 0) return packet;
  std::uint32_t payloadSum = 0;
  packet.reserve(25 + n + 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    Byte b = pair(21 + i);
    payloadSum += b;
    packet.push_back(static_cast<char>(b));
  }
  put32(packet, payloadSum);
  return packet;
}

std::string DateTimeToBlock(std::string_view text) {
  unsigned year = LeadingDecimal(Field(text, 4, 4));
  unsigned month = LeadingDecimal(Field(text, 2, 2));
  unsigned day = LeadingDecimal(Field(text, 0, 2));
  unsigned hour = LeadingDecimal(Field(text, 8, 2));
  unsigned minute = LeadingDecimal(Field(text, 10, 2));
  unsigned second = LeadingDecimal(Field(text, 12, 2));
  std::string out;
  out.reserve(24);
  // The low byte goes first: 2024 is 07E8h and gives "E807".
  out += link::ByteToHex2(static_cast<Byte>(year & 0xFF));
  out += link::ByteToHex2(static_cast<Byte>(year >> 8));
  for (unsigned v : {month, day, hour, minute, second})
    out += link::ByteToHex2(static_cast<Byte>(v)) + "00";
  return out;
}

}  // namespace trax::fingerprint
