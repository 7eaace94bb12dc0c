// The terminal's numbered parameters: plain one-byte parameters, network parameters in six
// forms carried as text to the host, the factory restore and the apply command, with their
// answers and the frame error FEh.
#include "terminal/config.h"

#include <iterator>

#include "control/core.h"
#include "link/frame.h"
#include "terminal/parsers.h"

namespace trax {

namespace terminal {

namespace {

using link::Answer;
using link::group::kConfig;
using platform::CodePage;
using E = TRAXIUMctlEvents;

constexpr Byte kOpFactoryConfig = 0x08;
constexpr Byte kOpApplyConfig = 0x09;
constexpr Byte kOpGetConfig = 0x0A;
constexpr Byte kOpSetConfig = 0x0B;
constexpr Byte kOpGetConfigNet = 0x0C;
constexpr Byte kOpSetConfigNet = 0x0D;
constexpr Byte kOpFrameError = 0xFE;

// SetConfigNet's own result codes.
constexpr Byte kNotWritable = 4;  // no form that can be written, or not a dotted quad
constexpr Byte kOutOfForm = 5;    // a number outside its form's range, a text too long

constexpr std::size_t kNetTextLength = 40;
constexpr Byte kSpace = 0x20;

// ---- writing: host text to value bytes (result 0, 4, 5 or 255)

// A number of the number forms: no number and beyond the signed 16-bit range give 255, a
// value outside 0 to max gives 5.
Byte ReadNumber(std::string_view text, Long max, Long& value) {
  std::optional<Long> v = ReadDecimal(text);
  if (!v || *v < -32768 || *v > 32767) return rc::kRunTimeError;
  if (*v < 0 || *v > max) return kOutOfForm;
  value = *v;
  return rc::kAccepted;
}

Byte WriteDottedQuad(const CodePage&, std::string_view text, std::vector<Byte>& out) {
  std::array<Byte, 4> quad{};
  if (Byte r = IpTextToBytes(text, quad)) return r;
  out.assign(quad.begin(), quad.end());
  return rc::kAccepted;
}

// Four decimal digits d1 d2 d3 d4 (with leading zeros), two to a byte: 1234 gives 12h 34h.
Byte WriteFourDigit(const CodePage&, std::string_view text, std::vector<Byte>& out) {
  Long v = 0;
  if (Byte r = ReadNumber(text, 9999, v)) return r;
  auto digit = [&](Long weight) { return static_cast<unsigned>(v / weight % 10); };
  out = {static_cast<Byte>(digit(1000) << 4 | digit(100)),
         static_cast<Byte>(digit(10) << 4 | digit(1))};
  return rc::kAccepted;
}

Byte WriteSingleByte(const CodePage&, std::string_view text, std::vector<Byte>& out) {
  Long v = 0;
  if (Byte r = ReadNumber(text, 255, v)) return r;
  out = {static_cast<Byte>(v)};
  return rc::kAccepted;
}

// Up to 40 characters, each its byte of the code page, padded with spaces to 40 bytes.
Byte WriteText(const CodePage& cp, std::string_view text, std::vector<Byte>& out) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++chars)
    if (!platform::NextUtf8(text, pos)) return rc::kRunTimeError;
  if (chars > kNetTextLength) return kOutOfForm;
  std::optional<std::string> bytes = cp.Encode(text);
  if (!bytes) return rc::kRunTimeError;
  out.assign(bytes->begin(), bytes->end());
  out.resize(kNetTextLength, kSpace);
  return rc::kAccepted;
}

// ---- reading: answer bytes to host text

std::string ReadDottedQuad(const CodePage&, const Answer& a) {
  return ByteDecText(a.A(2)) + "." + ByteDecText(a.A(3)) + "." + ByteDecText(a.A(4)) + "." +
         ByteDecText(a.A(5));
}

std::string ReadFourDigit(const CodePage&, const Answer& a) {
  return link::ByteToHex2(a.A(2)) + link::ByteToHex2(a.A(3));
}

std::string ReadSingleByte(const CodePage&, const Answer& a) {
  return ByteDecText(a.A(2));
}

std::string ReadSixByteGroup(const CodePage&, const Answer& a) {
  std::string t;
  for (int i = 2; i <= 7; ++i) {
    if (i > 2) t += '.';
    t += link::ByteToHex2(a.A(i));
  }
  return t;
}

std::string ReadNumberPair(const CodePage&, const Answer& a) {
  return ByteDecText(a.A(2)) + "." + ByteDecText(a.A(3));
}

// The received characters, trailing spaces included.
std::string ReadText(const CodePage& cp, const Answer& a) {
  std::string bytes;
  for (int i = 2; i <= a.NA; ++i) bytes.push_back(static_cast<char>(a.A(i)));
  return cp.Decode(bytes);
}

// ---- the table of forms, for both directions

struct FormRow {
  NetForm form;
  // SetConfigNet's conversion into the value bytes after Param (4, 2 or 1 bytes, or 40 for
  // the text); nullptr when the form can only be read.
  Byte (*write)(const CodePage&, std::string_view, std::vector<Byte>&);
  // GetConfigNet's answer: the counts it may carry, and its text.
  Integer readMinNA, readMaxNA;
  std::string (*read)(const CodePage&, const Answer&);
};

constexpr FormRow kForms[] = {
    {NetForm::DottedQuad, &WriteDottedQuad, 5, 5, &ReadDottedQuad},
    {NetForm::FourDigit, &WriteFourDigit, 3, 3, &ReadFourDigit},
    {NetForm::SingleByte, &WriteSingleByte, 2, 2, &ReadSingleByte},
    {NetForm::SixByteGroup, nullptr, 7, 7, &ReadSixByteGroup},
    {NetForm::NumberPair, nullptr, 3, 3, &ReadNumberPair},
    {NetForm::Text, &WriteText, 2, 41, &ReadText},
};

struct ParamRow {
  Byte first, last;
  NetForm form;
};

constexpr ParamRow kParams[] = {
    {1, 6, NetForm::DottedQuad},     {7, 7, NetForm::FourDigit},    {8, 9, NetForm::SingleByte},
    {10, 10, NetForm::SixByteGroup}, {11, 12, NetForm::NumberPair}, {13, 13, NetForm::Text},
    {14, 16, NetForm::SingleByte},   {31, 31, NetForm::FourDigit},
};

const FormRow* FormOf(Byte param) {
  NetForm f = NetFormOf(param);
  for (const FormRow& r : kForms)
    if (r.form == f) return &r;
  return nullptr;
}

}  // namespace

