// The receiver takes runs of characters at once (noise before an STX, digits, raw bytes) where
// no decision falls between them. It must assemble exactly as one character after the other
// would: the same frames, the same partial buffers after every notification.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "control/core.h"
#include "link/frame.h"
#include "tests/support/fake_platform.h"

namespace trax {
namespace {

using link::ETB;
using link::ETX;
using link::STX;

// A stream of frames of every shape, broken ones and noise, from a seed.
std::string MakeStream(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto bytes = [&](int n) {
    std::vector<Byte> v(static_cast<std::size_t>(n));
    for (Byte& b : v) b = static_cast<Byte>(pick(0, 255));
    return v;
  };
  std::string s;
  for (int item = 0; item < 60; ++item) {
    std::string f;
    switch (pick(0, 6)) {
      case 0:
      case 1: {  // a frame, with or without a hex extended block
        int na = pick(0, 12), ext = pick(0, 1) ? pick(0, 20) : 0;
        f = link::BuildFrame(static_cast<Byte>(pick(0, 255)), static_cast<Integer>(na),
                             bytes(na + ext), static_cast<Integer>(ext), false);
        break;
      }
      case 2: {  // a raw extended block: "&b", the count, the data, one byte more, ETX
        f = link::BuildFrame(0x37, 1, bytes(1), 0, false);
        f.pop_back();
        int n = pick(0, 40);
        f += ETB;
        f += "&b";
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
        for (Byte b : bytes(n + 1)) f += static_cast<char>(b);
        f += pick(0, 3) ? ETX : 'x';
        break;
      }
      case 3: {  // at the length the receiver keeps, and beyond it
        const int counts[] = {995, 996, 1100};
        const int na = counts[pick(0, 2)];
        f = std::string(1, STX) + "10" + link::IntToHex4(static_cast<Integer>(na));
        unsigned sum = 0;
        for (int k = 0; k < na; ++k) f += link::ByteToHex2(static_cast<Byte>(pick(0, 255)));
        for (std::size_t k = 1; k < f.size(); ++k) sum += static_cast<unsigned char>(f[k]);
        f += link::ByteToHex2(static_cast<Byte>(sum));
        f += ETX;
        break;
      }
      case 4: {  // noise, with the control characters among it
        for (int k = pick(1, 30); k > 0; --k) {
          const char special[] = {STX, ETX, ETB, '0', 'F', 'a', '&'};
          f += pick(0, 2) ? static_cast<char>(pick(0, 255)) : special[pick(0, 6)];
        }
        break;
      }
      default: {  // a frame with one character spoilt or cut short
        f = link::BuildFrame(0x22, 3, bytes(5), pick(0, 1) ? 2 : 0, false);
        std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(f.size()) - 1));
        if (pick(0, 1)) {
          const char special[] = {STX, ETX, ETB, 'g', '0'};
          f[at] = special[pick(0, 4)];
        } else {
          f.resize(at);
        }
        break;
      }
    }
    s += f;
  }
  return s;
}

struct Snapshot {
  std::string rx, ext;
  bool operator==(const Snapshot&) const = default;
};

TEST(ReceiverRuns, AssembleExactlyAsOneCharacterAfterTheOther) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const std::string stream = MakeStream(rng);

    testing::FakeControl one, runs;
    Core& a = one.core();
    Core& b = runs.core();
    std::vector<Snapshot> framesA, framesB;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      // Small pieces cut frames anywhere; large ones hold long frames whole.
      const std::size_t most = seed % 2 ? 700 : 6000;
      std::size_t len = std::min<std::size_t>(
          stream.size() - pos, std::uniform_int_distribution<std::size_t>(1, most)(rng));
      std::string_view piece(stream.data() + pos, len);
      pos += len;
      for (char c : piece)
        if (a.AssembleChar(c)) {
          framesA.push_back({a.rx.RxBuffer, a.rx.ExtBuffer});
          a.rx.Clear();
        }
      std::size_t at = 0;
      while (at < piece.size()) {
        std::string_view frame;
        std::size_t took = b.AssembleRun(piece.substr(at), frame);
        ASSERT_GT(took, 0u);
        at += took;
        if (!frame.empty()) {
          framesB.push_back({std::string(frame), b.rx.ExtBuffer});
          b.rx.Clear();
        }
      }
      ASSERT_EQ(at, piece.size());
      ASSERT_EQ((Snapshot{b.rx.RxBuffer, b.rx.ExtBuffer}),
                (Snapshot{a.rx.RxBuffer, a.rx.ExtBuffer}))
          << "seed " << seed << " after " << pos << " bytes";
      ASSERT_EQ(b.rx.InterCharTicks, a.rx.InterCharTicks);
    }
    ASSERT_EQ(framesB.size(), framesA.size()) << "seed " << seed;
    for (std::size_t k = 0; k < framesA.size(); ++k)
      ASSERT_TRUE(framesB[k] == framesA[k]) << "seed " << seed << " frame " << k;
    EXPECT_GT(framesA.size(), 5u) << "seed " << seed << ": the stream should hold frames";
  }
}

