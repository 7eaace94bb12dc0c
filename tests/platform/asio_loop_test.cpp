// The timer and the message pump of the Asio platform, destruction with operations pending,
// and many controls on one io_context.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "link/frame.h"
#include "tests/platform/loopback.h"

namespace trax::asio_test {
namespace {

struct AsioPlatformFixture : ::testing::Test {
  asio::io_context io;
  Recorder rec;
  std::unique_ptr<platform::Platform> p = platform::MakeAsioPlatform(io);
  void SetUp() override { p->SetListener(&rec); }
};

// ----------------------------------------------------------------------------------- timer

using AsioTimer = AsioPlatformFixture;

TEST_F(AsioTimer, TicksTenTimesASecondFromStartToStop) {
  EXPECT_FALSE(p->Tmr().Enabled());
  RunFor(io, 250ms);
  EXPECT_EQ(rec.ticks, 0) << "no tick before Start";

  p->Tmr().Start();
  EXPECT_TRUE(p->Tmr().Enabled());
  RunFor(io, 1s);
  EXPECT_GE(rec.ticks, 5);
  EXPECT_LE(rec.ticks, 15);

  p->Tmr().Stop();
  EXPECT_FALSE(p->Tmr().Enabled());
  int before = rec.ticks;
  RunFor(io, 300ms);
  EXPECT_EQ(rec.ticks, before) << "no tick after Stop";
}

TEST_F(AsioTimer, TicksGoOnInsideAWaitThatATickRuns) {
  bool waited = false;
  int ticksInside = 0;
  rec.onTick = [&] {
    if (waited) return;  // only the first tick waits
    waited = true;
    int at = rec.ticks;
    const auto end = Clock::now() + 600ms;
    while (Clock::now() < end && p->Pump().WaitOne()) {
    }
    ticksInside = rec.ticks - at;
  };
  // Ends a WaitOne that no tick would end.
  asio::steady_timer watchdog(io, 1s);
  watchdog.async_wait([](std::error_code) {});
  p->Tmr().Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return waited && ticksInside > 0; }, 2s));
  EXPECT_GE(ticksInside, 3);
  EXPECT_LE(ticksInside, 9);
}

TEST_F(AsioTimer, ALateLoopSkipsMissedTicksInsteadOfRunningABurst) {
  p->Tmr().Start();
  std::this_thread::sleep_for(550ms);  // the loop does not run meanwhile
  RunFor(io, 50ms);
  EXPECT_LE(rec.ticks, 2);
}

// The controls of one loop share its timer: a round of ticks is one handler of the loop.
struct TickedPlatform {
  explicit TickedPlatform(asio::io_context& io) : p(platform::MakeAsioPlatform(io)) {
    p->SetListener(&rec);
  }
  Recorder rec;
  std::unique_ptr<platform::Platform> p;
};

TEST(AsioTimerOfALoop, OneHandlerARoundTicksEveryControlInOrder) {
  asio::io_context io;
  std::vector<std::unique_ptr<TickedPlatform>> controls;
  std::vector<int> order;  // control numbers in the order their ticks came
  for (int i = 0; i < 200; ++i) {
    controls.push_back(std::make_unique<TickedPlatform>(io));
    controls.back()->rec.onTick = [&order, i] { order.push_back(i); };
    controls.back()->p->Tmr().Start();
  }
  std::size_t handlers = 0;
  const auto end = Clock::now() + 1s;
  while (Clock::now() < end) handlers += io.run_one_until(end);
  EXPECT_GE(handlers, 5u);
  EXPECT_LE(handlers, 15u) << "one wake-up per round, not one per control";
  const int rounds = controls[0]->rec.ticks;
  EXPECT_GE(rounds, 5);
  for (auto& c : controls) EXPECT_EQ(c->rec.ticks, rounds);
  // Every round ticks each control once: a control never sees two ticks of one round.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(rounds) * controls.size());
  for (std::size_t k = 0; k < order.size(); ++k)
    EXPECT_EQ(order[k], static_cast<int>(k % controls.size())) << "tick " << k;
}

TEST(AsioTimerOfALoop, TicksStartStopAndDestroyControlsOfTheSameLoop) {
  asio::io_context io;
  auto a = std::make_unique<TickedPlatform>(io);
  auto b = std::make_unique<TickedPlatform>(io);
  auto c = std::make_unique<TickedPlatform>(io);
  std::unique_ptr<TickedPlatform> d;
  int bAtStop = -1;
  a->rec.onTick = [&] {
    if (a->rec.ticks != 2) return;
    b->p->Tmr().Stop();  // still in the round, after a
    bAtStop = b->rec.ticks;
    c.reset();  // destroyed while the round walks over it
    d = std::make_unique<TickedPlatform>(io);
    d->p->Tmr().Start();  // ticks from the next round on
    a->p->Tmr().Stop();   // a stops itself inside its own tick
  };
  for (auto* t : {a.get(), b.get(), c.get()}) t->p->Tmr().Start();
  RunFor(io, 800ms);
  EXPECT_EQ(a->rec.ticks, 2);
  EXPECT_EQ(b->rec.ticks, bAtStop);
  EXPECT_EQ(bAtStop, 1) << "b comes after a in the round";
  ASSERT_TRUE(d);
  EXPECT_GE(d->rec.ticks, 3);
  EXPECT_LE(d->rec.ticks, 7);
  // A control started again after everything stopped ticks again.
  d->p->Tmr().Stop();
  b->p->Tmr().Start();
  RunFor(io, 350ms);
  EXPECT_GE(b->rec.ticks, bAtStop + 2);
}

