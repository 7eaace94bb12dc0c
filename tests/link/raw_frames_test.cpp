/*
 * Checks the two commands that put caller-chosen bytes on the line, SendGCR and SendTrama, and the
 * parsers that turn their answers into events. The command tests drive a Terminal: they open a
 * link, select a model, call a command through ctl() and compare what Sent() returns, the state of
 * the core's queue or the events the recorder took. Whatever selecting a model sent has to be
 * drained with Sent() first, or an exact comparison would include it. The last test reads the
 * chain table itself, to pin parser order and model membership.
 */
#include <gtest/gtest.h>

#include "control/core.h"
#include "link/dispatch.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;
using Strings = std::vector<std::string>;

// Appending byte by byte keeps 00h bytes, at which a string built from a plain literal would end.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The text form used on the serial and TCP links: each argument travels as two hex digit
// characters, so 41h is sent as 34h 31h.
const std::string kExample3Text =
    B({0x02, 0x42, 0x44, 0x30, 0x30, 0x30, 0x32, 0x34, 0x31, 0x34, 0x32, 0x31,
       0x33, 0x17, 0x30, 0x30, 0x30, 0x31, 0x34, 0x33, 0x32, 0x38, 0x03});
// The same frame for UDP, with each argument as one raw byte. The checksum is still the 13h that
// the text form spells 31h 33h; adding up the raw bytes BDh 00h 02h 41h 42h would give 42h
// instead.
const std::string kExample3Datagram =
    B({0xBD, 0x00, 0x02, 0x41, 0x42, 0x13, 0x17, 0x26, 0x62, 0x00, 0x01, 0x43});

TEST(SendGCR, PutsTheExactFrameOnEachLink) {
  for (int link = 1; link <= 3; ++link) {
    Terminal t;
    if (link == 1) t.OpenSerial();
    if (link == 2) t.OpenTcp();
    if (link == 3) t.OpenUdp();
    t.SelectModel(5);
    t.Sent();
    String gcr = "AB", etb = "C";
    EXPECT_EQ(t.ctl().SendGCR(gcr, etb), 0);
    EXPECT_EQ(t.Sent(), Strings{link == 3 ? kExample3Datagram : kExample3Text}) << link;
    // Sending does not retire the command: it stays at the head of the queue, marked for retry,
    // until its answer arrives.
    EXPECT_EQ(t.core().queue.Slot(t.core().queue.QueueHead).group, link::group::kSendGCR);
    EXPECT_TRUE(t.core().queue.Slot(t.core().queue.QueueHead).retry);
    EXPECT_EQ(gcr, "AB");
    EXPECT_EQ(etb, "C");
  }
}

// The same call gets a different refusal at each stage, which fixes the order of the guards: link
// first, then model, then whether that model serves the command.
TEST(SendGCR, GuardTextsAndLimits) {
  Terminal t;
  String gcr = "AB";
  EXPECT_EQ(t.ctl().SendGCR(gcr), rc::kNoLink);
  t.OpenTcp();
  EXPECT_EQ(t.ctl().SendGCR(gcr), rc::kNoModel);
  for (Byte m = 1; m <= 4; ++m) {
    t.core().Model = m;
    EXPECT_EQ(t.ctl().SendGCR(gcr), rc::kNotServed) << int{m};
  }
  t.SelectModel(6);
  t.Sent();
  EXPECT_EQ(t.ctl().SendGCR(gcr), 0);
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0xBD, {0x41, 0x42})});

  // Texts pass through the code page: "é" is E9h in CP1252; "Ω" is not in it.
  t.SelectModel(7);
  t.Sent();
  // The omega is valid UTF-8 without a CP1252 character, the broken text is a lead byte without
  // its continuation byte; both must fail with the same code.
  String accented = "\xC3\xA9", omega = "\xCE\xA9", broken = "\xC3";
  EXPECT_EQ(t.ctl().SendGCR(accented), 0);
  EXPECT_EQ(t.Sent(), Strings{Terminal::Frame(0xBD, {0xE9})});
  t.SelectModel(7);
  t.Sent();
  std::size_t before = t.core().queue.QueueLength;
  EXPECT_EQ(t.ctl().SendGCR(omega), rc::kRunTimeError);
  EXPECT_EQ(t.ctl().SendGCR(broken), rc::kRunTimeError);
  // More than 880 bytes in all cannot make a frame: refused, nothing queued.
  String long1(500, 'x'), long2(381, 'y'), fits(380, 'y');
  // The limit is on the sum of both texts: 500 + 381 = 881 is refused, 500 + 380 = 880 passes
  // below.
  EXPECT_EQ(t.ctl().SendGCR(long1, long2), rc::kOutOfRange);
  EXPECT_EQ(t.core().queue.QueueLength, before);
  EXPECT_TRUE(t.Sent().empty());
  t.core().ResetQueue();
  EXPECT_EQ(t.ctl().SendGCR(long1, fits), 0);
  // STX, code (2), count (4), checksum (2), ETB, second count (4), second checksum (2) and ETX
  // make the 17; each byte of text adds two digits, 1777 characters in all.
  EXPECT_EQ(t.Sent()[0].size(), 17u + 2 * 880);
}

