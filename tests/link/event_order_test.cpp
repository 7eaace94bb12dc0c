// The host hears the terminal's frames in the order they came. When an answer retires the head
// command, the next one goes out at once, and bytes may arrive during that send or the loop turn
// after it: they wait until the answer's own events are raised.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "control/core.h"
#include "link/frame.h"
#include "tests/fingerprint/packets.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;

enum class Link { Serial, Tcp, Udp };
enum class Where { InsideTheSend, InTheLoopTurnAfterIt };

void Open(Terminal& t, Link link) {
  switch (link) {
    case Link::Serial:
      t.OpenSerial();
      break;
    case Link::Tcp:
      t.OpenTcp();
      break;
    case Link::Udp:
      t.OpenUdp();
      break;
  }
  t.SelectModel(10, 100);
}

// Delivers a frame from the terminal the way the link carries it.
void Deliver(Terminal& t, Link link, const std::string& frame) {
  switch (link) {
    case Link::Serial:
      t.wire().listener->OnSerial(platform::kSerialReasonReceive, frame);
      break;
    case Link::Tcp:
      t.wire().listener->OnSocketData(frame);
      break;
    case Link::Udp:
      t.wire().listener->OnSocketData(link::FrameToDatagram(frame));
      break;
  }
}

// Runs act once, at the first send of a frame with operation code opc (or in the loop turn
// that follows it).
void AtSendOf(Terminal& t, Link link, Where where, Byte opc, std::function<void()> act) {
  auto fired = std::make_shared<bool>(false);
  auto armed = std::make_shared<bool>(false);
  t.wire().onSend = [link, where, opc, act, fired, armed](std::string_view bytes) {
    // A frame text starts with STX and the two digits of its operation code, a datagram with
    // the code's byte.
    const bool match = link == Link::Udp
                           ? !bytes.empty() && Byte(bytes[0]) == opc
                           : bytes.size() > 2 && bytes.substr(1, 2) == link::ByteToHex2(opc);
    if (!match || *fired) return;
    if (where == Where::InsideTheSend) {
      *fired = true;
      act();
    } else {
      *armed = true;
    }
  };
  t.wire().onRunOnce = [act, fired, armed] {
    if (*armed && !*fired) {
      *fired = true;
      act();
    }
  };
}

struct OrderCase {
  const char* name;
  Link link;
  Where where;
};

const OrderCase kOrderCases[] = {
    {"SerialInsideTheSend", Link::Serial, Where::InsideTheSend},
    {"TcpInsideTheSend", Link::Tcp, Where::InsideTheSend},
    {"TcpInTheLoopTurn", Link::Tcp, Where::InTheLoopTurnAfterIt},
    {"UdpInsideTheSend", Link::Udp, Where::InsideTheSend},
    {"UdpInTheLoopTurn", Link::Udp, Where::InTheLoopTurnAfterIt},
};

TEST(EventOrder, WhatArrivesWhileTheNextCommandGoesOutComesAfterTheAnswer) {
  for (const OrderCase& k : kOrderCases) {
    SCOPED_TRACE(k.name);
    Terminal t;
    Open(t, k.link);
    ASSERT_EQ(t.ctl().TestNodeLink(), 0);
    ASSERT_EQ(t.ctl().GetFirmwareVersion(), 0);
    t.Sent();
    // While the firmware request goes out: a key report, then the firmware answer, in two
    // deliveries.
    AtSendOf(t, k.link, k.where, 0x02, [&] {
      Deliver(t, k.link, Terminal::Frame(0x80, {'7'}));
      Deliver(t, k.link, Terminal::Frame(0x02, {3, 4}));
    });
    Deliver(t, k.link, Terminal::Frame(0x00));
    EXPECT_EQ(t.rec.Take(), (Strings{"AnsTestNodeLink", "OnKey '7'", "AnsGetFirmwareVersion 3 4"}));
    EXPECT_EQ(t.core().queue.QueueLength, 0);
    EXPECT_EQ(t.core().rx.input.size(), 0u);
  }
}