NetForm NetFormOf(Byte param) {
  for (const ParamRow& r : kParams)
    if (param >= r.first && param <= r.last) return r.form;
  return NetForm::None;
}

std::optional<Long> ReadDecimal(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (v <= 1'000'000'000'000LL) v = v * 10 + (ch - '0');  // held beyond a Long's range
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return 2147483647;
  if (v < -2147483648LL) return static_cast<Long>(-2147483647 - 1);
  return static_cast<Long>(v);
}

Byte IpTextToBytes(std::string_view text, std::array<Byte, 4>& bytes) {
  std::size_t dots = 0;
  for (char ch : text) dots += ch == '.';
  if (dots != 3) return kNotWritable;
  std::array<Byte, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.');
    std::optional<Long> v = ReadDecimal(text.substr(0, dot));
    if (!v || *v < 0 || *v > 255) return rc::kRunTimeError;
    out[i] = static_cast<Byte>(*v);
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  bytes = out;
  return rc::kAccepted;
}

std::string ByteDecText(Byte value) {
  return std::to_string(value);
}

Byte ConfigNetValueBytes(const CodePage& cp, Byte param, std::string_view text,
                         std::vector<Byte>& bytes) {
  const FormRow* row = FormOf(param);
  if (!row || !row->write) return kNotWritable;
  std::vector<Byte> value;
  if (Byte r = row->write(cp, text, value)) return r;
  bytes = std::move(value);
  return rc::kAccepted;
}

Byte ConfigNetValueText(const CodePage& cp, const Answer& a, std::string& text) {
  const FormRow* row = FormOf(a.A(1));
  if (!row || a.NA < row->readMinNA || a.NA > row->readMaxNA) return kOutOfForm;
  text = row->read(cp, a);
  return rc::kAccepted;
}

