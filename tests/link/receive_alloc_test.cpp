// The receive path makes no heap allocation per character or per frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// The replacement pair allocates with malloc and frees with free, which the compiler cannot see
// as a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort takes its buffer with it): otherwise the library's
// would allocate what the delete below frees.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace trax {
namespace {

using testing::Terminal;

TEST(ReceivePath, NoAllocationPerCharacterOrFrame) {
  Terminal t;
  t.Ready(10);
  // Unsolicited link-test answers (taken, no event), with noise and broken frames between.
  std::string stream;
  std::vector<Byte> args(20, 0x5A);
  for (int i = 0; i < 200; ++i) {
    stream += link::BuildFrame(0x00, 20, args, 0, false);
    if (i % 10 == 0)
      stream +=
          "noise\x02"
          "12";
  }
  t.Receive(stream);  // warm-up: buffers reach their working size
  allocations = 0;
  counting = true;
  std::string_view all(stream);
  for (std::size_t pos = 0; pos < all.size(); pos += 4096) t.Receive(all.substr(pos, 4096));
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace trax