// The loop sends no command, so these answers are unsolicited. Code BDh (189) goes to SendGCR's
// parser from Model 5 on; on lower models the raw parser reports it with its two counts and all
// three bytes.
TEST(SendGCR, AnswerBecomesTwoTexts) {
  for (Byte m = 1; m <= 10; ++m) {
    Terminal t;
    t.Ready(m);
    t.Receive(Terminal::Frame(0xBD, {0x41, 0x42}, {0x43}));
    if (m >= 5)
      EXPECT_EQ(t.rec.Take(), Strings{"AnsSendGCR 'AB' 'C'"}) << int{m};
    else
      EXPECT_EQ(t.rec.Take(), Strings{"AnsSendTrama 189 2 [830:65,66,67] 1"}) << int{m};
  }
  Terminal t;
  t.Ready(6);
  String gcr = "Q";
  ASSERT_EQ(t.ctl().SendGCR(gcr), 0);
  t.Receive(Terminal::Frame(0xBD, {0xE9, 0x81}));  // bytes become UTF-8, none lost
  EXPECT_EQ(t.rec.Take(), Strings{"AnsSendGCR '\xC3\xA9\xC2\x81' ''"});
  EXPECT_EQ(t.core().queue.QueueLength, 0);  // the command is retired on Model 6 too
}

TEST(SendTrama, QueuesOnceWithoutRetry) {
  Terminal t;
  Byte opc = 0x7E;
  Integer na = 1, ext = 0;
  ByteArray arg{0x05};
  EXPECT_EQ(t.ctl().SendTrama(opc, na, arg, ext), rc::kNoLink);
  t.OpenTcp();
  EXPECT_EQ(t.ctl().SendTrama(opc, na, arg, ext), rc::kNoModel);
  for (Byte m = 1; m <= 10; ++m) {
    t.SelectModel(m);
    t.Sent();
    EXPECT_EQ(t.ctl().SendTrama(opc, na, arg, ext), rc::kAccepted) << int{m};
    EXPECT_EQ(t.Sent().back(), Terminal::Frame(0x7E, {0x05}));
  }
  // The parameters are left as they were.
  EXPECT_EQ(opc, 0x7E);
  EXPECT_EQ(na, 1);
  EXPECT_EQ(arg, ByteArray{0x05});
}

// Explicit bytes and counts must give the very frames SendGCR makes from "AB" and "C". One array
// holds both parts: na = 2 takes 41h 42h, and ext = 1 takes the 43h that follows.
TEST(SendTrama, ExampleFramesAndExtendedBlockOnEachLink) {
  for (int link = 1; link <= 3; ++link) {
    Terminal t;
    if (link == 1) t.OpenSerial();
    if (link == 2) t.OpenTcp();
    if (link == 3) t.OpenUdp();
    t.SelectModel(1);
    t.Sent();
    Byte opc = 0xBD;
    Integer na = 2, ext = 1;
    ByteArray arg{0x41, 0x42, 0x43};
    ASSERT_EQ(t.ctl().SendTrama(opc, na, arg, ext), 0);
    EXPECT_EQ(t.Sent(), Strings{link == 3 ? kExample3Datagram : kExample3Text}) << link;
  }
}

