// traxctl with "await": the answer line of a call waits for the call's ending and carries it;
// events still print as before, and lines without "await" are unchanged.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

TEST(TraxctlAwait, TheAnswerLineCarriesTheEnding) {
  if (TraxctlOverCom()) GTEST_SKIP() << "the component's interface is events only";
  Traxctl t;
  TcpTerminal term;
  ASSERT_NO_FATAL_FAILURE(ConnectWithModel1(t, term));
  // Answered: the event first, then the answer with its completion.
  t.Send(R"({"call": "GetFirmwareVersion", "id": 1, "await": true})");
  ASSERT_FALSE(term.frames.Next().empty());
  WriteAll(term.peer.get(), TextFrame(0x02, {4, 7}));
  auto e = t.ReadJson();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "AnsGetFirmwareVersion");
  auto a = t.ReadJson();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], 1);
  EXPECT_EQ((*a)["result"], 0);
  EXPECT_EQ((*a)["completion"], Json::parse(R"({"event": "AnsGetFirmwareVersion", "dispid": 4,
    "args": [4, 7], "events": [{"event": "AnsGetFirmwareVersion", "dispid": 4, "args": [4, 7]}]})"));
  // Timed out: after its NodeTimeOut (one attempt of one tick).
  EXPECT_EQ(t.Call("SetConfigOCX", Json::array({"PAR_RETRY_TOUT", 1})).answer["result"], 0);
  EXPECT_EQ(t.Call("SetConfigOCX", Json::array({"PAR_RETRY_NUM", 1})).answer["result"], 0);
  t.Send(R"({"call": "TestNodeLink", "id": 2, "await": true})");
  auto r = t.AnswerTo(2);
  EXPECT_EQ(r.answer["completion"], Json::parse(R"({"timeout": true, "call": "TestNodeLink"})"));
  ASSERT_FALSE(r.before.empty());
  EXPECT_EQ(r.before.back()["event"], "NodeTimeOut");
  // Refused at once, with its detail.
  t.Send(R"({"call": "UserNum", "id": 3, "await": true})");
  r = t.AnswerTo(3);
  EXPECT_EQ(r.answer["result"], 3);
  EXPECT_EQ(r.answer["completion"], Json::parse(R"({"refused": 3})"));
  // A method that queues nothing.
  t.Send(R"({"call": "GetVersion", "id": 4, "await": true})");
  EXPECT_EQ(t.AnswerTo(4).answer["completion"], Json::parse(R"({"done": true})"));
  // "await" must be a Boolean; false is the plain call.
  t.Send(R"({"call": "GetVersion", "id": 5, "await": 1})");
  EXPECT_TRUE(t.AnswerTo(5).answer.contains("error"));
  t.Send(R"({"call": "GetVersion", "id": 6, "await": false})");
  EXPECT_FALSE(t.AnswerTo(6).answer.contains("completion"));
}

TEST(TraxctlAwait, EachLogReadCarriesItsOwnHeadAndRecord) {
  if (TraxctlOverCom()) GTEST_SKIP() << "the component's interface is events only";
  auto record = [](std::uint8_t id) {
    std::vector<std::uint8_t> a(36, 0);
    a[1] = 0x01, a[3] = 0x1C, a[7] = id, a[8] = 0x02, a[9] = 1;
    return TextFrame(0x8E, a);
  };
  // The record in the same segment as its head, and 50 ms after it.
  for (const auto gap : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    SCOPED_TRACE(gap.count());
    Traxctl t;
    TcpTerminal term;
    ASSERT_NO_FATAL_FAILURE(ConnectWithModel(t, term, "SetUpOrvantPlus", Json::array({100})));
    // Two reads awaited at once; the terminal answers each with its head, then its record.
    t.Send(R"({"call": "GetTALog", "args": [0, 0], "id": 1, "await": true})");
    t.Send(R"({"call": "GetTALog", "args": [0, 1], "id": 2, "await": true})");
    for (std::uint8_t n = 0; n < 2; ++n) {
      ASSERT_FALSE(term.frames.Next().empty());
      const std::uint8_t id = static_cast<std::uint8_t>(0x30 + n);
      const std::string head = TextFrame(0xA1, {0, 'G', 0, n, 5, 0, 0, 0, id, 0});
      if (gap.count() == 0) {
        WriteAll(term.peer.get(), head + record(id));
      } else {
        WriteAll(term.peer.get(), head);
        std::this_thread::sleep_for(gap);
        WriteAll(term.peer.get(), record(id));
      }
      auto r = t.AnswerTo(n + 1);
      const Json& c = r.answer["completion"];
      EXPECT_EQ(c["event"], "AnsGetTALog1");
      ASSERT_EQ(c["events"].size(), 2u);
      EXPECT_EQ(c["events"][0]["event"], "AnsGetTALog1");
      EXPECT_EQ(c["events"][0]["args"][2], n);
      EXPECT_EQ(c["events"][1]["event"], "AnsGetTALog2");
      EXPECT_EQ(c["events"][1]["args"][3], id);
    }
  }
}

