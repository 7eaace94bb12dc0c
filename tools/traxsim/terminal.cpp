/*
 * Plays the device side of the protocol: it keeps one terminal's settings, display, outputs, users
 * and attendance log in memory and turns a received frame into the frames that answer it. Handle
 * first asks Has whether the model knows the command, then changes or reads the state and passes
 * letter commands, network parameters and fingerprint-module packets to helpers. Report goes the
 * other way and builds a frame from typed words, storing some of the values so that later queries
 * agree with what was reported. Log entries beyond the samples are not stored but computed from a
 * serial number, so a large log costs no memory.
 */
#include "tools/traxsim/terminal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <numeric>

namespace traxsim {

namespace {

bool In(int v, std::initializer_list<int> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The mask keeps the result at two digits, which with the terminating zero fill the three-byte
// buffer exactly.
std::string Hex2(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

// Hex digits to bytes, most significant first, padded on the left to `bytes` bytes when that
// is given. nullopt for a non-hex character.
std::optional<Bytes> HexBytes(std::string text, std::size_t bytes = 0) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  }
  // An odd digit count gets a leading zero so that the loop below takes whole pairs: "123" becomes
  // "0123" and gives 01 23.
  if (text.size() % 2) text.insert(text.begin(), '0');
  if (bytes && text.size() < 2 * bytes) text.insert(0, 2 * bytes - text.size(), '0');
  // Too many digits lose the leading ones: with bytes = 2, "123456" is cut to "3456".
  if (bytes && text.size() > 2 * bytes) text = text.substr(text.size() - 2 * bytes);
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Accepts text only when stoi consumes all of it, so "12x" is refused. Empty text and a value too
// large for an int also give nullopt, the latter through the exception that stoi throws.
std::optional<int> Number(const std::string& text, int base = 10) {
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    int v = std::stoi(text, &used, base);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

Frame F(std::uint8_t opc, Bytes args = {}, Bytes ext = {}) {
  return Frame{opc, std::move(args), std::move(ext)};
}

// UTF-8 text to Windows-1252 bytes; characters outside it become '?'.
Bytes Utf8ToCp1252(std::string_view s);

// Unicode code points of the bytes 0x80 to 0x9F, indexed by byte - 0x80 and used in both
// directions. The five positions with no character hold their own byte value, so they survive a
// round trip.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

Bytes Utf8ToCp1252(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t n = 1;
    // The lead byte gives the length of the sequence, and each branch also checks that its
    // continuation bytes are there, so a text cut short is not read past its end. The euro sign E2
    // 82 AC takes the three-byte branch and becomes 0x20AC.
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 |
           (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    i += n;
    std::uint8_t b = '?';
    // Below 0x80 and from 0xA0 to 0xFF, Windows-1252 and Unicode agree, so the code point is the
    // byte. Others are searched in the table: 0x20AC is at index 0 and gives 0x80. What is not
    // found keeps the '?'.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      b = static_cast<std::uint8_t>(cp);
    } else {
      for (int k = 0; k < 32; ++k)
        if (kCp1252High[k] == cp) b = static_cast<std::uint8_t>(0x80 + k);
    }
    out.push_back(b);
  }
  return out;
}

// Overwrites two bytes that must already exist, low byte first; unlike PutBe32 it does not append.
void PutLe16(Bytes& p, std::size_t at, unsigned v) {
  p[at] = static_cast<std::uint8_t>(v & 0xFF);
  p[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

// The local time as six 16-bit fields, low byte first: year, month, day, hour, minute, second.
// Only the year needs its high byte (2026 is EA 07), so the others set one byte and leave the next
// at zero.
Bytes TimeBlock() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  Bytes b(12, 0);
  PutLe16(b, 0, static_cast<unsigned>(tm.tm_year + 1900));
  b[2] = static_cast<std::uint8_t>(tm.tm_mon + 1);
  b[4] = static_cast<std::uint8_t>(tm.tm_mday);
  b[6] = static_cast<std::uint8_t>(tm.tm_hour);
  b[8] = static_cast<std::uint8_t>(tm.tm_min);
  b[10] = static_cast<std::uint8_t>(tm.tm_sec);
  return b;
}

// Builds a 12-byte header followed by the payload. The payload length goes to bytes 6 and 7, low
// byte first, which is where ModuleAnswer looks for it in a request.
Bytes ShortPacket(std::uint8_t cmd, unsigned p1, unsigned p2, const Bytes& payload,
                  std::uint8_t status = 0) {
  Bytes p(12 + payload.size(), 0);
  p[1] = cmd;
  PutLe16(p, 2, p1);
  PutLe16(p, 4, p2);
  PutLe16(p, 6, static_cast<unsigned>(payload.size()));
  p[10] = status;
  // The checksum in byte 11 covers the eleven bytes before it and not the payload, so the other
  // header fields must be filled in first. Command 0x41 with p1 = 1 and no payload gives 0x42.
  p[11] = static_cast<std::uint8_t>(std::accumulate(p.begin(), p.begin() + 11, 0u) & 0xFF);
  for (std::size_t i = 0; i < payload.size(); ++i) p[12 + i] = payload[i];
  return p;
}

void PutBe32(Bytes& p, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>((v >> s) & 0xFF));
}

// Reads four bytes from at, high byte first, without a length check; the caller must know that
// they are there.
std::uint32_t Be32(const Bytes& p, std::size_t at) {
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
         std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

// The start byte and six 32-bit words, high byte first, make 25 bytes. The last word is the sum of
// the 20 bytes between the start byte and itself, so it has to be appended last.
Bytes FimPacket(std::uint32_t cmd, std::uint32_t p1, std::uint32_t p2, std::uint32_t error = 0) {
  Bytes p{0x7E};
  PutBe32(p, cmd);
  PutBe32(p, p1);
  PutBe32(p, p2);
  PutBe32(p, 0);
  PutBe32(p, error);
  PutBe32(p, std::accumulate(p.begin() + 1, p.end(), 0u));
  return p;
}

// The 816-byte record of a template: number, two zero bytes, 800 data bytes, time block.
Bytes Record(unsigned number) {
  Bytes r(4, 0);
  PutLe16(r, 0, number);
  // The pattern starts at the template number and rises by 7, cut to a byte, so neighbouring
  // numbers give different data: number 5 begins 5, 12, 19.
  for (int i = 0; i < 800; ++i) r.push_back(static_cast<std::uint8_t>(i * 7 + number));
  Bytes t = TimeBlock();
  r.insert(r.end(), t.begin(), t.end());
  return r;
}

// NetAnswer and SetNet both take 0 as a parameter that does not exist. The values set in the
// Terminal constructor have to match these lengths, because NetAnswer sends what is stored without
// measuring it.
int NetForm(std::uint8_t param) {  // value length by the parameter's form; 0: none
  if (param >= 1 && param <= 6) return 4;
  if (param == 7 || param == 31 || param == 11 || param == 12) return 2;
  if (In(param, {8, 9, 14, 15, 16})) return 1;
  if (param == 10) return 6;
  if (param == 13) return 40;
  return 0;
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    unsigned char b = static_cast<unsigned char>(ch);
    char32_t cp = b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b;
    // Control characters become a dot, so a display text with such bytes still prints on one line
    // with one character per cell.
    if (cp < 0x20) cp = '.';
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      // Two bytes reach up to 0x7FF. The largest code point in the table is 0x2122, so the
      // three-byte form below is the longest one needed.
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Names a command by its code alone, whether or not a given model has it; that question belongs to
// Has.
std::string CommandName(const Frame& f) {
  switch (f.opc) {
    case 0x00:
      return "link test";
    case 0x01:
      return "hot reset";
    case 0x02:
      return "firmware version";
    case 0x03:
      return "get CFG";
    case 0x04:
      return "set CFG";
    case 0x05:
      return "get CFG2";
    case 0x06:
      return "set CFG2";
    case 0x08:
      return "factory restore";
    case 0x09:
      return "apply configuration";
    case 0x0A:
      return "get parameter";
    case 0x0B:
      return "set parameter";
    case 0x0C:
      return "get network parameter";
    case 0x0D:
      return "set network parameter";
    case 0x0E:
      return "get crash information";
    case 0x0F:
      return "clear crash information";
    case 0x10:
      return "clear display";
    case 0x11:
      return "write display";
    case 0x12:
      return "backlight for a time";
    case 0x13:
      return "switch backlight";
    case 0x14:
      return "write display with light and beep";
    case 0x30:
      return "digital output for a time";
    case 0x31:
      return "switch digital output";
    case 0x40:
      return "relay for a time";
    case 0x41:
      return "switch relay";
    case 0x4A:
      return "optic barrier on";
    case 0x4C:
      return "optic barrier off";
    case 0x50:
      return "fingerprint-module packet";
    case 0x51:
      return "UART packet";
    case 0x60:
      return "digital inputs";
    case 0x61:
      return "reader status";
    case 0x70:
      return "user count";
    case 0x71:
      return "user entry";
    case 0x72:
      return "user check";
    case 0x73:
      return "user add";
    case 0x74:
      return "user delete";
    case 0x75:
      return "delete all users";
    case 0xA0:
      return "access verdict";
    case 0xAD: {
      // The letter commands share one code and are told apart by their first argument. A frame
      // without arguments reads as letter 0 and gets the general name.
      std::uint8_t l = f.args.empty() ? 0 : f.args[0];
      switch (l) {
        case 'L':
          return "lock";
        case 'U':
          return "unlock";
        case 'F':
          return "offline mode on";
        case 'N':
          return "offline mode off";
        case 'M':
          return "log count";
        case 'G':
          return "log entry";
        case 'D':
          return "delete log";
        default:
          return "letter command";
      }
    }
    case 0xBD:
      return "GCR frame";
    default:
      return "unknown command";
  }
}

// Writes the code, the argument count and the bytes in hex, for example "0A NA=2 [05 05]". The
// extension part appears only when the frame carries one.
std::string Describe(const Frame& f) {
  std::string s = Hex2(f.opc) + " NA=" + std::to_string(f.args.size()) + " [";
  for (std::size_t i = 0; i < f.args.size(); ++i) s += (i ? " " : "") + Hex2(f.args[i]);
  s += "]";
  if (!f.ext.empty()) {
    s += " ext=" + std::to_string(f.ext.size()) + " [";
    for (std::size_t i = 0; i < f.ext.size(); ++i) s += (i ? " " : "") + Hex2(f.ext[i]);
    s += "]";
  }
  return s;
}

// Given a count, the log holds only computed entries, and a negative count is taken as 0. Without
// a count it starts with three stored samples.
AttendanceLog::AttendanceLog(int terminal, std::optional<int> entries) : terminal_(terminal) {
  if (entries) {
    Add(static_cast<std::size_t>(std::max(0, *entries)));
    return;
  }
  for (int i = 0; i < 3; ++i) {
    LogEntry e;
    e.numLog1 = 0;
    e.numLog2 = static_cast<std::uint8_t>(i);
    e.funcKey = static_cast<std::uint8_t>(i % 2);
    e.id = {0x00, 0x00, 0x12, static_cast<std::uint8_t>(0x30 + i)};
    e.op = 0x01;
    // 22 December 2026 at 08:00, 08:01 and 08:02, in the digits of a time text (DDMMYYYYhhmmss).
    e.time = {0x22, 0x12, 0x20, 0x26, 0x08, static_cast<std::uint8_t>(i), 0x00};
    // The last two id bytes are repeated here, so the long id of a sample ends in the same digits
    // as the short one: 12 30, 12 31, 12 32.
    e.fpid[8] = 0x12;
    e.fpid[9] = static_cast<std::uint8_t>(0x30 + i);
    samples_.push_back(e);
  }
  first_ = next_ = 3;  // made entries go on from the samples' numbers
}

// The samples come first, and the index left over is added to the first computed serial. With
// three samples and first_ = 3, n = 5 gives serial 5. The caller must keep n below size(), as
// Letter does.
LogEntry AttendanceLog::at(std::size_t n) const {
  if (n < samples_.size()) return samples_[n];
  return Made(terminal_, first_ + static_cast<std::uint32_t>(n - samples_.size()));
}

// Adding only moves next_ forward, since at() computes the entries when they are read. The result
// may be less than n, and LogControl tells the user how many did not fit.
std::size_t AttendanceLog::Add(std::size_t n) {
  // The inner min keeps this unsigned subtraction from wrapping should size() ever be above kMax.
  std::size_t room = kMax - std::min(kMax, size());
  // The second limit is the supply of serials: next_ may not pass kMaxSerial even when the log
  // itself has room.
  room = std::min<std::size_t>(room, kMaxSerial - next_);
  n = std::min(n, room);
  next_ += static_cast<std::uint32_t>(n);
  return n;
}

void AttendanceLog::Clear() {
  samples_.clear();
  // Serials are not reused. With next_ at 5, clearing leaves an empty log whose next entry gets
  // serial 5 again, not 0.
  first_ = next_;
}

// Depends on nothing but its two arguments, so reading the same entry twice gives the same bytes
// although it is stored nowhere.
LogEntry AttendanceLog::Made(int terminal, std::uint32_t serial) {
  using namespace std::chrono;
  auto be = [](std::uint32_t v, std::uint8_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  LogEntry e;
  // The log number is the low 16 bits of the serial, high byte first: serial 300 gives 01 2C. It
  // starts again at 0 after 65535, while the id below carries all 32 bits.
  e.numLog1 = static_cast<std::uint8_t>(serial >> 8);
  e.numLog2 = static_cast<std::uint8_t>(serial);
  e.funcKey = static_cast<std::uint8_t>(serial % 2);
  be(serial, e.id.data());
  e.op = 0x01;
  // 22.12.2026 08:00 plus one minute for each serial, in BCD: the 14 digits of its hex text
  // are the time text DDMMYYYYhhmmss.
  const sys_seconds at = sys_days{year{2026} / December / 22} + hours{8} + minutes{serial};
  // The date and the time of day are split at midnight, because hh_mm_ss wants the time since the
  // day began. Serial 1000 is 16 h 40 min after 08:00 and so falls on 23 December at 00:40.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{at - day};
  // Packs two decimal digits into one byte, 26 into 0x26. It drops hundreds, which is why the year
  // is passed in two halves.
  auto bcd = [](unsigned v) { return static_cast<std::uint8_t>((v / 10 % 10) << 4 | v % 10); };
  const unsigned y = static_cast<unsigned>(static_cast<int>(ymd.year()));
  e.time = {bcd(static_cast<unsigned>(ymd.day())),
            bcd(static_cast<unsigned>(ymd.month())),
            bcd(y / 100),
            bcd(y % 100),
            bcd(static_cast<unsigned>(hms.hours().count())),
            bcd(static_cast<unsigned>(hms.minutes().count())),
            bcd(static_cast<unsigned>(hms.seconds().count()))};
  // The terminal's index in bytes 0 to 3 keeps the long ids of different terminals apart, even for
  // equal serials; the serial follows in bytes 6 to 9.
  be(static_cast<std::uint32_t>(terminal), e.fpid.data());
  be(serial, e.fpid.data() + 6);
  return e;
}

Terminal::Terminal(int model, int variant, int index, std::optional<int> logEntries)
    : model_(model), variant_(variant), log_(index, logEntries) {
  cfg_ = {0x01, 0x00, 0x10, 0x20, 0x00, 0x05};
  cfg2_ = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  // Each parameter starts with its own number as its value, so an untouched one is easy to
  // recognise in an answer.
  for (int i = 0; i < 256; ++i) params_[i] = static_cast<std::uint8_t>(i);
  net_[1] = {192, 168, 1, 10};
  net_[2] = {255, 255, 255, 0};
  net_[3] = {192, 168, 1, 1};
  net_[4] = {192, 168, 1, 2};
  net_[5] = {8, 8, 8, 8};
  net_[6] = {192, 168, 1, 3};
  net_[7] = {0x10, 0x01};
  net_[31] = {0x55, 0x00};
  net_[8] = {1};
  net_[9] = {0};
  net_[14] = {3};
  net_[15] = {30};
  net_[16] = {0};
  net_[10] = {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
  net_[11] = {1, 2};
  net_[12] = {3, 4};
  // The name must fill its 40 bytes, the length NetForm gives for parameter 13, so it is padded
  // with blanks.
  Bytes name(40, ' ');
  const std::string n = "TERMINAL " + std::to_string(model);
  std::copy(n.begin(), n.end(), name.begin());
  net_[13] = name;
  display_.assign(40, ' ');
  // The relay count depends on the model, and for model 4 also on the variant: 4, 16 or otherwise
  // 1. The size of relays_ is later the limit for the relay numbers that Handle and Report store.
  int relays = In(model, {1, 5, 7, 9}) ? 4
               : model == 10           ? 255
               : model == 4            ? (variant == 1   ? 4
                                          : variant == 2 ? 16
                                                         : 1)
                                       : 1;
  relays_.assign(static_cast<std::size_t>(relays), 0);
  outputs_.assign(model == 10 ? 255 : 4, 0);
  for (int i = 1; i <= 20; ++i) crash_.push_back(static_cast<std::uint8_t>(i));
}

// The table of which model and variant knows which command. Handle asks it before anything else,
// and a command refused here gets no answer at all, not an error frame.
bool Terminal::Has(const Frame& cmd) const {
  const int m = model_;
  const bool six0 = m == 6 && variant_ == 0, six1 = m == 6 && variant_ == 1;
  switch (cmd.opc) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x30:
    case 0x31:
    case 0x40:
    case 0x41:
    case 0x60:
      return true;
    case 0x05:
    case 0x06:
      return In(m, {2, 3, 4, 10}) || six1;
    case 0x08:
      return In(m, {2, 3, 5, 6, 7, 8, 9, 10});
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x51:
    case 0xBD:
      return m >= 5 && m <= 10;
    case 0x10:
    case 0x11:
    case 0x14:
      return In(m, {1, 5, 7, 9, 10});
    case 0x12:
    case 0x13:
      return In(m, {5, 7, 9, 10});
    case 0x50:
      return m != 4;
    case 0x61:
      return In(m, {5, 7, 8, 9, 10}) || six0;
    case 0x4A:
    case 0x4C:
      return In(m, {2, 3, 5, 7, 8, 9, 10}) || six0;
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x75:
      return In(m, {8, 10}) || six1;
    case 0xA0:
      return In(m, {2, 3, 10}) || six1;
    case 0xAD: {
      std::uint8_t letter = cmd.args.empty() ? 0 : cmd.args[0];
      // Locking and offline mode reach one model further than the rest: model 2 takes L, U, F and
      // N, but for M, G, D or an unknown letter it stays silent.
      if (In(letter, {'L', 'U', 'F', 'N'})) return In(m, {2, 3, 10}) || six1;
      return In(m, {3, 10}) || six1;
    }
    default:
      return false;
  }
}

// Returns the answer frames in order and appends to notes what a person at the terminal would
// notice. An empty result means that nothing is answered.
std::vector<Frame> Terminal::Handle(const Frame& cmd, std::vector<std::string>& notes) {
  if (!Has(cmd)) return {};
  const Bytes& a = cmd.args;
  // A missing argument reads as 0 instead of failing. A set CFG frame with two arguments therefore
  // sets the other four bytes to 0.
  auto arg = [&](std::size_t i) -> std::uint8_t { return i < a.size() ? a[i] : 0; };
  switch (cmd.opc) {
    case 0x00:
      return {F(0x00)};
    case 0x01:
      notes.push_back("hot reset");
      return {F(0x01)};
    case 0x02:
      // Only a request with the single argument 0x03 gets the third byte; any other form gets the
      // two-byte answer.
      if (a.size() == 1 && a[0] == 0x03)
        return {F(0x02, {static_cast<std::uint8_t>(model_), 0x85, 0x01})};
      return {F(0x02, {static_cast<std::uint8_t>(model_), 0x85})};
    case 0x03:
      return {F(0x03, Bytes(cfg_.begin(), cfg_.end()))};
    case 0x04:
      for (std::size_t i = 0; i < 6; ++i) cfg_[i] = arg(i);
      return {F(0x04)};
    case 0x05:
      return {F(0x05, Bytes(cfg2_.begin(), cfg2_.end()))};
    case 0x06:
      for (std::size_t i = 0; i < 6; ++i) cfg2_[i] = arg(i);
      return {F(0x06)};
    case 0x08: {
      // The defaults live in the constructor, so a fresh terminal of the same model supplies them.
      // Only the four settings blocks are copied: users, log, display, relays and the lock state
      // stay as they are.
      Terminal fresh(model_, variant_);
      cfg_ = fresh.cfg_;
      cfg2_ = fresh.cfg2_;
      params_ = fresh.params_;
      net_ = fresh.net_;
      notes.push_back("factory settings restored");
      return {F(0x08)};
    }
    case 0x09:
      notes.push_back("configuration applied");
      return {F(0x09)};
    case 0x0A:
      return {F(0x0A, {arg(0), params_[arg(0)]})};
    case 0x0B:
      params_[arg(0)] = arg(1);
      return {F(0x0B, {arg(0)})};
    case 0x0C:
      return {NetAnswer(arg(0))};
    case 0x0D:
      // SetNet returns nullopt for a parameter it does not accept, and that becomes the 0xFE
      // answer.
      if (auto f = SetNet(cmd)) return {*f};
      return {F(0xFE)};
    case 0x0E:
      return {F(0x0E, crash_)};
    case 0x0F:
      crash_.clear();
      return {F(0x0F)};
    case 0x10:
      display_.assign(40, ' ');
      notes.push_back("display: |" + Cp1252ToUtf8(display_) + "|");
      return {F(0x10)};
    case 0x11:
    case 0x14: {
      // Command 0x14 carries the light and beep values ahead of its text, so the text starts at
      // argument 2. The display is blanked first, which pads a short text; anything after 40
      // characters is dropped.
      std::size_t from = cmd.opc == 0x14 ? 2 : 0;
      display_.assign(40, ' ');
      for (std::size_t i = 0; i < 40 && from + i < a.size(); ++i)
        display_[i] = static_cast<char>(a[from + i]);
      notes.push_back("display: |" + Cp1252ToUtf8(display_) + "|");
      if (cmd.opc == 0x14)
        notes.push_back("light " + std::to_string(arg(0)) + ", beep " + std::to_string(arg(1)));
      return {F(cmd.opc)};
    }
    case 0x12:
      notes.push_back("backlight on for " + std::to_string(arg(0)));
      return {F(0x12)};
    case 0x13:
      backlight_ = arg(0) != 0;
      notes.push_back(std::string("backlight ") + (backlight_ ? "on" : "off"));
      return {F(0x13)};
    case 0x30:
    case 0x31: {
      std::size_t n = arg(0);
      // A number past the last output changes no state but is still noted and acknowledged. The
      // timed command stores 1, and its time goes only into the note.
      if (n < outputs_.size()) outputs_[n] = cmd.opc == 0x30 ? 1 : (arg(1) ? 1 : 0);
      notes.push_back("output " + std::to_string(n) +
                      (cmd.opc == 0x30 ? " on for " + std::to_string(arg(1))
                       : arg(1)        ? " on"
                                       : " off"));
      return {F(cmd.opc)};
    }
    case 0x40:
    case 0x41: {
      std::size_t n = arg(0);
      // Relays follow the same rule as the outputs above: an unknown number is acknowledged
      // without being stored.
      if (n < relays_.size()) relays_[n] = cmd.opc == 0x40 ? 1 : (arg(1) ? 1 : 0);
      notes.push_back("relay " + std::to_string(n) +
                      (cmd.opc == 0x40 ? " on for " + std::to_string(arg(1))
                       : arg(1)        ? " on"
                                       : " off"));
      return {F(cmd.opc)};
    }
    case 0x4A:
    case 0x4C:
      barrier_ = cmd.opc == 0x4A;
      notes.push_back(std::string("optic barrier ") + (barrier_ ? "on" : "off"));
      return {F(cmd.opc, {0x00})};
    case 0x50: {
      // The acknowledgement comes first and the module's packet follows in a frame of its own. A
      // packet that ModuleAnswer does not recognise gets the acknowledgement alone.
      std::vector<Frame> out{F(0x50)};
      Bytes answer = ModuleAnswer(a);
      if (!answer.empty()) out.push_back(F(0x82, answer));
      return out;
    }
    case 0x51: {
      std::vector<Frame> out{F(0x51)};
      // Here the packet travels in the extension in both directions, and the first argument is
      // repeated in the answer.
      Bytes answer = ModuleAnswer(cmd.ext);
      if (!answer.empty()) out.push_back(F(0x83, {arg(0)}, answer));
      return out;
    }
    case 0x60:
      return {F(0x60, {inputs_})};
    case 0x61: {
      Frame f = F(0x61, {arg(0)});
      for (char c : std::string("0012345678")) f.args.push_back(static_cast<std::uint8_t>(c));
      return {f};
    }
    case 0x70:
      return {F(0x70, {0x00, static_cast<std::uint8_t>(users_.size())})};
    case 0x71: {
      std::size_t i = arg(0);
      // Entries count from 0. An index past the end gives the error byte 0x01 alone, while a valid
      // one gives 0x00, the user count and the id.
      if (i >= users_.size()) return {F(0x71, {0x01})};
      Frame f = F(0x71, {0x00, static_cast<std::uint8_t>(users_.size())});
      for (char c : users_[i]) f.args.push_back(static_cast<std::uint8_t>(c));
      return {f};
    }
    case 0x72:
    case 0x73:
    case 0x74: {
      // All the argument bytes together are the id, so it must match a stored one in length as
      // well as content. The result byte is 0 for success, 1 for not found, 2 for already present
      // and 3 for full.
      std::string id(a.begin(), a.end());
      auto it = std::find(users_.begin(), users_.end(), id);
      std::uint8_t err = 0;
      if (cmd.opc == 0x72) {
        err = it == users_.end() ? 1 : 0;
      } else if (cmd.opc == 0x73) {
        // The limit of 255 users keeps the count within the single byte in which commands 0x70 and
        // 0x71 report it.
        if (it != users_.end())
          err = 2;
        else if (users_.size() >= 255)
          err = 3;
        else
          users_.push_back(id);
        notes.push_back("user " + id + (err ? " not added" : " added"));
      } else {
        if (it == users_.end())
          err = 1;
        else
          users_.erase(it);
        notes.push_back("user " + id + (err ? " not found" : " deleted"));
      }
      return {F(cmd.opc, {err})};
    }
    case 0x75:
      users_.clear();
      notes.push_back("all users deleted");
      return {F(0x75, {0x00})};
    case 0xA0:
      notes.push_back("verdict " + std::to_string(arg(0)) +
                      (arg(0) ? ": access granted" : ": access denied"));
      // Acknowledged like a letter command with a letter of no mode.
      return {F(0xA1, {0x00, 0xA0})};
    case 0xAD:
      return Letter(cmd);
    case 0xBD:
      // The GCR reader answers with the texts it was given.
      notes.push_back("GCR: " + Cp1252ToUtf8(std::string(a.begin(), a.end())));
      return {F(0xBD, a, cmd.ext)};
    default:
      return {};
  }
}

// Each 0xA1 answer begins with a result byte, 0 for done and 1 for refused, followed by the letter
// it belongs to.
std::vector<Frame> Terminal::Letter(const Frame& cmd) {
  const Bytes& a = cmd.args;
  std::uint8_t letter = a.empty() ? 0 : a[0];
  switch (letter) {
    case 'L':
    case 'U':
      locked_ = letter == 'L';
      return {F(0xA1, {0x00, letter})};
    case 'F':
    case 'N':
      offline_ = letter == 'F';
      return {F(0xA1, {0x00, letter})};
    case 'M':
      // The count is sent high byte first after two zero bytes: 300 entries end the frame with 01
      // 2C.
      return {F(0xA1, {0x00, 'M', 0x00, 0x00, static_cast<std::uint8_t>(log_.size() >> 8),
                       static_cast<std::uint8_t>(log_.size() & 0xFF)})};
    case 'D':
      log_.Clear();
      return {F(0xA1, {0x00, 'D'})};
    case 'G': {
      // The entry index is two bytes, high byte first, so 01 2C asks for entry 300. Missing bytes
      // count as 0, and a bare G therefore reads the first entry.
      std::size_t n = (a.size() > 1 ? a[1] : 0) * 256u + (a.size() > 2 ? a[2] : 0);
      if (n >= log_.size()) return {F(0xA1, {0x01, 'G'})};
      const LogEntry e = log_.at(n);
      // One entry takes two frames: this one with the log number, function key and short id, then
      // 0x8E with the full record.
      Frame first = F(0xA1, {0x00, 'G', e.numLog1, e.numLog2, e.funcKey, e.id[0], e.id[1], e.id[2],
                             e.id[3], 0x00});
      Bytes r{0x00,    0x01,    0x00, 0x1C, e.id[0],     e.id[1],
              e.id[2], e.id[3], 0x02, e.op, e.opResult1, e.opResult2};
      r.insert(r.end(), e.time.begin(), e.time.end());
      r.push_back(0x00);
      r.insert(r.end(), e.fpid.begin(), e.fpid.end());
      // The record has a fixed length of 36 bytes: 12 leading bytes, the time, a zero and the long
      // id, with zeros filling whatever is left.
      r.resize(36, 0x00);
      return {first, F(0x8E, r)};
    }
    default:
      return {F(0xA1, {0x01, letter})};
  }
}

Frame Terminal::NetAnswer(std::uint8_t param) const {
  auto it = net_.find(param);
  if (it == net_.end() || NetForm(param) == 0) return F(0xFE);
  Frame f = F(0x0C, {param});
  f.args.insert(f.args.end(), it->second.begin(), it->second.end());
  return f;
}

std::optional<Frame> Terminal::SetNet(const Frame& cmd) {
  if (cmd.args.empty()) return std::nullopt;
  std::uint8_t param = cmd.args[0];
  int len = NetForm(param);
  // Parameters 10, 11 and 12 can be read through NetAnswer but not set.
  if (len == 0 || param == 10 || param == 11 || param == 12) return std::nullopt;
  // The length must match exactly, which keeps every stored value at the size NetForm states.
  // Parameter 1 needs five argument bytes: its number and four of value.
  if (cmd.args.size() != static_cast<std::size_t>(len) + 1) return std::nullopt;
  net_[param] = Bytes(cmd.args.begin() + 1, cmd.args.end());
  return F(0x0D, {param});
}

// The module's answer to one packet: a short or FIM answer packet of the shape the module
// gives for that command, or nothing for a packet that is neither.
Bytes Terminal::ModuleAnswer(const Bytes& p) const {
  // A short packet is known by its header sum in byte 11 and by a total size equal to 12 plus the
  // length in bytes 6 and 7. The size test comes first so that the bytes read after it exist.
  if (p.size() >= 12 && p[11] == (std::accumulate(p.begin(), p.begin() + 11, 0u) & 0xFF) &&
      p.size() == 12u + (p[6] | p[7] << 8)) {
    const std::uint8_t cmd = p[1];
    const unsigned p1 = p[2] | p[3] << 8, p2 = p[4] | p[5] << 8;
    switch (cmd) {
      case 0x40: {
        Bytes t(400);
        // The bytes count upwards and start again at 0 after 255, so position 256 holds 0.
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i);
        return ShortPacket(cmd, p1, 0, t);
      }
      case 0x41:
        return ShortPacket(cmd, 0x0001, 0, {});
      case 0x44:
        return ShortPacket(cmd, 0, 0, TimeBlock());
      case 0x70:
      case 0x72:
        return ShortPacket(cmd, static_cast<unsigned>(users_.size()), 0, {});
      case 0x73:
      case 0x74:
      case 0x75:
      case 0x77:
        // The record is made from the requested number, so asking for the same template again
        // returns the same 800 data bytes; only its time block moves on.
        return ShortPacket(cmd, p1, 0, Record(p1));
      case 0x81: {
        Bytes t(16);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0xA0 + i);
        return ShortPacket(cmd, p1, 0, t);
      }
      default:  // the header answer; a command the module lacks comes back as it went
        return ShortPacket(cmd, p1, p2, {}, 0);
    }
  }
  // The sum covers bytes 1 to 20, as FimPacket computes it, and is compared with the word at 21.
  // The answer repeats the command and both parameters with an error word of 0. Bytes after the
  // 25th are ignored.
  if (p.size() >= 25 && p[0] == 0x7E) {
    std::uint32_t sum = std::accumulate(p.begin() + 1, p.begin() + 21, 0u);
    if (Be32(p, 21) == sum) return FimPacket(Be32(p, 1), Be32(p, 5), Be32(p, 9));
  }
  return {};
}

// Returns the line to show, or nullopt with the reason in why. w[0] is the command word itself, so
// the action is in w[1]; without one the state of the log is reported unchanged.
std::optional<std::string> Terminal::LogControl(const std::vector<std::string>& w,
                                                std::string& why) {
  const std::string what = w.size() > 1 ? w[1] : "";
  if (what == "add" && w.size() <= 3) {
    int n = 1;
    if (w.size() == 3) {
      auto v = Number(w[2]);
      if (!v || *v < 1) return why = "log add: wants a number of entries, 1 or more", std::nullopt;
      n = *v;
    }
    std::size_t added = log_.Add(static_cast<std::size_t>(n));
    std::string line = "log: " + std::to_string(log_.size()) + " entries, next serial " +
                       std::to_string(log_.nextSerial());
    // Add may stop early. Asking for 10 entries with room for 4 adds those and appends "(full: 6
    // not added)".
    if (added < static_cast<std::size_t>(n))
      line += " (full: " + std::to_string(static_cast<std::size_t>(n) - added) + " not added)";
    return line;
  }
  if ((what == "clear" && w.size() == 2) || w.size() == 1) {
    if (what == "clear") log_.Clear();
    return "log: " + std::to_string(log_.size()) + " entries, next serial " +
           std::to_string(log_.nextSerial());
  }
  why = "log: wants add [N], clear, or nothing";
  return std::nullopt;
}

// The lines describe the words that Report takes, so a command added there needs its line here.
const char* Terminal::ReportHelp() {
  return R"(  key C                 a key press (one character)
  track TEXT            a card track, the rest of the line (";1234=5678?")
  input N               the digital inputs changed to N (decimal byte)
  idreq HEX             identification request, short form (4 hex digits)
  idreq2 HEX            identification request, long form (hex, 20 digits when shorter)
  autoid 0 HEX          autonomous identification of HEX (the last 4 hex digits)
  autoid CODE           failed autonomous identification with the terminal's code (1..31)
  autoid2 0 KEY HEX     long autonomous identification: function key KEY, id HEX (20 digits)
  autoid2 CODE          failed long autonomous identification
  barrier XX            optic-barrier report with the hex byte XX (0D, ED, ...)
  crash [HEX]           crash report: 40 hex digits, or the terminal's record
  relay N S             relay N reports status S
  output N S            digital output N reports status S
  send OPC [HEX]        any frame: operation code and argument bytes in hex)";
}

// Builds the frame without asking Has, so any model can be made to send any report. w must hold at
// least the command word, since w[0] is read unchecked. On failure the result is nullopt and why
// says what was wrong.
std::optional<Frame> Terminal::Report(const std::vector<std::string>& w, std::string& why) {
  // A missing word reads as empty text, which byteArg and hexArg both refuse, so the commands
  // below need no length checks for those arguments.
  auto word = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  const std::string& cmd = w[0];
  auto byteArg = [&](std::size_t i, int base) -> std::optional<std::uint8_t> {
    auto v = Number(word(i), base);
    if (!v || *v < 0 || *v > 255) {
      why = cmd + ": argument " + std::to_string(i) + " must be a byte" +
            (base == 16 ? " in hex" : "");
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(*v);
  };
  auto hexArg = [&](std::size_t i, std::size_t bytes) -> std::optional<Bytes> {
    // Empty text is refused here because HexBytes would turn it into zero bytes or an empty result
    // instead of an error. With bytes = 0 any length is accepted.
    auto b = word(i).empty() ? std::nullopt : HexBytes(word(i), bytes);
    if (!b) why = cmd + ": argument " + std::to_string(i) + " must be hex digits";
    return b;
  };
  if (cmd == "key") {
    Bytes k = Utf8ToCp1252(word(1));
    if (k.empty()) return why = "key: which key?", std::nullopt;
    // Only the first byte is sent. Because the text is converted first, an é typed as C3 A9 goes
    // out whole as E9.
    return F(0x80, {k[0]});
  }
  if (cmd == "track") {
    std::string rest;
    for (std::size_t i = 1; i < w.size(); ++i) rest += (i > 1 ? " " : "") + w[i];
    return F(0x81, Utf8ToCp1252(rest));
  }
  if (cmd == "input") {
    auto v = byteArg(1, 10);
    if (!v) return std::nullopt;
    // Stored as well as sent, so that a later 0x60 request answers with the same inputs.
    inputs_ = *v;
    return F(0x60, {*v});
  }
  if (cmd == "idreq") {
    auto id = hexArg(1, 2);
    if (!id) return std::nullopt;
    return F(0xA0, {0x00, 0x00, (*id)[0], (*id)[1]});
  }
  if (cmd == "idreq2") {
    // Up to 20 digits are padded to 10 bytes. A longer id is passed with 0 so that it is sent
    // whole instead of losing its leading digits.
    auto id = hexArg(1, word(1).size() <= 20 ? 10 : 0);
    if (!id) return std::nullopt;
    Frame f = F(0xA2, {0x00, 0x00});
    f.args.insert(f.args.end(), id->begin(), id->end());
    return f;
  }
  if (cmd == "autoid" || cmd == "autoid2") {
    auto code = byteArg(1, 10);
    if (!code) return std::nullopt;
    const std::uint8_t opc = cmd == "autoid" ? 0xAA : 0xAB;
    // A code other than 0 means failure and travels alone. With 0 the code itself is not sent: the
    // short form carries two id bytes, the long form the function key and ten id bytes.
    if (*code != 0) return F(opc, {*code});
    if (opc == 0xAA) {
      auto id = hexArg(2, 2);
      if (!id) return std::nullopt;
      return F(opc, *id);
    }
    auto key = byteArg(2, 10);
    if (!key) return std::nullopt;
    auto id = hexArg(3, 10);
    if (!id) return std::nullopt;
    Frame f = F(opc, {*key});
    f.args.insert(f.args.end(), id->begin(), id->end());
    return f;
  }
  if (cmd == "barrier") {
    auto v = byteArg(1, 16);
    if (!v) return std::nullopt;
    return F(0x4B, {*v});
  }
  if (cmd == "crash") {
    if (w.size() > 1) {
      auto b = hexArg(1, 20);
      if (!b) return std::nullopt;
      // The given digits replace the stored record, so a later 0x0E request returns what was
      // reported here.
      crash_ = *b;
    } else if (crash_.empty()) {
      // After a clear there is no record to send, so one is made up of the bytes C0 to D3 and
      // kept.
      for (int i = 0; i < 20; ++i) crash_.push_back(static_cast<std::uint8_t>(0xC0 + i));
    }
    return F(0x09, crash_);
  }
  if (cmd == "relay" || cmd == "output") {
    auto n = byteArg(1, 10);
    if (!n) return std::nullopt;
    auto s = byteArg(2, 10);
    if (!s) return std::nullopt;
    auto& set = cmd == "relay" ? relays_ : outputs_;
    // The status is stored as given, not reduced to 0 or 1 as in Handle. A number the model does
    // not have is still reported but not stored.
    if (*n < set.size()) set[*n] = *s;
    return F(cmd == "relay" ? 0x40 : 0x30, {*n, *s});
  }
  if (cmd == "send") {
    auto opc = byteArg(1, 16);
    if (!opc) return std::nullopt;
    Frame f = F(*opc);
    if (w.size() > 2) {
      // The digits may have any length, and an odd count gets a leading zero: "send 4B D" sends
      // the argument 0D. No state of the terminal changes.
      auto b = hexArg(2, 0);
      if (!b) return std::nullopt;
      f.args = *b;
    }
    return f;
  }
  why = "unknown command: " + cmd;
  return std::nullopt;
}

}  // namespace traxsim