TEST(EventOrder, AnAnswerAndAReportInOneDeliveryKeepTheirOrder) {
  // The report lies behind the answer in the same delivery, and the next command's send lets
  // more arrive: the report of the first delivery, then what came during the send.
  Terminal t;
  Open(t, Link::Tcp);
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  ASSERT_EQ(t.ctl().GetFirmwareVersion(), 0);
  AtSendOf(t, Link::Tcp, Where::InTheLoopTurnAfterIt, 0x02,
           [&] { Deliver(t, Link::Tcp, Terminal::Frame(0x80, {'2'})); });
  Deliver(t, Link::Tcp, Terminal::Frame(0x00) + Terminal::Frame(0x80, {'1'}));
  EXPECT_EQ(t.rec.Take(), (Strings{"AnsTestNodeLink", "OnKey '1'", "OnKey '2'"}));
}

TEST(EventOrder, AHandlerThatWaitsStillSeesWhatArrivedBeforeIt) {
  // The firmware answer arrives inside the firmware request's send, and waits. The link
  // test's handler then starts a two-part FIM35 transfer, whose first part sits behind the
  // firmware request: the wait takes the waiting answer, the first part goes out, the module
  // answers, and the second part follows.
  Terminal t;
  Open(t, Link::Tcp);
  ASSERT_EQ(t.ctl().TestNodeLink(), 0);
  ASSERT_EQ(t.ctl().GetFirmwareVersion(), 0);
  AtSendOf(t, Link::Tcp, Where::InsideTheSend, 0x02, [&] {
    Deliver(t, Link::Tcp, Terminal::Frame(0x02, {3, 4}));
  });
  const std::string packet = testing::fp::Fim{0x35}.Packet();
  const std::vector<Byte> answer(packet.begin(), packet.end());
  Byte transfer = 255;
  t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
    if (e.name != "AnsTestNodeLink") return;
    // The module's first part is acknowledged and answered as it goes out.
    AtSendOf(t, Link::Tcp, Where::InTheLoopTurnAfterIt, 0x50,
             [&] { Deliver(t, Link::Tcp, Terminal::Frame(0x50) + Terminal::Frame(0x82, answer)); });
    transfer = t.ctl().OutputFP("FIM35", testing::fp::HexDigits(1700, 3));
  };
  t.wire().onWaitOne = [&] { t.Tick(); };
  Deliver(t, Link::Tcp, Terminal::Frame(0x00));
  EXPECT_EQ(transfer, 0);
  Strings events = t.rec.Take();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "AnsTestNodeLink");
  EXPECT_EQ(events[1], "AnsGetFirmwareVersion 3 4");
  EXPECT_EQ(events[2], "AnsOutputFP");
}

TEST(EventOrder, AWaitBegunInTheTurnAfterTheNextCommandHoldsUpNothing) {
  // A handler of the shared loop runs in the turn after the send of an answer's next command
  // and opens a second control, whose connect wait runs the loop: the first control's answer
  // that arrives meanwhile is heard at once, before any time-out.
  Terminal a;
  Open(a, Link::Tcp);
  ASSERT_EQ(a.ctl().GetFirmwareVersion(), 0);
  ASSERT_EQ(a.ctl().TestNodeLink(), 0);
  Terminal b;
  int waits = 0;
  b.wire().onWaitOne = [&] {
    if (++waits == 1)
      Deliver(a, Link::Tcp, Terminal::Frame(0x00));
    else if (waits < 60)
      a.Tick(), b.Tick();
    else
      b.wire().listener->OnSocketError(10060, "timed out");
  };
  bool opened = false;
  a.wire().onRunOnce = [&] {
    if (opened) return;
    opened = true;
    b.ctl().OpenPortTCP("127.0.0.1", 1001);
  };
  Deliver(a, Link::Tcp, Terminal::Frame(0x02, {3, 4}));
  ASSERT_TRUE(opened);
  EXPECT_EQ(a.rec.Take(), (Strings{"AnsGetFirmwareVersion 3 4", "AnsTestNodeLink"}));
}