TEST(TraxctlAwait, AnAwaitedOpenAnswersWithItsOutcome) {
  if (TraxctlOverCom()) GTEST_SKIP() << "the component's interface is events only";
  Traxctl t;
  // A port where nothing listens: the TCPError first, then the answer with 4.
  std::uint16_t closed = 0;
  { Fd probe = Listen(closed); }
  t.Send(R"({"call": "OpenPortTCP", "args": ["127.0.0.1", )" + std::to_string(closed) +
         R"(], "id": 1, "await": true})");
  auto r = t.AnswerTo(1);
  EXPECT_EQ(r.answer["result"], 4);
  EXPECT_EQ(r.answer["completion"], Json::parse(R"({"refused": 4})"));
  EXPECT_TRUE(r.answer.contains("detail"));
  ASSERT_FALSE(r.before.empty());
  EXPECT_EQ(r.before.back()["event"], "TCPError");
  // A listening terminal: 0, and the link is open.
  TcpTerminal term;
  term.listener = Listen(term.port);
  t.Send(R"({"call": "OpenPortTCP", "args": ["127.0.0.1", )" + std::to_string(term.port) +
         R"(], "id": 2, "await": true})");
  r = t.AnswerTo(2);
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["completion"], Json::parse(R"({"done": true})"));
  EXPECT_FALSE(r.answer.contains("detail"));
  EXPECT_EQ(t.Call("SetUpORVANT").answer["result"], 0);
}

TEST(TraxctlAwait, TheShellPrintsTheEndingAfterTheAnswer) {
  if (TraxctlOverCom()) GTEST_SKIP() << "the component's interface is events only";
  Traxctl t(kShellMode);
  TcpTerminal term;
  term.listener = Listen(term.port);
  t.Send("OpenPortTCP 127.0.0.1 " + std::to_string(term.port));
  EXPECT_EQ(t.ReadLine(), "OpenPortTCP -> 0 (accepted)");
  term.peer = Accept(term.listener.get());
  term.frames.Attach(term.peer.get());
  t.Send("SetUpORVANT");
  EXPECT_EQ(t.ReadLine(), "SetUpORVANT -> 0 (accepted)");
  WriteAll(term.peer.get(), term.frames.Next());
  EXPECT_EQ(t.ReadLine(), "event AnsHotReset");
  t.Send("await GetCFG");
  EXPECT_EQ(t.ReadLine(), "GetCFG -> 0 (accepted)");
  ASSERT_FALSE(term.frames.Next().empty());
  WriteAll(term.peer.get(), TextFrame(0x03, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.ReadLine(), "event AnsGetCFG Cfg0=1 Cfg1=2 Cfg2=3 Cfg3=4 Cfg4=5 Cfg5=6");
  EXPECT_EQ(t.ReadLine(),
            "await GetCFG: event AnsGetCFG Cfg0=1 Cfg1=2 Cfg2=3 Cfg3=4 Cfg4=5 Cfg5=6");
}

}  // namespace
}  // namespace traxctl_test
