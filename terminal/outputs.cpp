// The terminal's outputs: relays, digital outputs, the display and its backlight, with their
// answers and the relay and output states that the terminal reports on its own.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "control/core.h"
#include "terminal/parsers.h"

namespace trax {

namespace terminal {

namespace {

using link::group::kDisplay;
using link::group::kOutputs;
using link::group::kRelays;
using E = TRAXIUMctlEvents;

constexpr Byte kOpClearDisplay = 0x10;
constexpr Byte kOpWriteDisplay = 0x11;
constexpr Byte kOpActivateBacklight = 0x12;
constexpr Byte kOpSwitchBacklight = 0x13;
constexpr Byte kOpWriteDisplay2 = 0x14;
constexpr Byte kOpActivateDigitalOutput = 0x30;
constexpr Byte kOpSwitchDigitalOutput = 0x31;
constexpr Byte kOpActivateRelay = 0x40;
constexpr Byte kOpSwitchRelay = 0x41;

constexpr Byte kOn = 0xFF;
constexpr Byte kOff = 0x00;

// ---- the number of relays and digital outputs of each model (numbers count from 0)

constexpr int kAnyVariant = -1;

struct OutputLimits {
  Byte model;
  int variant;  // the ModelVariant this row needs, or kAnyVariant
  Byte relays;
  Byte outputs;
};

// The first row that fits the model and variant holds.
constexpr OutputLimits kLimits[] = {
    {1, kAnyVariant, 4, 4}, {2, kAnyVariant, 1, 4}, {3, kAnyVariant, 1, 4},
    {4, 1, 4, 4},           {4, 2, 16, 4},          {4, kAnyVariant, 1, 4},
    {5, kAnyVariant, 4, 4}, {6, kAnyVariant, 1, 4}, {7, kAnyVariant, 4, 4},
    {8, kAnyVariant, 1, 4}, {9, kAnyVariant, 4, 4}, {10, kAnyVariant, 255, 255},
};

OutputLimits LimitsOf(const Core& c) {
  for (const OutputLimits& l : kLimits)
    if (l.model == c.Model && (l.variant == kAnyVariant || l.variant == c.ModelVariant)) return l;
  return {c.Model, kAnyVariant, 0, 0};
}

// A two-byte output command, once the number is below its limit.
Byte SendNumbered(Core& c, Byte limit, Byte group, Byte opc, Byte number, Byte value) {
  if (number >= limit)
    return c.Refuse(rc::kOutOfRange, "number " + std::to_string(number) + " is out of range 0.." +
                                         std::to_string(limit - 1) + " on Model " +
                                         std::to_string(c.Model));
  const Byte arg[] = {number, value};
  return c.SendCommand(group, true, opc, 2, arg, 0);
}

// ---- the display text

constexpr std::size_t kDisplayLength = 40;

// The first 40 characters of the text, padded with spaces, one byte each in the code page.
// Throws (255) for a character within them that the code page lacks.
std::string DisplayBytes(const Core& c, std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size() && chars < kDisplayLength; ++chars)
    if (!platform::NextUtf8(text, pos))
      throw std::invalid_argument("display text: " + c.codePage().WhyNot(text));
  std::optional<std::string> bytes = c.codePage().Encode(text.substr(0, pos));
  if (!bytes) throw std::invalid_argument("display text: " + c.codePage().WhyNot(text));
  bytes->resize(kDisplayLength, ' ');
  return *bytes;
}

Byte SendDisplay(Core& c, Byte opc, std::string prefix, const String& text) {
  std::string all = prefix + DisplayBytes(c, text);
  ByteArray arg(all.begin(), all.end());
  return c.SendCommand(kDisplay, true, opc, static_cast<Integer>(arg.size()), arg, 0);
}

// ---- answers and reports

// 30h and 40h: the answer to an Activate command (NA 0), or a state report of the terminal
// (NA 2: number and state). Either retires a command of the group at the head.
void ActivateOrState(Core& c, const link::Answer& a, Byte group, void (E::*answer)(),
                     void (E::*state)(Byte&, Byte&)) {
  c.MatchAnswer(group);
  if (a.NA == 0)
    c.events.Raise(answer);
  else if (a.NA == 2)
    c.events.Raise(state, a.A(1), a.A(2));
}

}  // namespace

bool ParseDisplay(Core& c, link::Answer& a) {
  void (E::*event)() = nullptr;
  switch (a.OpC) {
    case kOpClearDisplay:
      event = &E::AnsClearDisplay;
      break;
    case kOpWriteDisplay:
      event = &E::AnsWriteDisplay;
      break;
    case kOpWriteDisplay2:
      event = &E::AnsWriteDisplay2;
      break;
    default:
      return false;
  }
  if (c.MatchAnswer(kDisplay)) c.events.Raise(event);
  return true;
}

bool ParseOutputs(Core& c, link::Answer& a) {
  void (E::*event)() = nullptr;
  switch (a.OpC) {
    case kOpActivateDigitalOutput:
      ActivateOrState(c, a, kOutputs, &E::AnsActivateDigitalOutput, &E::OnStatusDigitalOutput);
      return true;
    case kOpSwitchDigitalOutput:
      event = &E::AnsSwitchDigitalOutput;
      break;
    case kOpActivateBacklight:
      event = &E::AnsActivateBacklight;
      break;
    case kOpSwitchBacklight:
      event = &E::AnsSwitchBacklight;
      break;
    default:
      return false;
  }
  // Raised whether or not a command of the group was waiting.
  c.MatchAnswer(kOutputs);
  c.events.Raise(event);
  return true;
}

bool ParseRelays(Core& c, link::Answer& a) {
  switch (a.OpC) {
    case kOpActivateRelay:
      ActivateOrState(c, a, kRelays, &E::AnsActivateRelay, &E::OnStatusRelay);
      return true;
    case kOpSwitchRelay:
      if (c.MatchAnswer(kRelays)) c.events.Raise(&E::AnsSwitchRelay);
      return true;
    default:
      return false;
  }
}

}  // namespace terminal

