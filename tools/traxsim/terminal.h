// The terminal that traxsim plays: its state and the answers it gives to command frames, per
// model, and the reports it sends when told to. No link and no clock here.
#pragma once

#include <array>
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

class Terminal {
 public:
  Terminal(int model, int variant);

  int model() const { return model_; }

  // The frames the terminal sends back for one command frame (empty: no answer, as a terminal
  // of this model that lacks the command). What a person would see on the terminal (display
  // text, relays, verdicts) is appended to notes.
  std::vector<Frame> Handle(const Frame& cmd, std::vector<std::string>& notes);

  // A report from a control-input command ("key 1", "track ;12=34?", ...); nullopt with the
  // reason in why when the words do not make one.
  std::optional<Frame> Report(const std::vector<std::string>& words, std::string& why);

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
  std::vector<LogEntry> log_;
  Bytes crash_;
};

}  // namespace traxsim