TEST(EventOrder, WhatWaitsDuringTheSendIsKeptUpToItsLimitAndTheRestIsADropTheTraceSees) {
  for (Link link : {Link::Tcp, Link::Udp}) {
    SCOPED_TRACE(link == Link::Tcp ? "tcp" : "udp");
    Terminal t;
    Open(t, link);
    std::size_t overflow = 0;
    t.ctl().SetFrameObserver([&](const FrameTrace& f) {
      if (f.kind == FrameTrace::Kind::kDropped && f.reason == FrameTrace::Reason::kOverflow)
        overflow += f.bytes.size();
    });
    ASSERT_EQ(t.ctl().TestNodeLink(), 0);
    ASSERT_EQ(t.ctl().GetFirmwareVersion(), 0);
    // 3 MiB of key reports arrive during the send of the firmware request.
    const std::string key = Terminal::Frame(0x80, {'5'});
    std::size_t sent = 0;
    AtSendOf(t, link, Where::InsideTheSend, 0x02, [&] {
      if (link == Link::Tcp) {
        std::string many;
        while (many.size() + key.size() <= 64 * 1024) many += key;
        for (int i = 0; i < 48; ++i) {
          Deliver(t, link, many);
          sent += many.size();
        }
      } else {
        for (int i = 0; i < 3 * 1024 * 1024 / 8; ++i) {
          Deliver(t, link, key);
          sent += link::FrameToDatagram(key).size();
        }
      }
    });
    Deliver(t, link, Terminal::Frame(0x00));
    const std::size_t keys = static_cast<std::size_t>(
        std::count(t.rec.events.begin(), t.rec.events.end(), std::string("OnKey '5'")));
    EXPECT_EQ(t.rec.events.front(), "AnsTestNodeLink");
    EXPECT_GT(overflow, 0u);
    EXPECT_LE(sent - overflow, link::kMaxWaitingInput);
    const std::size_t each = link == Link::Tcp ? key.size() : link::FrameToDatagram(key).size();
    EXPECT_EQ(keys, (sent - overflow) / each);
    EXPECT_TRUE(t.core().rx.input.empty());
  }
}

TEST(EventOrder, DatagramsThatArriveWhileEarlierOnesWaitKeepTheirOrder) {
  // Each answer's next command brings one datagram inside its send and one in the turn after
  // it; the answer that waited is taken first, and its own next command brings two more: all
  // are heard in the order they came.
  for (Link link : {Link::Udp, Link::Tcp}) {
    SCOPED_TRACE(link == Link::Udp ? "udp" : "tcp");
    Terminal t;
    Open(t, link);
    ASSERT_EQ(t.ctl().TestNodeLink(), 0);
    ASSERT_EQ(t.ctl().GetFirmwareVersion(), 0);
    ASSERT_EQ(t.ctl().GetCFG(), 0);
    std::vector<std::string> inSend = {Terminal::Frame(0x02, {3, 4}), Terminal::Frame(0x80, {'3'})};
    std::vector<std::string> inTurn = {Terminal::Frame(0x80, {'2'}), Terminal::Frame(0x80, {'4'})};
    int sends = 0, turns = 0;
    bool sent = false;
    t.wire().onSend = [&](std::string_view) {
      sent = true;
      if (sends < 2) Deliver(t, link, inSend[static_cast<std::size_t>(sends++)]);
    };
    t.wire().onRunOnce = [&] {
      if (!sent || turns >= 2) return;
      sent = false;
      Deliver(t, link, inTurn[static_cast<std::size_t>(turns++)]);
    };
    Deliver(t, link, Terminal::Frame(0x00));
    EXPECT_EQ(t.rec.Take(), (Strings{"AnsTestNodeLink", "AnsGetFirmwareVersion 3 4", "OnKey '2'",
                                     "OnKey '3'", "OnKey '4'"}));
  }
}

}  // namespace
}  // namespace trax