// What a delivery leaves: the frames it completed, then the partial buffers.
std::vector<Snapshot> OneByOne(Core& c, std::string_view delivery) {
  std::vector<Snapshot> out;
  for (char ch : delivery)
    if (c.AssembleChar(ch)) {
      out.push_back({c.rx.RxBuffer, c.rx.ExtBuffer});
      c.rx.Clear();
    }
  out.push_back({c.rx.RxBuffer, c.rx.ExtBuffer});
  return out;
}

// inPlace: for each frame, whether it was read where it lies in the delivery.
std::vector<Snapshot> InRuns(Core& c, std::string_view delivery,
                             std::vector<bool>* inPlace = nullptr) {
  std::vector<Snapshot> out;
  for (std::size_t at = 0; at < delivery.size();) {
    std::string_view frame;
    at += c.AssembleRun(delivery.substr(at), frame);
    if (!frame.empty()) {
      if (inPlace)
        inPlace->push_back(frame.data() >= delivery.data() &&
                           frame.data() < delivery.data() + delivery.size());
      out.push_back({std::string(frame), c.rx.ExtBuffer});
      c.rx.Clear();
    }
  }
  out.push_back({c.rx.RxBuffer, c.rx.ExtBuffer});
  return out;
}

// A frame that lies whole in its delivery is tested where it lies, many digits at a time: for
// every count up to 40 and some long ones, the frame as built and with any one of its
// characters replaced (by characters just outside the digits, lower case, control characters,
// bytes with the high bit set, or another digit) is assembled as one character after the other
// would. A short frame follows it, so that where the first one ends matters too. Frames that
// pass are read where they lie, not character by character.
TEST(ReceiverRuns, WholeFramesOfEveryLengthWithAnyOneCharacterSpoilt) {
  std::vector<int> counts;
  for (int na = 0; na <= 40; ++na) counts.push_back(na);
  for (int na : {100, 101, 880}) counts.push_back(na);
  const char spoilers[] = {'/', ':', '@', 'G', 'a', 'f', ETX, ETB, STX, '\xB0', '\xC1', '\xFF'};
  const std::string next = link::BuildFrame(0x01, 0, {}, 0, false);
  testing::FakeControl one, runs;
  auto both = [&](const std::string& delivery, std::vector<bool>* inPlace = nullptr) {
    one.core().rx.Clear();
    runs.core().rx.Clear();
    auto got = InRuns(runs.core(), delivery, inPlace);
    return std::pair(got, OneByOne(one.core(), delivery));
  };
  for (int na : counts) {
    std::vector<Byte> args(static_cast<std::size_t>(na));
    for (std::size_t i = 0; i < args.size(); ++i) args[i] = static_cast<Byte>(i * 53 + 7);
    const std::string frame = link::BuildFrame(0x3A, static_cast<Integer>(na), args, 0, false);
    std::vector<bool> inPlace;
    const auto [got, want] = both(frame + next, &inPlace);
    ASSERT_EQ(got, want) << "NA " << na;
    ASSERT_EQ(got.size(), 3u) << "NA " << na << ": both frames";
    EXPECT_EQ(got[0].rx, frame);
    EXPECT_EQ(inPlace, (std::vector<bool>{true, true})) << "NA " << na;
    for (std::size_t at = 0; at < frame.size(); ++at) {
      std::string other = frame;
      other[at] = frame[at] == '7' ? '8' : '7';
      std::vector<std::string> spoilt{other};
      for (char c : spoilers) {
        spoilt.push_back(frame);
        spoilt.back()[at] = c;
      }
      for (const std::string& f : spoilt) {
        const auto [spoiltGot, spoiltWant] = both(f + next);
        ASSERT_EQ(spoiltGot, spoiltWant)
            << "NA " << na << ", character " << at << " made " << int{f[at]};
      }
    }
  }
}

}  // namespace
}  // namespace trax
