// The two configuration blocks CFG and CFG2 (six bytes each, passed through unchanged) and the
// factory restore of the configuration, with their answers.
#include "control/core.h"
#include "terminal/parsers.h"

namespace trax {

namespace terminal {

namespace {

using link::group::kCfg;
using link::group::kCfg2;
using E = TRAXIUMctlEvents;

constexpr Byte kOpGetCFG = 0x03;
constexpr Byte kOpSetCFG = 0x04;
constexpr Byte kOpGetCFG2 = 0x05;
constexpr Byte kOpSetCFG2 = 0x06;
constexpr Byte kOpFactoryCFG = 0x08;

// A read answer gives the first six argument bytes, whatever count the answer states.
void RaiseBlock(Core& c, void (E::*event)(Byte&, Byte&, Byte&, Byte&, Byte&, Byte&),
                const link::Answer& a) {
  c.events.Raise(event, a.A(1), a.A(2), a.A(3), a.A(4), a.A(5), a.A(6));
}

Byte SendBlock(Core& c, Byte group, Byte opc, Byte b0, Byte b1, Byte b2, Byte b3, Byte b4,
               Byte b5) {
  const Byte arg[] = {b0, b1, b2, b3, b4, b5};
  return c.SendCommand(group, true, opc, 6, arg, 0);
}

}  // namespace

// CFG answers are always taken: without a CFG command at the head they raise nothing.
bool ParseCFG(Core& c, link::Answer& a) {
  if (a.OpC != kOpGetCFG && a.OpC != kOpSetCFG) return false;
  if (!c.MatchAnswer(kCfg)) return true;
  if (a.OpC == kOpGetCFG)
    RaiseBlock(c, &E::AnsGetCFG, a);
  else
    c.events.Raise(&E::AnsSetCFG);
  return true;
}

// CFG2 answers are taken only with a CFG2 command at the head. 08h is also the answer to the
// parameters' factory restore, which a later parser takes when that command is at the head.
bool ParseCFG2(Core& c, link::Answer& a) {
  if (a.OpC != kOpGetCFG2 && a.OpC != kOpSetCFG2 && a.OpC != kOpFactoryCFG) return false;
  if (!c.MatchAnswer(kCfg2)) return false;
  if (a.OpC == kOpGetCFG2)
    RaiseBlock(c, &E::AnsGetCFG2, a);
  else if (a.OpC == kOpSetCFG2)
    c.events.Raise(&E::AnsSetCFG2);
  else
    c.events.Raise(&E::AnsFactoryCFG);
  return true;
}

}  // namespace terminal

Byte TRAXIUMctl::SetCFG(Byte Cfg0, Byte Cfg1, Byte Cfg2, Byte Cfg3, Byte Cfg4, Byte Cfg5) {
  Core& c = *core_;
  return c.Command(MethodId::SetCFG, [&] {
    return terminal::SendBlock(c, link::group::kCfg, terminal::kOpSetCFG, Cfg0, Cfg1, Cfg2, Cfg3,
                               Cfg4, Cfg5);
  });
}

Byte TRAXIUMctl::GetCFG() {
  Core& c = *core_;
  return c.Command(MethodId::GetCFG, [&] {
    return c.SendCommand(link::group::kCfg, true, terminal::kOpGetCFG, 0, {}, 0);
  });
}

Byte TRAXIUMctl::SetCFG2(Byte Cfg0, Byte Cfg1, Byte Cfg2, Byte Cfg3, Byte Cfg4, Byte Cfg5) {
  Core& c = *core_;
  return c.Command(MethodId::SetCFG2, [&] {
    return terminal::SendBlock(c, link::group::kCfg2, terminal::kOpSetCFG2, Cfg0, Cfg1, Cfg2, Cfg3,
                               Cfg4, Cfg5);
  });
}

Byte TRAXIUMctl::GetCFG2() {
  Core& c = *core_;
  return c.Command(MethodId::GetCFG2, [&] {
    return c.SendCommand(link::group::kCfg2, true, terminal::kOpGetCFG2, 0, {}, 0);
  });
}

Byte TRAXIUMctl::FactoryCFG() {
  Core& c = *core_;
  return c.Command(MethodId::FactoryCFG, [&] {
    return c.SendCommand(link::group::kCfg2, true, terminal::kOpFactoryCFG, 0, {}, 0);
  });
}

}  // namespace trax
