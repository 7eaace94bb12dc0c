// Running an io_context for a while, or until a condition holds, from a test or a benchmark.
#pragma once

#include <chrono>

// After the standard headers: Asio's configuration reads theirs (aligned allocation).
#include <asio.hpp>

namespace trax::testing {

// Runs the loop until pred() holds or the limit has passed; true when pred() held.
template <class Pred>
bool RunUntil(asio::io_context& io, Pred pred,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline void RunFor(asio::io_context& io, std::chrono::steady_clock::duration d) {
  if (io.stopped()) io.restart();
  io.run_for(d);
}

}  // namespace trax::testing
