// The receive path: a long stream of valid frames, with some noise and broken frames between
// them, fed in 4 KiB pieces through the receiver and the dispatch, beside a minimal scanner of
// the same stream; and the frame builder for a few typical commands.
//
// The global operator new of this program counts its calls, so that the receive path's claim
// of allocating nothing per frame is measured (counter allocs/frame).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "control/core.h"
#include "link/frame.h"
#include "tests/support/fake_platform.h"

namespace {

std::atomic<unsigned long> gAllocations{0};

void* Allocate(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}

void* AllocateAligned(std::size_t n, std::align_val_t align) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
  return posix_memalign(&p, a, n ? n : 1) == 0 ? p : nullptr;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = AllocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = AllocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
// Every allocation above comes from malloc or posix_memalign, which free releases; the
// compiler cannot see that through the replaced operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace trax;

constexpr std::size_t kFrames = 10000;
constexpr std::size_t kPiece = 4096;

std::string MakeStream(std::size_t frames) {
  std::string s;
  std::vector<Byte> args(20);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t k = 0; k < args.size(); ++k) args[k] = static_cast<Byte>(i + k);
    s += link::BuildFrame(0x00, 20, args, 0, false);  // unsolicited link-test answers
    if (i % 50 == 7) s += "\x11noise";
    if (i % 50 == 23)
      s += "\x02"
           "00001";  // broken: the next STX starts over
  }
  return s;
}

const std::string& Stream() {
  static const std::string stream = MakeStream(kFrames);
  return stream;
}

void Report(benchmark::State& state, unsigned long allocations) {
  const auto frames = static_cast<double>(state.iterations() * kFrames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().size()));
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["allocs/frame"] = static_cast<double>(allocations) / frames;
}

void BM_ReceiveStream(benchmark::State& state) {
  trax::testing::FakeControl c;
  c.core().PortType = 2;
  c.core().Model = 10;
  std::string_view all(Stream());
  auto feed = [&] {
    for (std::size_t pos = 0; pos < all.size(); pos += kPiece)
      c.wire->listener->OnSocketData(all.substr(pos, kPiece));
  };
  feed();  // the receive buffers reach their working size once, before the count starts
  const unsigned long before = gAllocations.load();
  for (auto _ : state) feed();
  Report(state, gAllocations.load() - before);
}
BENCHMARK(BM_ReceiveStream)->Unit(benchmark::kMillisecond);

