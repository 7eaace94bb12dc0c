// The receive state: the frame being assembled from serial or TCP characters.
#pragma once

#include <string>
#include <string_view>

#include "control/types.h"

namespace trax::link {

// Partial frames longer than this are dropped.
inline constexpr std::size_t kMaxBuffered = 2000;
// Received input that waits to be taken (see ReceiveState::input) is kept up to this size;
// what arrives beyond it is dropped.
inline constexpr std::size_t kMaxWaitingInput = std::size_t{1} << 20;
// Ticks of silence after which a partial frame is dropped.
inline constexpr Integer kInterCharTicks = 5;

struct ReceiveState {
  ReceiveState() {
    RxBuffer.reserve(kMaxBuffered + 8);
    ExtBuffer.reserve(kMaxBuffered + 8);
  }
  std::string RxBuffer;   // STX up to and including its ETX or ETB
  std::string ExtBuffer;  // the extended block after ETB, up to and including its ETX
  Integer InterCharTicks = 0;
  long frameEnd = 0;       // length of RxBuffer up to its last argument digit, once known
  std::size_t extEnd = 0;  // length of a hex ExtBuffer up to its checksum, once known

  // The delivery being assembled, where the platform holds it, and how far it was taken.
  std::string_view delivery;
  std::size_t deliveryPos = 0;
  // Received bytes not yet assembled. A delivery that arrives while an earlier one is still
  // being handled (an event handler let the loop run) is appended here and handled after it.
  std::string input;
  std::size_t inputPos = 0;
  int depth = 0;

  void Clear() {
    RxBuffer.clear();
    ExtBuffer.clear();
  }
};

}  // namespace trax::link
