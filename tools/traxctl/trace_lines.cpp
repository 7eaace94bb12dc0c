/*
 * Turns one frame of the control's trace into either a readable line or a JSON object. Both forms
 * carry the frame's kind and raw bytes, write the decoded fields only when the frame was decoded,
 * and take the elapsed milliseconds from the caller. No state is kept, so a result depends on the
 * arguments alone.
 */
#include "tools/traxctl/trace_lines.h"

namespace traxctl {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The unsigned parameter keeps the shift from giving a negative index: 0xFE gives 15 and 14,
// written as FE.
void AppendHex(std::string& s, unsigned char b) {
  s += kHex[b >> 4];
  s += kHex[b & 0xF];
}

std::string HexList(std::span<const trax::Byte> bytes) {
  std::string s;
  for (trax::Byte b : bytes) {
    if (!s.empty()) s += ' ';
    AppendHex(s, b);
  }
  return s;
}

Json Numbers(std::span<const trax::Byte> bytes) {
  // Starting from an array makes an empty span come out as [] and not as null.
  Json a = Json::array();
  for (trax::Byte b : bytes) a.push_back(b);
  return a;
}

}  // namespace

std::string HexBytes(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 3);
  for (char c : bytes) {
    if (!s.empty()) s += ' ';
    AppendHex(s, static_cast<unsigned char>(c));
  }
  return s;
}

std::string TraceLine(const trax::FrameTrace& t, long long ms) {
  using Kind = trax::FrameTrace::Kind;
  std::string s = t.kind == Kind::kSent ? "-> " : t.kind == Kind::kReceived ? "<- " : "-- ";
  s += HexBytes(t.bytes);
  if (t.decoded) {
    s += "  OpC ";
    AppendHex(s, t.opc);
    s += " NA " + std::to_string(t.na);
    if (!t.args.empty()) s += "  Arg " + HexList(t.args);
    if (!t.extended.empty()) s += "  Ext " + HexList(t.extended);
  }
  if (t.kind == Kind::kDropped) {
    s += "  dropped: " + std::string(trax::ReasonText(t.reason));
    if (!t.from.empty()) s += " " + std::string(t.from);
  }
  // A first send is not marked here, while TraceJson writes the attempt for every sent frame.
  if (t.kind == Kind::kSent && t.attempt > 1) s += "  attempt " + std::to_string(t.attempt);
  if (t.datagram) s += "  (datagram)";
  s += "  t " + std::to_string(ms);
  return s;
}

Json TraceJson(const trax::FrameTrace& t, long long ms) {
  using Kind = trax::FrameTrace::Kind;
  Json j = Json::object();
  j["frame"] = t.kind == Kind::kSent ? "out" : t.kind == Kind::kReceived ? "in" : "dropped";
  j["t"] = ms;
  j["tick"] = t.tick;
  j["bytes"] = HexBytes(t.bytes);
  j["datagram"] = t.datagram;
  if (t.kind == Kind::kSent) j["attempt"] = t.attempt;
  if (t.kind == Kind::kDropped) {
    j["reason"] = std::string(trax::ReasonText(t.reason));
    if (!t.from.empty()) j["from"] = std::string(t.from);
  }
  if (t.decoded) {
    j["opc"] = t.opc;
    j["na"] = t.na;
    j["args"] = Numbers(t.args);
    j["ext"] = Numbers(t.extended);
  }
  return j;
}

}  // namespace traxctl