TEST(AsioTimerOfALoop, ALoopWhoseTimersAllStoppedRunsOutOfWork) {
  asio::io_context io;
  std::vector<std::unique_ptr<TickedPlatform>> controls;
  for (int i = 0; i < 3; ++i) {
    controls.push_back(std::make_unique<TickedPlatform>(io));
    controls.back()->p->Tmr().Start();
  }
  RunFor(io, 150ms);
  for (auto& c : controls) c->p->Tmr().Stop();
  const auto start = Clock::now();
  io.restart();
  io.run_for(2s);  // returns as soon as nothing is left to run
  EXPECT_LT(Clock::now() - start, 500ms);
}

// ------------------------------------------------------------------------------------ pump

using AsioPump = AsioPlatformFixture;

TEST_F(AsioPump, RunOnceRunsWhatIsReadyWithoutBlocking) {
  int ran = 0;
  for (int i = 0; i < 3; ++i) asio::post(io, [&] { ++ran; });
  p->Tmr().Start();  // pending work that is not ready: RunOnce must not wait for it
  auto t0 = Clock::now();
  p->Pump().RunOnce();
  EXPECT_LT(Seconds(Clock::now() - t0), 0.05);
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(rec.ticks, 0);
}

TEST_F(AsioPump, RunOnceReturnsUnderLoadThatNeverEnds) {
  // A handler that makes itself ready again at once: the loop is never quiet.
  int ran = 0;
  std::function<void()> again = [&] {
    ++ran;
    asio::post(io, again);
  };
  asio::post(io, again);
  p->Pump().RunOnce();
  EXPECT_GE(ran, 1);
  EXPECT_LE(ran, 100) << "one turn, not until the loop is quiet";
  io.stop();
}

TEST_F(AsioPump, WaitOneBlocksUntilAHandlerRanAndReturnsFalseOnAStoppedLoop) {
  p->Tmr().Start();
  auto t0 = Clock::now();
  EXPECT_TRUE(p->Pump().WaitOne());  // the first tick
  double waited = Seconds(Clock::now() - t0);
  EXPECT_EQ(rec.ticks, 1);
  EXPECT_GE(waited, 0.05);
  EXPECT_LE(waited, 0.3);

  io.stop();
  t0 = Clock::now();
  EXPECT_FALSE(p->Pump().WaitOne());
  EXPECT_LT(Seconds(Clock::now() - t0), 0.05);
}

TEST_F(AsioPump, ANestedRunOnceOfTheSameLoopReturnsAtOnceAnotherLoopRuns) {
  asio::io_context other;
  auto q = platform::MakeAsioPlatform(other);
  int otherRan = 0, laterRan = 0, nestedCalls = 0;
  asio::post(io, [&] {
    asio::post(io, [&] { ++laterRan; });
    asio::post(other, [&] { ++otherRan; });
    ++nestedCalls;
    p->Pump().RunOnce();  // inside this loop's RunOnce: nothing runs here...
    EXPECT_EQ(laterRan, 0);
    q->Pump().RunOnce();  // ...but another io_context is polled as usual
    EXPECT_EQ(otherRan, 1);
  });
  p->Pump().RunOnce();
  EXPECT_EQ(nestedCalls, 1);
  EXPECT_EQ(laterRan, 1) << "the outer poll ran it";
}

// ------------------------------------------------------------- destruction with work pending

// Every case ends with the platform gone while Asio still holds its operations, then runs
// the loop and destroys it; ASan reports any use of freed memory.
TEST(AsioDestruction, WithAConnectInProgress) {
  auto io = std::make_unique<asio::io_context>();
  SilentListener silent;
  Recorder rec;
  auto p = platform::MakeAsioPlatform(*io);
  p->SetListener(&rec);
  p->Tmr().Start();
  p->Sock().Connect("127.0.0.1", silent.listener.port(), 0, {});
  RunFor(*io, 30ms);
  p.reset();
  RunFor(*io, 50ms);
  io.reset();
  EXPECT_EQ(rec.SocketNotifications(), 0);
}

