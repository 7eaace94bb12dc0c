// Terminal models and the node commands: the SetUp methods, link test, hot reset and firmware
// version, with their answers.
#include <initializer_list>

#include "control/core.h"
#include "link/frame.h"
#include "terminal/parsers.h"

namespace trax {

using link::group::kFirmwareVersion;
using link::group::kHotReset;
using link::group::kTestNodeLink;

namespace terminal {

namespace {

constexpr Byte kOpTestNodeLink = 0x00;
constexpr Byte kOpHotReset = 0x01;
constexpr Byte kOpFirmwareVersion = 0x02;

// What a SetUp method selects for each accepted value of its Model argument.
struct SetUpRow {
  Byte argument;
  Byte model;
  int variant;  // the new ModelVariant, or kKeep
};
constexpr int kKeep = -1;

// Empties the queue (pending commands are dropped without an event) and sends a hot reset.
void QueueHotReset(Core& c) {
  c.ResetQueue();
  c.SendCommand(kHotReset, true, kOpHotReset, 0, {}, 0);
}

Byte SetUp(Core& c, std::initializer_list<SetUpRow> rows, Byte argument, bool lintaro = false) {
  if (c.PortType == 0) return c.Refuse(rc::kNoLink, "no link is open");
  const SetUpRow* row = nullptr;
  std::string allowed;
  for (const SetUpRow& r : rows) {
    if (r.argument == argument) row = &r;
    allowed += (allowed.empty() ? "" : ", ") + std::to_string(r.argument);
  }
  if (!row)
    return c.Refuse(rc::kOutOfRange,
                    "Model " + std::to_string(argument) + " is not one of " + allowed);
  Byte result = rc::kAccepted;
  if (lintaro && c.SerialPortNo != 0) {
    // The terminal's serial line runs at 9600 baud: reopen the same port with that setting.
    Byte port = c.SerialPortNo;
    String settings = kLintaroSerialSettings;
    c.ClosePort();
    result = Core::Trap([&] { return c.OpenPortCom(port, settings); });
  }
  c.Model = row->model;
  if (row->variant != kKeep) c.ModelVariant = static_cast<Byte>(row->variant);
  QueueHotReset(c);
  return result;
}

}  // namespace

bool ParseTestNodeLink(Core& c, link::Answer& a) {
  if (a.OpC != kOpTestNodeLink) return false;
  if (c.MatchAnswer(kTestNodeLink)) c.events.Raise(&TRAXIUMctlEvents::AnsTestNodeLink);
  return true;
}

bool ParseHotReset(Core& c, link::Answer& a) {
  if (a.OpC != kOpHotReset) return false;
  if (c.MatchAnswer(kHotReset)) c.events.Raise(&TRAXIUMctlEvents::AnsHotReset);
  return true;
}

bool ParseFirmwareVersion(Core& c, link::Answer& a) {
  if (a.OpC != kOpFirmwareVersion || !c.MatchAnswer(kFirmwareVersion)) return false;
  // The answer's own count decides the event, whichever request was sent.
  if (a.NA == 2)
    c.events.Raise(&TRAXIUMctlEvents::AnsGetFirmwareVersion, a.A(1), a.A(2));
  else
    c.events.Raise(&TRAXIUMctlEvents::AnsGetFirmwareVersion3, a.A(1), a.A(2), a.A(3));
  return true;
}

}  // namespace terminal

using terminal::kKeep;
using terminal::SetUp;

Byte TRAXIUMctl::SetUpORVANT() {
  Core& c = *core_;
  return c.Run([&] { return SetUp(c, {{0, 1, kKeep}}, 0); });
}

Byte TRAXIUMctl::SetUpORVANT2(Byte Model) {
  Core& c = *core_;
  return c.Run([&] { return SetUp(c, {{0, 5, 0}, {1, 5, 1}}, Model); });
}

Byte TRAXIUMctl::SetUpDravon(Byte Model) {
  Core& c = *core_;
  return c.Run([&]() -> Byte {
    if (c.PortType == 0) {
      // Without a link this selects Model 8 (the only way to it): the hot reset waits in the
      // queue and ends in its time-out, and the model stays in force once a link is opened.
      if (Model <= 2) {
        c.Model = 8;
        c.ModelVariant = 0;
        terminal::QueueHotReset(c);
      }
      return rc::kNoLink;
    }
    return SetUp(c, {{0, 7, 0}, {1, 7, 0}, {2, 7, 0}}, Model);
  });
}

Byte TRAXIUMctl::SetUpPELN() {
  Core& c = *core_;
  return c.Run([&] { return SetUp(c, {{0, 2, kKeep}}, 0); });
}

Byte TRAXIUMctl::SetUpPELNV2() {
  Core& c = *core_;
  return c.Run([&] { return SetUp(c, {{0, 3, kKeep}}, 0); });
}

Byte TRAXIUMctl::SetUpPELN2(Byte Model) {
  Core& c = *core_;
  return c.Run([&] { return SetUp(c, {{0, 6, 0}, {1, 6, 1}}, Model); });
}

Byte TRAXIUMctl::SetUpZEP232V2(Byte Model) {
  return SetUpLintaro(Model);
}

Byte TRAXIUMctl::SetUpLintaro(Byte Model) {
  Core& c = *core_;
  return c.Run([&] { return SetUp(c, {{0, 4, 0}, {1, 4, 1}, {2, 4, 2}}, Model, true); });
}

Byte TRAXIUMctl::SetUpOrvantPlus(Byte Model) {
  Core& c = *core_;
  return c.Run([&] { return SetUp(c, {{0, 9, 0}, {100, 10, 100}}, Model); });
}

Byte TRAXIUMctl::TestNodeLink() {
  Core& c = *core_;
  return c.Command(MethodId::TestNodeLink, [&] {
    return c.SendCommand(kTestNodeLink, true, terminal::kOpTestNodeLink, 0, {}, 0);
  });
}

Byte TRAXIUMctl::HotReset() {
  Core& c = *core_;
  return c.Command(MethodId::HotReset, [&] {
    terminal::QueueHotReset(c);
    return rc::kAccepted;
  });
}

Byte TRAXIUMctl::GetFirmwareVersion() {
  Core& c = *core_;
  return c.Command(MethodId::GetFirmwareVersion, [&] {
    return c.SendCommand(kFirmwareVersion, true, terminal::kOpFirmwareVersion, 0, {}, 0);
  });
}

Byte TRAXIUMctl::GetFirmwareVersion3() {
  Core& c = *core_;
  return c.Command(MethodId::GetFirmwareVersion3, [&] {
    const Byte arg[] = {0x03};
    return c.SendCommand(kFirmwareVersion, true, terminal::kOpFirmwareVersion, 1, arg, 0);
  });
}

}  // namespace trax
