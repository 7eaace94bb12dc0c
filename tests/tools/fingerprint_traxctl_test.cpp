// The fingerprint-module bridge through traxctl --json against a scripted terminal on TCP:
// module and UART packets on the wire, their acknowledgements and answers as events, and the
// two-part FIM35 transfer.
#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string Hex2(unsigned v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
}

unsigned SumOfCodes(std::string_view s) {
  unsigned sum = 0;
  for (char c : s) sum += static_cast<unsigned char>(c);
  return sum & 0xFF;
}

// A frame with an extended block: the main frame without its ETX, ETB, the count and the
// bytes in hex, the checksum of those digits, ETX.
std::string ExtFrame(std::uint8_t opc, const Bytes& args, const Bytes& ext) {
  std::string main = TextFrame(opc, args);
  main.pop_back();
  std::string block = Hex2(static_cast<unsigned>(ext.size() >> 8)) + Hex2(ext.size() & 0xFF);
  for (auto b : ext) block += Hex2(b);
  block += Hex2(SumOfCodes(block));
  return main + '\x17' + block + kETX;
}

// Module packets written out by hand.
std::string Fim(std::uint32_t command, std::uint32_t p1, std::uint32_t p2, std::string payload) {
  std::string p(1, '\x7E');
  auto put = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  for (std::uint32_t v : {command, p1, p2, static_cast<std::uint32_t>(payload.size()), 0u}) put(v);
  std::uint32_t sum = 0;
  for (std::size_t i = 1; i <= 20; ++i) sum += static_cast<unsigned char>(p[i]);
  put(sum);
  if (payload.empty()) return p;
  p += payload;
  sum = 0;
  for (char c : payload) sum += static_cast<unsigned char>(c);
  put(sum);
  return p;
}

std::string HexBytes(std::string_view hex) {
  std::string s;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    s.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return s;
}

std::string Digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back("0123456789ABCDEF"[(i * 7 + 3) % 16]);
  return s;
}

class FpRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = Listen(port_);
    auto r = t.Call("OpenPortTCP", Json::array({"127.0.0.1", port_}));
    ASSERT_EQ(r.answer["result"], 0);
    conn_ = Accept(listener_.get());
    frames_.Attach(conn_.get());
    ASSERT_TRUE(conn_);
    ASSERT_EQ(t.Call("SetUpORVANT2", Json::array({0})).answer["result"], 0);
    ASSERT_EQ(NextFrame(), TextFrame(0x01));
    Answer(TextFrame(0x01));
    ASSERT_TRUE(t.WaitEvent("AnsHotReset"));
  }

  // The next frame the control sent, or "" at the time-out.
  std::string NextFrame(std::chrono::milliseconds timeout = 2s) { return frames_.Next(timeout); }
  void Answer(const std::string& frame) { WriteAll(conn_.get(), frame); }

  void Set(const char* key, int value) {
    ASSERT_EQ(t.Call("SetConfigOCX", Json::array({key, value})).answer["result"], 0);
  }
  // Starts OutputFP("FIM35", data) without waiting for its answer.
  void StartFim35(const std::string& data) {
    t.SendJson({{"call", "OutputFP"}, {"args", Json::array({"FIM35", data})}, {"id", "fim35"}});
  }
  static std::string Part1(const std::string& d) {
    return TextFrame(0x50, Of(Fim(0x35, 1, 1, HexBytes(d.substr(0, 1602)))));
  }
  static std::string Part2(const std::string& d) {
    return TextFrame(0x50, Of(Fim(0x35, 1, 0x101, HexBytes(d.substr(1602)))));
  }

  Traxctl t;
  std::uint16_t port_ = 0;
  Fd listener_, conn_;
  FrameReader frames_;
};

