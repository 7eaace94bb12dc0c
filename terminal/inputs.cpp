// What the terminal reports about its inputs: digital inputs, card readers, keys, card tracks
// and the optic barrier, and the requests that ask for them.
#include <string>

#include "control/core.h"
#include "terminal/parsers.h"

namespace trax {

namespace terminal {

namespace {

using link::group::kInputs;
using link::group::kInputsModel4;
using link::group::kOptBar;
using E = TRAXIUMctlEvents;

constexpr Byte kOpDigitalInput = 0x60;
constexpr Byte kOpStatusReader = 0x61;
constexpr Byte kOpKey = 0x80;
constexpr Byte kOpTrack = 0x81;
constexpr Byte kOpEnableOptBar = 0x4A;
constexpr Byte kOpOpticBarrier = 0x4B;
constexpr Byte kOpDisableOptBar = 0x4C;
constexpr Byte kOpErrOpCode = 0xFF;

// Keys and tracks try a group that no command carries: they never retire anything.
constexpr Byte kNoCommand = 10;

// The model whose input answers retire a group of their own.
constexpr Byte kModelOwnInputs = 4;

// The optic barrier's own report: the byte received and the status the host gets.
struct BarrierState {
  Byte received;
  Byte status;
};
constexpr BarrierState kBarrierStates[] = {{0x0D, 0x00}, {0xED, 0xE0}};

Byte BarrierStatus(Byte received) {
  for (const BarrierState& s : kBarrierStates)
    if (s.received == received) return s.status;
  return received;
}

// The characters of the arguments first..last (none when last < first), through the code page.
std::string ArgText(const Core& c, const link::Answer& a, int first, int last) {
  std::string bytes;
  for (int i = first; i <= last; ++i) bytes.push_back(static_cast<char>(a.A(i)));
  return c.codePage().Decode(bytes);
}

}  // namespace

bool ParseInputsModel4(Core& c, link::Answer& a) {
  if (a.OpC != kOpDigitalInput && a.OpC != kOpErrOpCode) return false;
  c.MatchAnswer(kInputsModel4);
  if (a.OpC == kOpDigitalInput)
    c.events.Raise(&E::OnDigitalInput, a.A(1));
  else
    c.events.Raise(&E::ErrOpCode);
  return true;
}

// The answer to a request and the terminal's own report look alike; either retires a
// digital-input or reader request at the head.
bool ParseInputs(Core& c, link::Answer& a) {
  if (a.OpC != kOpDigitalInput && a.OpC != kOpStatusReader) return false;
  c.MatchAnswer(kInputs);
  if (a.OpC == kOpDigitalInput)
    c.events.Raise(&E::OnDigitalInput, a.A(1));
  else
    c.events.Raise(&E::AnsGetStatusReader, a.A(1), ArgText(c, a, 2, a.NA));
  return true;
}

bool ParseKey(Core& c, link::Answer& a) {
  if (a.OpC != kOpKey) return false;
  c.MatchAnswer(kNoCommand);
  c.events.Raise(&E::OnKey, ArgText(c, a, 1, 1));
  return true;
}

bool ParseTrack(Core& c, link::Answer& a) {
  if (a.OpC != kOpTrack) return false;
  c.MatchAnswer(kNoCommand);
  c.events.Raise(&E::OnTrack, ArgText(c, a, 1, a.NA));
  return true;
}

// Every frame of the three codes is taken; one with another count than 1 raises nothing.
bool ParseOptBar(Core& c, link::Answer& a) {
  if (a.OpC != kOpEnableOptBar && a.OpC != kOpOpticBarrier && a.OpC != kOpDisableOptBar)
    return false;
  c.MatchAnswer(kOptBar);
  if (a.NA != 1) return true;
  if (a.OpC == kOpEnableOptBar)
    c.events.Raise(&E::AnsEnableOptBar, a.A(1));
  else if (a.OpC == kOpDisableOptBar)
    c.events.Raise(&E::AnsDisableOptBar, a.A(1));
  else
    c.events.Raise(&E::AnsOpticBarrier, BarrierStatus(a.A(1)));
  return true;
}

}  // namespace terminal

// On Model 4 the answer is retired by that model's own input parser, under its own group.
Byte TRAXIUMctl::TxDigitalInput() {
  Core& c = *core_;
  return c.Command(MethodId::TxDigitalInput, [&] {
    Byte group =
        c.Model == terminal::kModelOwnInputs ? link::group::kInputsModel4 : link::group::kInputs;
    return c.SendCommand(group, true, terminal::kOpDigitalInput, 0, {}, 0);
  });
}

Byte TRAXIUMctl::EnableOptBar() {
  Core& c = *core_;
  return c.Command(MethodId::EnableOptBar, [&] {
    return c.SendCommand(link::group::kOptBar, true, terminal::kOpEnableOptBar, 0, {}, 0);
  });
}

Byte TRAXIUMctl::DisableOptBar() {
  Core& c = *core_;
  return c.Command(MethodId::DisableOptBar, [&] {
    return c.SendCommand(link::group::kOptBar, true, terminal::kOpDisableOptBar, 0, {}, 0);
  });
}

Byte TRAXIUMctl::GetStatusReader(Byte NumReader) {
  Core& c = *core_;
  return c.Command(MethodId::GetStatusReader, [&] {
    const Byte arg[] = {NumReader};
    return c.SendCommand(link::group::kInputs, true, terminal::kOpStatusReader, 1, arg, 0);
  });
}

}  // namespace trax
