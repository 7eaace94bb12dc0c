// Decoding answers and the parser chains of the ten terminal models.
#include "link/dispatch.h"

#include <array>
#include <initializer_list>

#include "control/core.h"
#include "fingerprint/parsers.h"
#include "link/frame.h"
#include "link/hex_runs.h"
#include "link/parsers.h"
#include "records/parsers.h"
#include "terminal/parsers.h"

namespace trax::link {

namespace {

unsigned Hex2(std::string_view s, std::size_t i) {
  return HexPair(s.data() + i);
}

unsigned Hex4(std::string_view s, std::size_t i) {
  return Hex2(s, i) * 256 + Hex2(s, i + 2);
}

// Places the extended arguments after the main ones; false when they do not fit.
bool FitsExtended(Integer na, std::size_t n) {
  if (n == 0) return true;
  return na >= 0 && static_cast<std::size_t>(na) + n <= static_cast<std::size_t>(kAnswerArgs);
}

constexpr unsigned Models(std::initializer_list<int> list) {
  unsigned m = 0;
  for (int v : list) m |= 1u << v;
  return m;
}
constexpr unsigned kAllModels = Models({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

// The fixed order of the parsers, with the models whose chain holds each. Where two parsers
// know the same operation code the earlier one decides whether the later one sees it: 08h goes
// to ParseCFG2 before ParseConfig, 09h to ParseConfig before ParseCrashAnswers, 4Bh to
// ParseTerminalAnswers before ParseOptBar, and 60h to ParseInputsModel4 on Model 4 only.
constexpr unsigned kNot4 = Models({1, 2, 3, 5, 6, 7, 8, 9, 10});
constexpr ChainRow kChains[] = {
    {1, "ParseTestNodeLink", terminal::kParseTestNodeLink, kAllModels},
    {2, "ParseHotReset", terminal::kParseHotReset, kAllModels},
    {3, "ParseFirmwareVersion", terminal::kParseFirmwareVersion, kAllModels},
    {4, "ParseCFG", terminal::kParseCFG, kAllModels},
    {5, "ParseCFG2", terminal::kParseCFG2, Models({2, 3, 4, 5, 6, 7, 8, 9, 10})},
    {6, "ParseDisplay", terminal::kParseDisplay, Models({1, 5, 7, 9, 10})},
    {7, "ParseOutputs", terminal::kParseOutputs, kAllModels},
    {8, "ParseRelays", terminal::kParseRelays, kAllModels},
    {9, "ParseFpAcks", fingerprint::kParseFpAcks, kNot4},
    {10, "ParseInputsModel4", terminal::kParseInputsModel4, Models({4})},
    {11, "ParseInputs", terminal::kParseInputs, kNot4},
    {12, "ParseKey", terminal::kParseKey, kNot4},
    {13, "ParseTrack", terminal::kParseTrack, kAllModels},
    {14, "ParseFpAnswers", fingerprint::kParseFpAnswers, kNot4},
    {15, "ParseTerminalAnswers", records::kParseTerminalAnswers, Models({2, 3, 6, 8, 9, 10})},
    {16, "ParseConfig", terminal::kParseConfig, Models({5, 6, 7, 8, 9, 10})},
    {17, "ParseOptBar", terminal::kParseOptBar, Models({2, 3, 5, 6, 7, 8, 9, 10})},
    {18, "ParseUserAnswers", records::kParseUserAnswers, Models({6, 8, 10})},
    {19, "ParseCrashAnswers", records::kParseCrashAnswers, Models({5, 6, 7, 8, 9, 10})},
    // Model 6 accepts SendGCR, so its chain holds the parser that answers it.
    {20, "ParseSendGCR", &ParseSendGCR, Models({5, 6, 7, 8, 9, 10})},
    {21, "ParseSendTrama", &ParseSendTrama, kAllModels},
};

constexpr bool InFixedOrder() {
  for (std::size_t i = 1; i < std::size(kChains); ++i)
    if (kChains[i - 1].position >= kChains[i].position) return false;
  return true;
}
static_assert(InFixedOrder(), "the chain table follows the fixed parser order");

}  // namespace

std::span<const ChainRow> ChainTable() {
  return kChains;
}

bool DecodeAnswer(std::string_view frame, std::string_view extended, Answer& out) {
  if (frame.size() < 7) return false;
  out.OpC = static_cast<Byte>(Hex2(frame, 1));
  out.NA = static_cast<Integer>(static_cast<std::uint16_t>(Hex4(frame, 3)));
  if (out.NA > kAnswerArgs) return false;
  if (out.NA > 0) {
    std::size_t na = static_cast<std::size_t>(out.NA);
    if (frame.size() < 7 + 2 * na) return false;
    // The receiver took nothing but upper-case hex digits here.
    DecodeHexPairs(reinterpret_cast<const unsigned char*>(frame.data()) + 7, na, out.Arg.data());
  }
  if (extended.empty()) return true;

  if (extended.size() >= 2 && extended[0] == '&' && extended[1] == 'b') {
    // Raw bytes: "&b", the count high and low, the data bytes as they are.
    if (extended.size() < 4) return false;
    std::size_t n =
        static_cast<unsigned char>(extended[2]) * 256u + static_cast<unsigned char>(extended[3]);
    if (extended.size() < 4 + n || !FitsExtended(out.NA, n)) return false;
    for (std::size_t i = 0; i < n; ++i)
      out.Arg[static_cast<std::size_t>(out.NA) + i] = static_cast<Byte>(extended[4 + i]);
    out.iNumETB = static_cast<Integer>(n);
    return true;
  }

  // Hex digits: the count, the arguments, a checksum of the count and argument digits.
  if (extended.size() < 4) return false;
  std::size_t n = Hex4(extended, 0);
  if (extended.size() < 6 + 2 * n || !FitsExtended(out.NA, n)) return false;
  unsigned sum = 0;
  for (std::size_t i = 0; i < 4 + 2 * n; ++i) sum += static_cast<unsigned char>(extended[i]);
  if ((sum & 0xFF) != Hex2(extended, 4 + 2 * n)) return false;
  for (std::size_t i = 0; i < n; ++i)
    out.Arg[static_cast<std::size_t>(out.NA) + i] = static_cast<Byte>(Hex2(extended, 4 + 2 * i));
  out.iNumETB = static_cast<Integer>(n);
  return true;
}

bool DecodeDatagram(std::string_view d, Answer& out) {
  if (d.size() < 4) return false;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
  std::size_t naField = byte(1) * 256u + byte(2);
  out.OpC = byte(0);
  out.NA = static_cast<Integer>(static_cast<std::uint16_t>(naField));
  if (out.NA > kAnswerArgs) return false;
  std::size_t na = out.NA > 0 ? static_cast<std::size_t>(out.NA) : 0;

  if (d.size() > naField + 4) {
    // Bytes after the checksum byte: the marker, then the extended count and bytes.
    std::size_t m = naField + 4;
    if (d.size() < m + 3 || byte(m) != 0x17 || byte(m + 1) != 0x26 || byte(m + 2) != 0x62)
      return false;
    std::string_view ext = d.substr(m + 3);
    if (ext.size() < 2) return false;
    std::size_t n = static_cast<unsigned char>(ext[0]) * 256u + static_cast<unsigned char>(ext[1]);
    if (ext.size() < 2 + n || !FitsExtended(out.NA, n)) return false;
    for (std::size_t i = 0; i < na; ++i) out.Arg[i] = byte(3 + i);
    for (std::size_t i = 0; i < n; ++i) out.Arg[na + i] = static_cast<Byte>(ext[2 + i]);
    out.iNumETB = static_cast<Integer>(n);
    return true;
  }
  if (d.size() < 3 + na) return false;  // fewer arguments than the count announces
  for (std::size_t i = 0; i < na; ++i) out.Arg[i] = byte(3 + i);
  return true;
}

}  // namespace trax::link

namespace trax {

void Core::DispatchAnswer(std::string_view frame, std::string_view extended) {
  link::Answer answer;
  if (link::DecodeAnswer(frame, extended, answer)) DispatchDecoded(answer);
}

void Core::DispatchDecoded(link::Answer& answer) {
  if (Model < 1 || Model > 10) return;  // no model chosen yet: every answer is dropped
  const unsigned bit = 1u << Model;
  // Commands that this frame retires complete after its events (when someone waits for them).
  DispatchFrame frame;
  frame.outer = dispatch_;
  dispatch_ = &frame;
  try {
    for (const link::ChainRow& row : link::ChainTable())
      if ((row.models & bit) && row.parse && row.parse(*this, answer)) break;
  } catch (...) {
    // An error inside a parser ends the chain for this answer; what it did before stays.
  }
  dispatch_ = frame.outer;
  events.capture = nullptr;
  if (!frame.retired.empty()) DeliverDispatch(frame);
  // The command that the answer's parser sent: the loop turn after its send, now that the
  // answer's events have been raised.
  if (frame.turnAfter && !retired_) platform_->Pump().RunOnce();
}

}  // namespace trax
