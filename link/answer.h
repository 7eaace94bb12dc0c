// A decoded answer or report of the terminal, as every answer parser receives it.
#pragma once

#include <array>

#include "control/types.h"

namespace trax::link {

inline constexpr int kAnswerArgs = 830;

struct Answer {
  Byte OpC = 0;
  Integer NA = 0;  // main argument count as the frame states it (may be negative)
  std::array<Byte, kAnswerArgs> Arg{};  // Arg[0] is index 1; all 0 beyond NA + iNumETB
  Integer iNumETB = 0;

  // The argument with index i, counted from 1 (0 outside 1..830).
  Byte A(int i) const {
    return i >= 1 && i <= kAnswerArgs ? Arg[static_cast<std::size_t>(i - 1)] : 0;
  }
};

}  // namespace trax::link