using terminal::LimitsOf;
using terminal::SendNumbered;

Byte TRAXIUMctl::ActivateDigitalOutput(Byte NumOut, Byte TTime) {
  Core& c = *core_;
  return c.Command(MethodId::ActivateDigitalOutput, [&] {
    return SendNumbered(c, LimitsOf(c).outputs, link::group::kOutputs,
                        terminal::kOpActivateDigitalOutput, NumOut, TTime);
  });
}

Byte TRAXIUMctl::SwitchDigitalOutput(Byte NumOut, Boolean Mode) {
  Core& c = *core_;
  return c.Command(MethodId::SwitchDigitalOutput, [&] {
    return SendNumbered(c, LimitsOf(c).outputs, link::group::kOutputs,
                        terminal::kOpSwitchDigitalOutput, NumOut,
                        Mode ? terminal::kOn : terminal::kOff);
  });
}

Byte TRAXIUMctl::CloseRelay(Byte NumRelay, Byte TTime) {
  return ActivateRelay(NumRelay, TTime);
}

Byte TRAXIUMctl::ActivateRelay(Byte NumRelay, Byte TTime) {
  Core& c = *core_;
  return c.Command(MethodId::ActivateRelay, [&] {
    return SendNumbered(c, LimitsOf(c).relays, link::group::kRelays, terminal::kOpActivateRelay,
                        NumRelay, TTime);
  });
}

Byte TRAXIUMctl::SwitchRelay(Byte NumRelay, Boolean Mode) {
  Core& c = *core_;
  return c.Command(MethodId::SwitchRelay, [&] {
    return SendNumbered(c, LimitsOf(c).relays, link::group::kRelays, terminal::kOpSwitchRelay,
                        NumRelay, Mode ? terminal::kOn : terminal::kOff);
  });
}

Byte TRAXIUMctl::ClearDisplay() {
  Core& c = *core_;
  return c.Command(MethodId::ClearDisplay, [&] {
    return c.SendCommand(link::group::kDisplay, true, terminal::kOpClearDisplay, 0, {}, 0);
  });
}

Byte TRAXIUMctl::WriteDisplay(const String& Text) {
  Core& c = *core_;
  return c.Command(MethodId::WriteDisplay,
                   [&] { return terminal::SendDisplay(c, terminal::kOpWriteDisplay, "", Text); });
}

Byte TRAXIUMctl::WriteDisplay2(const String& Text, Byte TLight, Byte TBeep) {
  Core& c = *core_;
  return c.Command(MethodId::WriteDisplay2, [&] {
    std::string prefix{static_cast<char>(TLight), static_cast<char>(TBeep)};
    return terminal::SendDisplay(c, terminal::kOpWriteDisplay2, prefix, Text);
  });
}

Byte TRAXIUMctl::ActivateBacklight(Byte TTime) {
  Core& c = *core_;
  return c.Command(MethodId::ActivateBacklight, [&] {
    const Byte arg[] = {TTime};
    return c.SendCommand(link::group::kOutputs, true, terminal::kOpActivateBacklight, 1, arg, 0);
  });
}

// The low byte of the Boolean: FFh for True, 00h for False.
Byte TRAXIUMctl::SwitchBacklight(Boolean Mode) {
  Core& c = *core_;
  return c.Command(MethodId::SwitchBacklight, [&] {
    const Byte arg[] = {Mode ? terminal::kOn : terminal::kOff};
    return c.SendCommand(link::group::kOutputs, true, terminal::kOpSwitchBacklight, 1, arg, 0);
  });
}

}  // namespace trax