TEST_F(FpRoad, ModuleAndUartPacketsAndTheirAnswers) {
  // The short packet of "05" with the module's frame code.
  auto r = t.Call("OutputFP", Json::array({"05", ""}));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(NextFrame(), TextFrame(0x50, Of(HexBytes("000500000000000000000005"))));
  Answer(TextFrame(0x50));
  auto e = t.WaitEvent("AnsOutputFP");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["dispid"], 31);
  EXPECT_EQ((*e)["args"], Json::array());
  // The module's answer: 05h, P1 1234h, P2 ABCDh.
  std::string answer = HexBytes("00053412CDAB000000000000");
  answer[11] = static_cast<char>(0x05 + 0x34 + 0x12 + 0xCD + 0xAB);
  Answer(TextFrame(0x82, Of(answer)));
  e = t.WaitEvent("AnsInputFP");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["dispid"], 32);
  EXPECT_EQ((*e)["args"], Json::array({"05", "00;1234ABCD"}));

  // A UART packet in the extended block, after the UART number.
  r = t.Call("OutputUART", Json::array({3, "FIM01", ""}));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(NextFrame(), ExtFrame(0x51, {3}, Of(Fim(1, 0, 0, ""))));
  Answer(TextFrame(0x51));
  e = t.WaitEvent("AnsOutputUART");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["dispid"], 33);
  Answer(ExtFrame(0x83, {3}, Of(Fim(0x30, 7, 0, "\x0A\x0B"))));
  e = t.WaitEvent("AnsInputUART");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["dispid"], 34);
  EXPECT_EQ((*e)["args"], Json::array({3, "FIM30", "00000000;000000070A0B"}));

  // Byte strings both ways: ">>" sends Data's bytes unchanged, a packet that neither
  // translation takes comes back raw.
  r = t.Call("OutputFP", Json::array({">>", "\u00e9\u0001"}));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(NextFrame(), TextFrame(0x50, {0xE9, 0x01}));
  Answer(TextFrame(0x50));
  ASSERT_TRUE(t.WaitEvent("AnsOutputFP"));
  Answer(TextFrame(0x82, {0x01, 0xC9, 0x00}));
  e = t.WaitEvent("AnsInputFP");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["args"], Json::array({">>", std::string("\x01\u00c9\0", 4)}));

  // Refused: nothing on the wire.
  EXPECT_EQ(t.Call("OutputFP", Json::array({"fim01", ""})).answer["result"], 20);
  EXPECT_EQ(t.Call("OutputUART", Json::array({1, ">>", std::string(880, 'x')})).answer["result"],
            11);
  EXPECT_EQ(NextFrame(300ms), "");
}

TEST_F(FpRoad, TwoPartTransferWaitsForTheModulesAnswer) {
  const std::string data = Digits(1700);
  StartFim35(data);
  EXPECT_EQ(NextFrame(), Part1(data));
  Answer(TextFrame(0x50));
  ASSERT_TRUE(t.WaitEvent("AnsOutputFP"));
  // The acknowledgement alone does not send part 2.
  EXPECT_EQ(NextFrame(400ms), "");
  Answer(TextFrame(0x82, Of(Fim(0x35, 0, 0, ""))));
  EXPECT_EQ(NextFrame(), Part2(data));
  auto r = t.AnswerTo("fim35");
  EXPECT_EQ(r.answer["result"], 0);
  ASSERT_EQ(r.before.size(), 1u);
  EXPECT_EQ(r.before[0]["event"], "AnsInputFP");
  EXPECT_EQ(r.before[0]["args"], Json::array({"FIM35", "00000000;00000000"}));
  Answer(TextFrame(0x50));
  EXPECT_TRUE(t.WaitEvent("AnsOutputFP"));
}

TEST_F(FpRoad, TwoPartTransferGivesUpWhenPart1TimesOut) {
  Set("PAR_RETRY_TOUT", 3);
  Set("PAR_RETRY_NUM", 2);
  const std::string data = Digits(1800);
  auto start = Clock::now();
  StartFim35(data);
  EXPECT_EQ(NextFrame(), Part1(data));
  EXPECT_EQ(NextFrame(), Part1(data));
  auto r = t.AnswerTo("fim35", 3s);
  EXPECT_EQ(r.answer["result"], 255);
  EXPECT_LT(MsSince(start), 2000);
  ASSERT_EQ(r.before.size(), 1u);
  EXPECT_EQ(r.before[0]["event"], "NodeTimeOut");
  EXPECT_EQ(NextFrame(300ms), "");
}

TEST_F(FpRoad, TwoPartTransferGivesUpWithoutTheModulesAnswer) {
  Set("PAR_RETRY_TOUT", 3);
  Set("PAR_RETRY_NUM", 2);
  const std::string data = Digits(1800);
  StartFim35(data);
  EXPECT_EQ(NextFrame(), Part1(data));
  auto acked = Clock::now();
  long long cpu = t.CpuTicks();
  Answer(TextFrame(0x50));
  auto r = t.AnswerTo("fim35", 3s);
  EXPECT_EQ(r.answer["result"], 255);
  EXPECT_LT(t.CpuTicks() - cpu, 30);  // the wait blocks, it does not spin
  // RetryTimeout x RetryNum = 6 ticks after the acknowledgement.
  EXPECT_GE(MsSince(acked), 450);
  EXPECT_LT(MsSince(acked), 2000);
  EXPECT_EQ(NextFrame(300ms), "");
}

TEST_F(FpRoad, TwoPartTransferGivesUpWhenTheLinkIsClosed) {
  const std::string data = Digits(1800);
  StartFim35(data);
  EXPECT_EQ(NextFrame(), Part1(data));
  // An interrupt closes the link, which ends the wait; traxctl ends after the answer.
  ::kill(t.pid(), SIGINT);
  auto r = t.AnswerTo("fim35", 3s);
  EXPECT_EQ(r.answer["result"], 255);
  EXPECT_TRUE(SeesEnd(conn_.get()));
  EXPECT_TRUE(t.ExitCode(3s));
}

}  // namespace
}  // namespace traxctl_test
