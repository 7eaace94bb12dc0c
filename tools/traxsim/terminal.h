// The terminal that traxsim plays: its state and the answers it gives to command frames, per
// model, and the reports it sends when told to. No link and no clock here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace traxsim {

using Bytes = std::vector<std::uint8_t>;

// One frame in either direction: operation code, main arguments, extended block.
struct Frame {
  std::uint8_t opc = 0;
  Bytes args;
  Bytes ext;
};

// The frame as a person reads it: "A1 NA=2 [00 4C]" and the extended block if any.
std::string Describe(const Frame& f);

// What a command frame asks for, in a few words ("write display").
std::string CommandName(const Frame& f);

// Windows-1252 bytes as UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);

struct LogEntry {
  std::uint8_t numLog1 = 0, numLog2 = 0, funcKey = 0;
  std::array<std::uint8_t, 4> id{};
  std::uint8_t op = 0, opResult1 = 0, opResult2 = 0;
  std::array<std::uint8_t, 7> time{};
  std::array<std::uint8_t, 10> fpid{};
};

// The attendance log: the three sample entries a terminal starts with, or a number of made
// ones, and made ones added later. A made entry is a function of the terminal's index and of
// its serial (every entry the terminal has made counts, from 0, across deletes), so that it
// costs no memory and a test can tell what every entry holds.
class AttendanceLog {
 public:
  static constexpr std::size_t kMax = 65535;  // the count is a 16-bit value
  // Serials stay below 2^31, so that a made entry's time keeps four digits of year.
  static constexpr std::uint32_t kMaxSerial = 0x7FFFFFFF;

  // entries: made entries to start with; none: the three samples.
  AttendanceLog(int terminal, std::optional<int> entries);

  std::size_t size() const { return samples_.size() + static_cast<std::size_t>(next_ - first_); }
  LogEntry at(std::size_t n) const;
  std::uint32_t nextSerial() const { return next_; }

  // Adds up to n made entries (fewer when the log would pass kMax); how many were added.
  std::size_t Add(std::size_t n);
  void Clear();

  // The made entry of a terminal with that serial.
  static LogEntry Made(int terminal, std::uint32_t serial);

 private:
  int terminal_;
  std::vector<LogEntry> samples_;
  std::uint32_t first_ = 0, next_ = 0;  // the made entries held: serials first_ to next_ - 1
};

class Terminal {
 public:
  // index: the terminal's place in a fleet (0 for one terminal), which its made log entries
  // carry; logEntries: made entries to start the log with (none: the three samples).
  Terminal(int model, int variant, int index = 0, std::optional<int> logEntries = std::nullopt);

  int model() const { return model_; }

  // The frames the terminal sends back for one command frame (empty: no answer, as a terminal
  // of this model that lacks the command). What a person would see on the terminal (display
  // text, relays, verdicts) is appended to notes.
  std::vector<Frame> Handle(const Frame& cmd, std::vector<std::string>& notes);

  // A report from a control-input command ("key 1", "track ;12=34?", ...); nullopt with the
  // reason in why when the words do not make one.
  std::optional<Frame> Report(const std::vector<std::string>& words, std::string& why);

  // A control-input command on the attendance log ("log add 5", "log clear", "log"): the line
  // it shows, or nullopt with the reason in why.
  std::optional<std::string> LogControl(const std::vector<std::string>& words, std::string& why);

  // The words that Report knows, for --help.
  static const char* ReportHelp();

 private:
  bool Has(const Frame& cmd) const;
  std::vector<Frame> Letter(const Frame& cmd);
  Frame NetAnswer(std::uint8_t param) const;
  std::optional<Frame> SetNet(const Frame& cmd);
  Bytes ModuleAnswer(const Bytes& packet) const;

  int model_;
  int variant_;
  std::array<std::uint8_t, 6> cfg_{};
  std::array<std::uint8_t, 6> cfg2_{};
  std::array<std::uint8_t, 256> params_{};
  std::map<std::uint8_t, Bytes> net_;
  std::string display_;
  std::vector<std::uint8_t> relays_;
  std::vector<std::uint8_t> outputs_;
  std::uint8_t inputs_ = 0;
  bool backlight_ = false;
  bool barrier_ = false;
  bool locked_ = false;
  bool offline_ = false;
  std::vector<std::string> users_;
  AttendanceLog log_;
  Bytes crash_;
};

}  // namespace traxsim