// Counts that cannot make a whole frame are refused with 11 and nothing is queued.
TEST(SendTrama, CountsThatCannotMakeAFrame) {
  Terminal t;
  t.Ready(3);
  struct Case {
    Integer na, ext;
    // In turn: a negative count in either place, 881 in one count, 800 + 81 = 881 over both, then
    // counts that ask for more elements than the array has (3 of 2, and 2 + 2 of 3).
    std::size_t size;
  } cases[] = {{-1, 0, 10}, {0, -1, 10}, {881, 0, 900}, {800, 81, 900}, {3, 0, 2}, {2, 2, 3}};
  for (const Case& k : cases) {
    Byte opc = 0x10;
    Integer na = k.na, ext = k.ext;
    ByteArray arg(k.size, 0x01);
    EXPECT_EQ(t.ctl().SendTrama(opc, na, arg, ext), rc::kOutOfRange) << k.na << " " << k.ext;
  }
  EXPECT_EQ(t.core().queue.QueueLength, 0);
  EXPECT_TRUE(t.Sent().empty());
  Byte opc = 0x10;
  Integer na = 800, ext = 80;
  ByteArray arg(880, 0x01);
  EXPECT_EQ(t.ctl().SendTrama(opc, na, arg, ext), 0);
}

TEST(SendTrama, AnswerOfAnUnknownCodeRetiresItAndCarriesAll830Elements) {
  Terminal t;
  t.Ready(1);
  Byte opc = 0x7E;
  Integer na = 0;
  ByteArray arg;
  ASSERT_EQ(t.ctl().SendTrama(opc, na, arg), 0);
  ByteArray seen;
  // p[2] is the argument array. Its size must be 830 even though the frame carries 3 bytes.
  t.rec.onEvent = [&](const EventInfo&, std::vector<Value>& p) {
    seen = std::get<ByteArray>(p[2]);
  };
  t.Receive(Terminal::Frame(0x7E, {1, 2, 3}));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsSendTrama 126 3 [830:1,2,3] 0"});
  EXPECT_EQ(seen.size(), 830u);
  EXPECT_EQ(t.core().queue.QueueLength, 0);
  // Unsolicited: raised all the same.
  t.Receive(Terminal::Frame(0x55));
  EXPECT_EQ(t.rec.Take(), Strings{"AnsSendTrama 85 0 [830:] 0"});
}

// A SendTrama whose answer belongs to a family parser stays at the head and times out.
TEST(SendTrama, AnswerTakenByAFamilyParserLeavesItPending) {
  Terminal t;
  t.Ready(1);
  Byte opc = 0x00;
  Integer na = 0;
  ByteArray arg;
  ASSERT_EQ(t.ctl().SendTrama(opc, na, arg), 0);
  t.Receive(Terminal::Frame(0x00));
  EXPECT_TRUE(t.rec.Take().empty());
  EXPECT_EQ(t.core().queue.QueueLength, 1);
  t.Tick(7);
  EXPECT_EQ(t.rec.Take(), Strings{"NodeTimeOut"});
}

// The chains: every model holds the node parsers first and the raw parser last, in the fixed
// order, with SendGCR's parser on the models that accept SendGCR.
TEST(Chains, FixedOrderAndMembership) {
  auto rows = link::ChainTable();
  // An assertion, because front() and back() on an empty table would be undefined.
  ASSERT_GE(rows.size(), 5u);
  EXPECT_STREQ(rows.front().name, "ParseTestNodeLink");
  EXPECT_STREQ(rows.back().name, "ParseSendTrama");
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].position, rows[i].position);
  for (const auto& r : rows) {
    for (int m = 1; m <= 10; ++m) {
      // Bit m of the mask stands for Model m, so Model 5 is 20h.
      bool in = r.models & (1u << m);
      if (std::string(r.name) == "ParseSendGCR") {
        EXPECT_EQ(in, m >= 5) << m;
      } else if (r.position <= 4 || r.position == 7 || r.position == 8 || r.position == 13 ||
                 r.position == 21) {
        EXPECT_TRUE(in) << r.name << " " << m;
      }
    }
  }
}

}  // namespace
}  // namespace trax