// Taken only with a parameter command at the head: 08h is also the CFG2 factory restore (an
// earlier parser), 09h also the crash report (a later one).
bool ParseConfig(Core& c, link::Answer& a) {
  switch (a.OpC) {
    case kOpFactoryConfig:
    case kOpApplyConfig:
    case kOpGetConfig:
    case kOpSetConfig:
    case kOpGetConfigNet:
    case kOpSetConfigNet:
    case kOpFrameError:
      break;
    default:
      return false;
  }
  if (!c.MatchAnswer(kConfig)) return false;
  switch (a.OpC) {
    case kOpFactoryConfig:
    case kOpApplyConfig:
      c.events.Raise(&E::AnsFactoryConfig);
      break;
    case kOpGetConfig:
      c.events.Raise(&E::AnsGetConfig, a.A(1), a.A(2));
      break;
    case kOpSetConfig:
      c.events.Raise(&E::AnsSetConfig, a.A(1));
      break;
    case kOpGetConfigNet: {
      // A value that fits no form raises nothing and goes on down the chain, although its
      // command has been retired.
      std::string text;
      if (ConfigNetValueText(c.codePage(), a, text) != rc::kAccepted) return false;
      c.events.Raise(&E::AnsGetConfigNet, a.A(1), text);
      break;
    }
    case kOpSetConfigNet:
      c.events.Raise(&E::AnsSetConfigNet, a.A(1));
      break;
    default:
      c.events.Raise(&E::FrameError);
      break;
  }
  return true;
}

}  // namespace terminal

using link::group::kConfig;

Byte TRAXIUMctl::SetConfig(Byte Param, Byte ValPar) {
  Core& c = *core_;
  return c.Command(MethodId::SetConfig, [&] {
    const Byte arg[] = {Param, ValPar};
    return c.SendCommand(kConfig, true, terminal::kOpSetConfig, 2, arg, 0);
  });
}

Byte TRAXIUMctl::GetConfig(Byte Param) {
  Core& c = *core_;
  return c.Command(MethodId::GetConfig, [&] {
    const Byte arg[] = {Param};
    return c.SendCommand(kConfig, true, terminal::kOpGetConfig, 1, arg, 0);
  });
}

Byte TRAXIUMctl::SetConfigNet(Byte Param, const String& ValPar) {
  Core& c = *core_;
  return c.Command(MethodId::SetConfigNet, [&]() -> Byte {
    std::vector<Byte> value;
    if (Byte r = terminal::ConfigNetValueBytes(c.codePage(), Param, ValPar, value)) return r;
    std::vector<Byte> arg{Param};
    arg.insert(arg.end(), value.begin(), value.end());
    return c.SendCommand(kConfig, true, terminal::kOpSetConfigNet, static_cast<Integer>(arg.size()),
                         arg, 0);
  });
}

Byte TRAXIUMctl::GetConfigNet(Byte Param) {
  Core& c = *core_;
  return c.Command(MethodId::GetConfigNet, [&] {
    const Byte arg[] = {Param};
    return c.SendCommand(kConfig, true, terminal::kOpGetConfigNet, 1, arg, 0);
  });
}

// SelCfg 0 leaves the argument out.
Byte TRAXIUMctl::FactoryConfig(Byte SelCfg) {
  Core& c = *core_;
  return c.Command(MethodId::FactoryConfig, [&] {
    const Byte arg[] = {SelCfg};
    return c.SendCommand(kConfig, true, terminal::kOpFactoryConfig,
                         static_cast<Integer>(SelCfg == 0 ? 0 : 1), arg, 0);
  });
}

// Sent once: without an answer in time the queue reports NodeTimeOut after the first attempt.
Byte TRAXIUMctl::ApplyConfig() {
  Core& c = *core_;
  return c.Command(MethodId::ApplyConfig, [&] {
    return c.SendCommand(kConfig, false, terminal::kOpApplyConfig, 0, {}, 0);
  });
}

}  // namespace trax