// The least a receiver of this stream must do, in one pass over the same 4 KiB pieces: find
// STX, take the six header digits (operation code and count), the argument digits and the two
// checksum digits, test every digit and the checksum, expect ETX, count the frame. A frame that
// lies within its piece is read in place; one cut by the end of a piece goes on character by
// character into the next. A character that breaks a frame is looked at again as a possible STX.
class ScanReference {
 public:
  void Feed(std::string_view piece) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p < end && inFrame_) Step(*p++);
    while (p < end) {
      p = static_cast<const char*>(std::memchr(p, link::STX, static_cast<std::size_t>(end - p)));
      if (!p) return;
      ++p;
      if (WholeFrame(p, end)) continue;
      Begin();
      while (p < end && inFrame_) Step(*p++);
    }
  }
  unsigned long frames() const { return frames_; }

 private:
  static constexpr std::array<signed char, 256> kHex = [] {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c)
      t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
      t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
    return t;
  }();
  static int Hex(char c) { return kHex[static_cast<unsigned char>(c)]; }

  // The frame after the STX at p[-1], when all of it is within the piece: p then points past
  // it, or at the character that broke it. False, p unchanged, when it runs past the piece.
  bool WholeFrame(const char*& p, const char* end) {
    const auto left = static_cast<std::size_t>(end - p);
    if (left < 6) return false;
    unsigned sum = 0, count = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      const int v = Hex(p[i]);
      if (v < 0) return Broken(p, i);
      sum += static_cast<unsigned char>(p[i]);
      if (i >= 2) count = count * 16 + static_cast<unsigned>(v);
    }
    const std::size_t digits = 6 + 2 * std::size_t{count}, length = digits + 3;
    if (left < length) return false;
    for (std::size_t i = 6; i < digits; ++i) {
      if (Hex(p[i]) < 0) return Broken(p, i);
      sum += static_cast<unsigned char>(p[i]);
    }
    const int hi = Hex(p[digits]), lo = Hex(p[digits + 1]);
    if (hi < 0) return Broken(p, digits);
    if (lo < 0) return Broken(p, digits + 1);
    if (p[digits + 2] != link::ETX) return Broken(p, digits + 2);
    if ((sum & 0xFF) == static_cast<unsigned>(hi * 16 + lo)) ++frames_;
    p += length;
    return true;
  }
  static bool Broken(const char*& p, std::size_t at) {
    p += at;
    return true;
  }

  void Begin() {
    inFrame_ = true;
    pos_ = 0;
    end_ = ~0u;
    sum_ = count_ = stated_ = 0;
  }
  // One character of a frame cut by the end of a piece.
  void Step(char c) {
    if (c == link::STX) return Begin();
    if (pos_ == end_) {
      if (c == link::ETX && (sum_ & 0xFF) == stated_) ++frames_;
      inFrame_ = false;
      return;
    }
    const int v = Hex(c);
    if (v < 0) {
      inFrame_ = false;
      return;
    }
    if (pos_ < 6) {
      sum_ += static_cast<unsigned char>(c);
      if (pos_ >= 2) count_ = count_ * 16 + static_cast<unsigned>(v);
      if (pos_ == 5) end_ = 6 + 2 * count_ + 2;
    } else if (pos_ + 2 < end_) {
      sum_ += static_cast<unsigned char>(c);
    } else {
      stated_ = stated_ * 16 + static_cast<unsigned>(v);
    }
    ++pos_;
  }

  bool inFrame_ = false;
  unsigned pos_ = 0, end_ = 0, sum_ = 0, count_ = 0, stated_ = 0;
  unsigned long frames_ = 0;
};

void BM_ScanReference(benchmark::State& state) {
  std::string_view all(Stream());
  const unsigned long before = gAllocations.load();
  unsigned long frames = 0;
  for (auto _ : state) {
    ScanReference scan;
    for (std::size_t pos = 0; pos < all.size(); pos += kPiece) scan.Feed(all.substr(pos, kPiece));
    frames = scan.frames();
    benchmark::DoNotOptimize(frames);
  }
  const unsigned long allocations = gAllocations.load() - before;
  if (frames != kFrames) state.SkipWithError("the scanner did not find every frame");
  Report(state, allocations);
}
BENCHMARK(BM_ScanReference)->Unit(benchmark::kMillisecond);

// ---- the builder

struct BuildCase {
  Byte opc;
  Integer na;
  Integer numEtb;
  std::vector<Byte> args;
};

void BM_BuildFrame(benchmark::State& state, const BuildCase& c) {
  std::size_t size = 0;
  const unsigned long before = gAllocations.load();
  for (auto _ : state) {
    std::string f = link::BuildFrame(c.opc, c.na, c.args, c.numEtb, false);
    size = f.size();
    benchmark::DoNotOptimize(f);
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["allocs/frame"] =
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}

std::vector<Byte> Text(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<Byte> Block(std::size_t n) {
  std::vector<Byte> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(i * 7);
  return b;
}

// The link test; a command of 20 arguments; the display text, 40 characters; a UART packet,
// one main argument and an extended block of 830 bytes.
BENCHMARK_CAPTURE(BM_BuildFrame, TestNodeLink, BuildCase{0x00, 0, 0, {}});
BENCHMARK_CAPTURE(BM_BuildFrame, Args20, BuildCase{0x73, 20, 0, std::vector<Byte>(20, 0x41)});
BENCHMARK_CAPTURE(BM_BuildFrame, WriteDisplay40,
                  BuildCase{0x11, 40, 0, Text("Good morning, please present your card.!")});
BENCHMARK_CAPTURE(BM_BuildFrame, ExtendedBlock830, BuildCase{0x51, 1, 830, Block(831)});

}  // namespace
