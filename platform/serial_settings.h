// The serial line settings text "baud,parity,data,stop", for example "19200,n,8,1".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trax::platform {

enum class Parity : char { None = 'n', Even = 'e', Odd = 'o', Mark = 'm', Space = 's' };
enum class StopBits { One, OnePointFive, Two };

struct SerialSettings {
  unsigned baud = 19200;
  Parity parity = Parity::None;
  unsigned dataBits = 8;  // 5 to 8
  StopBits stopBits = StopBits::One;
};

// Reads the settings text; nullopt when it does not parse. The parity letter may be upper
// or lower case; blanks are not allowed.
std::optional<SerialSettings> ParseSerialSettings(std::string_view text);

// The device of serial port number portNo (1 to 255) when the host maps none:
// /dev/ttyS<portNo-1> on Linux, \\.\COM<portNo> on Windows.
std::string DefaultSerialDevice(unsigned portNo);

}  // namespace trax::platform
