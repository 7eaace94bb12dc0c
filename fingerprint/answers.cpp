// The terminal's acknowledgements of module packets, and the module's answer packets
// translated back into instruction names and data texts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "control/core.h"
#include "fingerprint/commands.h"
#include "fingerprint/fp.h"
#include "fingerprint/parsers.h"
#include "link/frame.h"

namespace trax::fingerprint {

namespace {

// The module's answers are matched with a group that no command carries: they never retire a
// command.
constexpr Byte kModuleAnswerGroup = 12;

using link::ByteToHex2;

// Reads a byte as unsigned, so 0x80 and above don't turn negative where plain char is signed. The
// index isn't checked: callers establish the packet's length first.
Byte At(std::string_view p, std::size_t i) {
  return static_cast<Byte>(p[i]);
}

std::string HexOf(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (char ch : bytes) out += ByteToHex2(static_cast<Byte>(ch));
  return out;
}

// Short answers compare the low 8 bits of this sum, FIM answers the full 32 bits.
std::uint32_t Sum(std::string_view bytes) {
  std::uint32_t s = 0;
  for (char ch : bytes) s += static_cast<unsigned char>(ch);
  return s;
}

std::uint32_t BigEndian32(std::string_view p, std::size_t i) {
  return std::uint32_t{At(p, i)} << 24 | std::uint32_t{At(p, i + 1)} << 16 |
         std::uint32_t{At(p, i + 2)} << 8 | At(p, i + 3);
}

// Pads with zeros on the left and never cuts: 7 at width 2 gives "07", 123 at width 2 stays "123".
std::string Decimal(unsigned v, std::size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// ---- short answers ----

// What follows the status prefix of a short answer whose status is 0.
enum class Shown : std::uint8_t {
  P1,       // 4 digits, most significant first
  P2,       // 4 digits
  P1Low,    // the low byte of P1
  P2Low,    // the low byte of P2
  Payload,  // 2 digits per payload byte
  Time,     // the payload's time block as DDMMYYYYhhmmss
  Record,   // the payload as the record text
};

// One row for each known command of a 12-byte-header answer. The entries of shown are appended in
// order, so their order is the order of the fields in the data text.
struct ShortAnswer {
  Byte command;
  std::string_view ins;
  std::array<Shown, 2> shown;
  std::uint8_t count;  // how many of shown
  std::size_t length;  // the packet length it requires; 0: any
};

// 12 header bytes and the 816-byte record, 828 in all.
constexpr std::size_t kRecordPacket = 12 + 816;

// Each row that shows Time or Record fixes its length, which keeps the fixed offsets read by
// RecordText inside the payload. A new row of that kind needs its length too; with 0, a shorter
// payload would reach those reads.
constexpr ShortAnswer kShortAnswers[] = {
    {0x05, "05", {Shown::P1, Shown::P2}, 2, 12},
    {0x10, "10", {}, 0, 0},
    {0x16, "16", {Shown::P1, Shown::P2}, 2, 12},
    {0x22, "22", {}, 0, 0},
    {0x23, "23", {}, 0, 0},
    {0x24, "24", {}, 0, 12},
    {0x25, "25", {}, 0, 0},
    {0x40, "40", {Shown::Payload}, 1, 412},
    {0x41, "41", {Shown::P1Low}, 1, 12},
    {0x42, "42", {Shown::P1, Shown::P2}, 2, 12},
    {0x44, "44", {Shown::Time}, 1, 24},
    {0x45, "45", {Shown::P1Low, Shown::P2Low}, 2, 12},
    {0x55, "55", {Shown::P1}, 1, 12},
    {0x70, "70", {Shown::P1}, 1, 12},
    {0x71, "71", {}, 0, 0},
    {0x72, "72", {Shown::P1}, 1, 12},
    {0x73, "73", {Shown::Record}, 1, kRecordPacket},
    {0x74, "74", {Shown::Record}, 1, kRecordPacket},
    {0x75, "75", {Shown::Record}, 1, kRecordPacket},
    {0x76, "76", {}, 0, 0},
    {0x77, "77", {Shown::Record}, 1, kRecordPacket},
    {0x80, "80", {Shown::P1}, 1, 12},
    {0x81, "81", {Shown::Payload}, 1, 28},
    {0x82, "82", {Shown::P1}, 1, 12},
    {0xD0, "D0", {}, 0, 0},
};

// P1 travels low byte first, in bytes 2 and 3: 34 12 on the wire is shown as "1234". P2 does the
// same in bytes 4 and 5.
std::string ShortP1(std::string_view p) {
  return ByteToHex2(At(p, 3)) + ByteToHex2(At(p, 2));
}
std::string ShortP2(std::string_view p) {
  return ByteToHex2(At(p, 5)) + ByteToHex2(At(p, 4));
}

// The 816-byte record: N (most significant digit first), the 800 data bytes, the time; the two
// bytes after N are not shown.
std::string RecordText(std::string_view r) {
  // 4 + 800 + 12 bytes make up the 816; the length required by the table row guarantees them.
  return ByteToHex2(At(r, 1)) + ByteToHex2(At(r, 0)) + HexOf(r.substr(4, 800)) +
         BlockToDateTime(r.substr(804, 12));
}

// Expects a packet of at least 12 bytes, which TranslateShortAnswer has checked; otherwise
// substr(12) could throw.
std::string ShownText(Shown s, std::string_view p) {
  std::string_view payload = p.substr(12);
  switch (s) {
    case Shown::P1:
      return ShortP1(p);
    case Shown::P2:
      return ShortP2(p);
    case Shown::P1Low:
      return ByteToHex2(At(p, 2));
    case Shown::P2Low:
      return ByteToHex2(At(p, 4));
    case Shown::Payload:
      return HexOf(payload);
    case Shown::Time:
      return BlockToDateTime(payload);
    case Shown::Record:
      return RecordText(payload);
  }
  return {};
}

// ---- FIM answers ----

struct FimAnswer {
  std::uint32_t command;
  std::string_view ins;
  bool p2;                               // P2 follows P1
  std::array<std::uint16_t, 3> lengths;  // the packet lengths allowed; all 0: any valid one
};

// 25 bytes is a FIM packet without payload. The value fills all three places because an all-zero
// array means any length.
constexpr std::array<std::uint16_t, 3> kHeaderOnly{25, 25, 25};

// A packet with a payload of n bytes is n + 29 long, so 39 and 40 allow payloads of 10 and 11
// bytes, 429 and 433 payloads of 400 and 404.
constexpr FimAnswer kFimAnswers[] = {
    {0x01, "FIM01", true, kHeaderOnly},   {0x02, "FIM02", true, kHeaderOnly},
    {0x04, "FIM04", true, kHeaderOnly},   {0x11, "FIM11", false, kHeaderOnly},
    {0x12, "FIM12", false, {25, 39, 40}}, {0x13, "FIM13", false, {25, 39, 40}},
    {0x15, "FIM15", false, kHeaderOnly},  {0x16, "FIM16", false, {25, 429, 433}},
    {0x22, "FIM22", true, kHeaderOnly},   {0x23, "FIM23", true, kHeaderOnly},
    {0x24, "FIM24", true, kHeaderOnly},   {0x26, "FIM26", false, kHeaderOnly},
    {0x27, "FIM27", false, kHeaderOnly},  {0x2E, "FIM2E", false, kHeaderOnly},
    {0x2F, "FIM2F", true, kHeaderOnly},   {0x30, "FIM30", false, {}},
    {0x31, "FIM31", false, {}},           {0x33, "FIM33", true, kHeaderOnly},
    {0x35, "FIM35", false, kHeaderOnly},  {0x40, "FIM40", true, kHeaderOnly},
    {0x41, "FIM41", true, kHeaderOnly},   {0x42, "FIM42", true, kHeaderOnly},
    {0x43, "FIM43", true, kHeaderOnly},   {0x44, "FIM44", true, kHeaderOnly},
    {0x45, "FIM45", true, kHeaderOnly},   {0x4A, "FIM4A", true, kHeaderOnly},
    {0x4B, "FIM4B", true, kHeaderOnly},   {0x65, "FIM65", false, kHeaderOnly},
    {0x66, "FIM66", false, {}},           {0x68, "FIM68", true, kHeaderOnly},
};

bool FimLengthAllowed(const FimAnswer& row, std::size_t length) {
  if (row.lengths == std::array<std::uint16_t, 3>{}) return true;
  return std::find(row.lengths.begin(), row.lengths.end(), length) != row.lengths.end();
}

// Layout as read here, numbers most significant byte first: command at 1, P1 at 5, P2 at 9,
// payload size at 13, status byte at 20, header sum at 21, payload from 25, then the payload's own
// sum. ins and data are assigned at the very end, once every check has passed.
bool FimAnswerText(std::string_view p, std::string& ins, std::string& data) {
  const std::size_t length = p.size();
  // The length test comes first, so the reads after it stay in range. The upper two size bytes
  // must be 0, which leaves a size of at most 65535.
  if (length < 25 || At(p, 13) != 0 || At(p, 14) != 0) return false;
  if (BigEndian32(p, 21) != Sum(p.substr(1, 20))) return false;
  const std::size_t n = At(p, 15) * 256u + At(p, 16);
  // The 4-byte payload sum exists only when there is a payload: size 0 means 25 bytes, size 10
  // means 25 + 10 + 4 = 39.
  if (length != (n == 0 ? 25 : n + 29)) return false;
  if (n > 0 && BigEndian32(p, 25 + n) != Sum(p.substr(25, n))) return false;

  const std::uint32_t command = BigEndian32(p, 1);
  const FimAnswer* row = nullptr;
  for (const FimAnswer& r : kFimAnswers)
    if (r.command == command) row = &r;

  std::string text = "000000" + ByteToHex2(At(p, 20)) + ";";
  // With a non-zero status the text ends after the semicolon, and the row's lengths aren't
  // applied.
  if (At(p, 20) == 0) {
    std::string_view payload = p.substr(25, n);
    if (!row) {
      // An unknown command has no name to carry it, so its number goes into the data, under the
      // instruction "FIMFF".
      text += HexOf(p.substr(1, 12)) + HexOf(payload);  // command word, P1, P2
    } else {
      if (!FimLengthAllowed(*row, length)) return false;
      text += HexOf(p.substr(5, 4));
      if (row->p2) text += HexOf(p.substr(9, 4));
      text += HexOf(payload);
    }
  }
  ins = row ? row->ins : "FIMFF";
  data = std::move(text);
  return true;
}

// A text of one character per argument byte, indices from..from+count-1.
std::string ArgBytes(const link::Answer& a, int from, int count) {
  // A negative count gives an empty text; without the max, the cast would ask reserve for a huge
  // size.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(a.A(from + i)));
  return bytes;
}

// Sets FpAnswerSeen once the event handler has returned (or thrown).
struct AnswerSeen {
  Core& c;
  ~AnswerSeen() { c.FpAnswerSeen = true; }
};

}  // namespace

// The block holds year, month, day, hour, minute and second at offsets 0, 2, 4, 6, 8 and 10, the
// year low byte first. E8 07 03 00 05 00 0E 00 09 00 1E 00 gives 7 * 256 + 232 = 2024 and the text
// "05032024140930". Bytes past the end of a short block count as 0.
std::string BlockToDateTime(std::string_view t) {
  auto b = [&](std::size_t i) -> unsigned { return i < t.size() ? At(t, i) : 0u; };
  return Decimal(b(4), 2) + Decimal(b(2), 2) + Decimal(b(1) * 256 + b(0), 4) + Decimal(b(6), 2) +
         Decimal(b(8), 2) + Decimal(b(10), 2);
}

// Builds the text in a local and assigns it on success, so a false return leaves ins and data
// empty.
bool TranslateShortAnswer(std::string_view p, std::string& ins, std::string& data) {
  ins.clear();
  data.clear();
  const std::size_t length = p.size();
  if (length < 12) return false;
  // Byte 11 is the low byte of the sum of bytes 0 to 10; the payload isn't covered by it.
  if (At(p, 11) != (Sum(p.substr(0, 11)) & 0xFF)) return false;
  // The payload size is low byte first: 30 03 is 3 * 256 + 48 = 816, a packet of 828 bytes.
  if (length != 12 + At(p, 7) * 256u + At(p, 6)) return false;

  const Byte status = At(p, 10);
  std::string text = ByteToHex2(status) + ";";
  const ShortAnswer* row = nullptr;
  for (const ShortAnswer& r : kShortAnswers)
    if (r.command == At(p, 1)) row = &r;
  if (!row) {
    // Raw: every field, whatever the status.
    text +=
        ByteToHex2(At(p, 0)) + ByteToHex2(At(p, 1)) + ShortP1(p) + ShortP2(p) + HexOf(p.substr(12));
    ins = "FF";
    data = std::move(text);
    return true;
  }
  // Any other status yields just the prefix, such as "01;", whatever the packet's length.
  if (status == 0) {
    if (row->length != 0 && length != row->length) return false;
    for (std::size_t i = 0; i < row->count; ++i) text += ShownText(row->shown[i], p);
  }
  ins = row->ins;
  data = std::move(text);
  return true;
}

// An exception while translating counts as no translation, and both outputs are cleared again in
// case one had already been set.
bool TranslateFimAnswer(std::string_view p, std::string& ins, std::string& data) {
  ins.clear();
  data.clear();
  try {
    if (FimAnswerText(p, ins, data)) return true;
  } catch (...) {
  }
  ins.clear();
  data.clear();
  return false;
}

// The short form is tried first, then FIM. A packet that fits neither is passed on unchanged as
// raw bytes under ">>", so data is then not hex text.
void TranslateAnswer(std::string_view packet, std::string& ins, std::string& data) {
  if (TranslateShortAnswer(packet, ins, data) || TranslateFimAnswer(packet, ins, data)) return;
  ins = ">>";
  data.assign(packet);
}

// Returns true for either acknowledgement's operation code, even when MatchAnswer reports no
// match; in that case no event is raised.
bool ParseFpAcks(Core& c, link::Answer& a) {
  if (a.OpC == kOpToModule) {
    if (c.MatchAnswer(link::group::kFingerprint)) c.events.Raise(&TRAXIUMctlEvents::AnsOutputFP);
    return true;
  }
  if (a.OpC == kOpToUart) {
    if (c.MatchAnswer(link::group::kFingerprint)) c.events.Raise(&TRAXIUMctlEvents::AnsOutputUART);
    return true;
  }
  return false;
}

// Unlike the acknowledgements, a module answer raises its event whatever MatchAnswer returns. The
// seen guard is declared before Raise, so its destructor sets the flag after the handler, not
// before.
bool ParseFpAnswers(Core& c, link::Answer& a) {
  std::string ins, data;
  if (a.OpC == kOpFromModule) {
    c.MatchAnswer(kModuleAnswerGroup);
    // The count comes with the frame, so it is limited to 0..kAnswerArgs before it drives the copy
    // loop.
    const int na = std::clamp<int>(a.NA, 0, link::kAnswerArgs);
    TranslateAnswer(ArgBytes(a, 1, na), ins, data);
    AnswerSeen seen{c};
    c.events.Raise(&TRAXIUMctlEvents::AnsInputFP, ins, data);
    return true;
  }
  if (a.OpC == kOpFromUart) {
    c.MatchAnswer(kModuleAnswerGroup);
    // The UART number is the one main argument; the packet follows in the extended block.
    const Byte numUart = a.A(1);
    const int n = std::clamp<int>(a.iNumETB, 0, link::kAnswerArgs);
    TranslateAnswer(ArgBytes(a, 2, n), ins, data);
    AnswerSeen seen{c};
    c.events.Raise(&TRAXIUMctlEvents::AnsInputUART, numUart, ins, data);
    return true;
  }
  return false;
}

}  // namespace trax::fingerprint
