// The receive path: a long stream of valid frames, with some noise and broken frames between
// them, fed in 4 KiB pieces through the receiver and the dispatch.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "control/core.h"
#include "link/frame.h"
#include "tests/support/fake_platform.h"

namespace {

using namespace trax;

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

void BM_ReceiveStream(benchmark::State& state) {
  trax::testing::FakeControl c;
  c.core().PortType = 2;
  c.core().Model = 10;
  const std::size_t frames = 10000;
  const std::string stream = MakeStream(frames);
  std::string_view all(stream);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < all.size(); pos += 4096)
      c.wire->listener->OnSocketData(all.substr(pos, 4096));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * frames),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveStream)->Unit(benchmark::kMillisecond);

void BM_BuildFrame(benchmark::State& state) {
  std::vector<Byte> args(20, 0x41);
  for (auto _ : state) benchmark::DoNotOptimize(link::BuildFrame(0x73, 20, args, 0, false));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildFrame);

}  // namespace