TEST(AsioDestruction, WithAReadArmedAndDataArriving) {
  auto io = std::make_unique<asio::io_context>();
  TcpListener listener;
  Recorder rec;
  auto p = platform::MakeAsioPlatform(*io);
  p->SetListener(&rec);
  p->Sock().Connect("127.0.0.1", listener.port(), 0, {});
  ASSERT_TRUE(RunUntil(*io, [&] { return rec.connects == 1; }));
  Fd peer = listener.Accept();
  ASSERT_TRUE(peer);
  p.reset();
  WriteAll(peer.get(), "after the platform went away");
  peer.Reset();
  RunFor(*io, 50ms);
  EXPECT_EQ(rec.SocketNotifications(), 1);
}

TEST(AsioDestruction, WithAWritePendingAndTheLoopNeverRunAgain) {
  auto io = std::make_unique<asio::io_context>();
  TcpListener listener;
  Recorder rec;
  auto p = platform::MakeAsioPlatform(*io);
  p->SetListener(&rec);
  p->Sock().Connect("127.0.0.1", listener.port(), 0, {});
  ASSERT_TRUE(RunUntil(*io, [&] { return rec.connects == 1; }));
  Fd peer = listener.Accept();
  ASSERT_TRUE(peer);
  // The peer does not read: the kernel's buffers fill and the rest waits in the platform.
  std::string chunk(256 * 1024, 'w');
  try {
    for (int i = 0; i < 200; ++i) p->Sock().Send(chunk);
  } catch (const std::exception&) {
  }
  p.reset();
  io.reset();  // the aborted write is destroyed with the loop, never run
}

TEST(AsioDestruction, WithASerialReadArmed) {
  auto io = std::make_unique<asio::io_context>();
  Pty pty;
  Recorder rec;
  auto p = platform::MakeAsioPlatform(*io);
  p->SetListener(&rec);
  p->Serial().Open(pty.path, platform::SerialSettings{});
  p->Serial().Write(std::string(100000, 's'));  // more than the pty takes at once
  p.reset();
  WriteAll(pty.master.get(), "late");
  RunFor(*io, 30ms);
  io.reset();
  EXPECT_TRUE(rec.serial.empty());
}

TEST(AsioDestruction, OfAControlWithALinkOpenAndTicksPending) {
  asio::io_context io;
  TcpListener listener;
  auto c = std::make_unique<TappedControl>(io);
  ASSERT_EQ((*c)->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  Fd peer = listener.Accept();
  ASSERT_TRUE(peer);
  WriteAll(peer.get(), link::BuildFrame(0xA1, 0, {}, 0, false));
  c.reset();
  peer.Reset();
  RunFor(io, 150ms);  // the tick and the read of the gone control are ignored
}

// ------------------------------------------------------------- many controls on one loop

TEST(ManyControls, FiftyOnOneIoContextOpenExchangeAndClose) {
  constexpr int kControls = 50;
  asio::io_context io;
  TcpListener listener(kControls + 8);
  std::vector<std::unique_ptr<TappedControl>> controls;
  std::vector<Fd> peers;
  for (int i = 0; i < kControls; ++i) {
    controls.push_back(std::make_unique<TappedControl>(io));
    ASSERT_EQ((*controls.back())->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted)
        << "control " << i;
    Fd peer = listener.Accept();
    ASSERT_TRUE(peer) << "control " << i;
    peers.push_back(std::move(peer));
  }
  // Each peer learns its control from the byte that the control sends, then answers it.
  for (int i = 0; i < kControls; ++i)
    controls[i]->core().TransmitFrame(std::string(1, static_cast<char>('0' + i)));
  for (int i = 0; i < kControls; ++i) {
    std::string who = ReadN(peers[i].get(), 1);
    ASSERT_EQ(who.size(), 1u);
    WriteAll(peers[i].get(), "answer " + who);
  }
  ASSERT_TRUE(RunUntil(io, [&] {
    for (auto& c : controls)
      if (c->rec->dataBytes.size() < 8) return false;
    return true;
  }));
  for (int i = 0; i < kControls; ++i)
    EXPECT_EQ(controls[i]->rec->dataBytes, "answer " + std::string(1, static_cast<char>('0' + i)));

  // Half close their ports, the others' peers go away; then all are destroyed.
  for (int i = 0; i < kControls; i += 2) (*controls[i])->ClosePort();
  for (int i = 1; i < kControls; i += 2) peers[i].Reset();
  ASSERT_TRUE(RunUntil(io, [&] {
    for (int i = 1; i < kControls; i += 2)
      if (controls[i]->sink.tcpClose != 1) return false;
    return true;
  }));
  for (int i = 0; i < kControls; i += 2) {
    EXPECT_EQ(controls[i]->sink.tcpClose, 0);
    EXPECT_EQ(ReadN(peers[i].get(), 1, 500ms), "") << "closed by its control";
  }
  controls.clear();
  RunFor(io, 50ms);
}

}  // namespace
}  // namespace trax::asio_test
