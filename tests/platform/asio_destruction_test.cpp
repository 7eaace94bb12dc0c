// On the Asio platform: a host that posts the destruction of a control, the way a host that
// owns many controls does, while the control runs one of its own loop turns (after a send, in
// ClosePort, in the connect wait, while an answer's next command goes out), or destroys it in
// one of its event handlers. The control closes its link and nothing touches freed memory (the
// sanitizer build checks); the loop and the other controls go on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "link/frame.h"
#include "tests/platform/loopback.h"

namespace trax::asio_test {
namespace {

struct CountingSink final : TRAXIUMctlEvents {
  int events = 0;
  std::function<void()> onLinkAnswer;
  void AnsTestNodeLink() override {
    ++events;
    if (onLinkAnswer) onLinkAnswer();
  }
  void OnKey(String&) override { ++events; }
  void AnsGetFirmwareVersion(Byte&, Byte&) override { ++events; }
  void TCPError(Integer&, String&) override { ++events; }
};

std::string TextFrame(Byte opc, std::vector<Byte> args = {}) {
  return link::BuildFrame(opc, static_cast<Integer>(args.size()), args, 0, false);
}

struct Case {
  const char* name;
  // Runs the control to the point; destroy() is posted or called there.
  std::function<void(asio::io_context&, std::unique_ptr<TRAXIUMctl>&, CountingSink&, Fd& peer)> run;
};

void Connect(asio::io_context&, std::unique_ptr<TRAXIUMctl>& ctl, TcpListener& listener, Fd& peer) {
  ASSERT_EQ(ctl->OpenPortRem("127.0.0.1", listener.iport(), 0), 0);
  peer = listener.Accept();
  ctl->core().Model = 10;
  ctl->core().ModelVariant = 100;
}

TEST(HostDestruction, PostedOrInAHandlerAtAnyMoment) {
  TcpListener listener;
  const Case cases[] = {
      {"PostedRunsInTheTurnAfterASend",
       [&](asio::io_context& io, auto& ctl, CountingSink&, Fd& peer) {
         Connect(io, ctl, listener, peer);
         asio::post(io, [&] { ctl.reset(); });
         TRAXIUMctl* raw = ctl.get();
         EXPECT_EQ(raw->TestNodeLink(), 0);
       }},
      {"PostedRunsInClosePort",
       [&](asio::io_context& io, auto& ctl, CountingSink&, Fd& peer) {
         Connect(io, ctl, listener, peer);
         asio::post(io, [&] { ctl.reset(); });
         ctl.get()->ClosePort();
       }},
      {"PostedRunsInTheConnectWait",
       [&](asio::io_context& io, auto& ctl, CountingSink&, Fd&) {
         SilentListener silent;
         asio::post(io, [&] { ctl.reset(); });
         EXPECT_EQ(ctl.get()->OpenPortRem("127.0.0.1", silent.listener.iport(), 0),
                   rc::kNotConnected);
       }},
      {"PostedRunsWhileAnAnswersNextCommandGoesOut",
       [&](asio::io_context& io, auto& ctl, CountingSink& sink, Fd& peer) {
         Connect(io, ctl, listener, peer);
         ctl->TestNodeLink();
         ctl->GetFirmwareVersion();
         ReadN(peer.get(), TextFrame(0x00).size());
         // The answer and a report behind it; the destruction is posted when the answer
         // comes, and runs inside the send of the firmware request.
         sink.onLinkAnswer = [&] { asio::post(io, [&] { ctl.reset(); }); };
         WriteAll(peer.get(), TextFrame(0x00) + TextFrame(0x80, {'1'}) + TextFrame(0x02, {1, 2}));
         RunUntil(io, [&] { return !ctl; });
       }},
      {"InAnEventHandlerWithMoreFramesBehind",
       [&](asio::io_context& io, auto& ctl, CountingSink& sink, Fd& peer) {
         Connect(io, ctl, listener, peer);
         ctl->TestNodeLink();
         ReadN(peer.get(), TextFrame(0x00).size());
         sink.onLinkAnswer = [&] { ctl.reset(); };
         WriteAll(peer.get(), TextFrame(0x00) + TextFrame(0x80, {'1'}) + TextFrame(0x80, {'2'}));
         RunUntil(io, [&] { return !ctl; });
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    asio::io_context io;
    auto ctl = std::make_unique<TRAXIUMctl>(io);
    // Another control of the same loop, which goes on.
    TRAXIUMctl other(io);
    CountingSink sink;
    ctl->SetEventSink(&sink);
    Fd peer;
    k.run(io, ctl, sink, peer);
    RunFor(io, 50ms);
    EXPECT_FALSE(ctl) << "the destruction did not run";
    const int heard = sink.events;
    if (peer) {
      // The link was closed: what the control sent, then the end.
      bool end = false;
      char buf[256];
      while (!end && WaitFd(peer.get(), POLLIN, 1s)) end = ::read(peer.get(), buf, sizeof buf) <= 0;
      EXPECT_TRUE(end);
      WriteAll(peer.get(), TextFrame(0x80, {'3'}));
    }
    RunFor(io, 200ms);
    EXPECT_EQ(sink.events, heard) << "an event after the destruction";
    EXPECT_EQ(other.GetVersion(), "VER 3.85f");
  }
}

}  // namespace
}  // namespace trax::asio_test
