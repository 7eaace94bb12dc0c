// A loop whose controls have nothing more to do runs out of work: io_context::run returns by
// itself once the link is closed, as the README's host does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/frame.h"
#include "tests/platform/loopback.h"

namespace trax::asio_test {
namespace {

struct Host final : TRAXIUMctlEvents {
  TRAXIUMctl* ctl = nullptr;
  int answers = 0;
  void AnsHotReset() override { ctl->TestNodeLink(); }
  void AnsTestNodeLink() override {
    ++answers;
    ctl->ClosePort();
  }
};

TEST(LoopEnd, RunReturnsAfterClosePortWhenNothingIsLeft) {
  TcpListener listener;
  // The terminal, in a thread of its own: answers the hot reset and the link test.
  std::thread terminal([&] {
    Fd peer = listener.Accept(2s);
    if (!peer) return;
    for (Byte opc : {Byte{0x01}, Byte{0x00}}) {
      std::string frame = link::BuildFrame(opc, 0, {}, 0, false);
      if (ReadN(peer.get(), frame.size(), 2s) != frame) return;
      WriteAll(peer.get(), frame);
    }
    char c;
    WaitFd(peer.get(), POLLIN, 2s);
    [[maybe_unused]] auto n = ::read(peer.get(), &c, 1);  // the close
  });
  asio::io_context io;
  std::atomic<bool> returned{false}, stoppedByWatchdog{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(50ms);
    if (!returned) {
      stoppedByWatchdog = true;
      io.stop();
    }
  });
  {
    TRAXIUMctl ctl(io);
    Host host;
    host.ctl = &ctl;
    ctl.SetEventSink(&host);
    ASSERT_EQ(ctl.OpenPortTCP("127.0.0.1", listener.port()), 0);
    ASSERT_EQ(ctl.SetUpOrvantPlus(100), 0);
    io.run();
    returned = true;
    EXPECT_EQ(host.answers, 1);
    EXPECT_FALSE(stoppedByWatchdog) << "run did not return by itself";
  }
  returned = true;
  watchdog.join();
  terminal.join();
}

}  // namespace
}  // namespace trax::asio_test
