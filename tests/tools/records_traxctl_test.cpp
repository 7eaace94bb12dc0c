// Users, terminal modes, attendance log and crash information through traxctl --json, against a
// terminal played on 127.0.0.1: each call's exact frame on the wire and each answer's event.
#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RecordsRoad : public ::testing::Test {
 protected:
  void SetUp() override { listener_ = Listen(port_); }

  // Opens the link and chooses the model with the given SetUp call; the hot reset answered.
  void Start(const std::string& setUp, Json args) {
    ASSERT_EQ(t.Call("OpenPortTCP", Json::array({"127.0.0.1", port_})).answer["result"], 0);
    conn_ = Accept(listener_.get());
    frames_.Attach(conn_.get());
    ASSERT_TRUE(conn_);
    ASSERT_EQ(t.Call(setUp, std::move(args)).answer["result"], 0);
    ASSERT_EQ(NextFrame(), TextFrame(0x01));
    Answer(TextFrame(0x01));
    ASSERT_TRUE(t.WaitEvent("AnsHotReset"));
  }

  // The next frame that the control sent, or "" at the time-out.
  std::string NextFrame(std::chrono::milliseconds timeout = 2s) { return frames_.Next(timeout); }
  void Answer(const std::string& frame) { WriteAll(conn_.get(), frame); }

  // Calls a method, expects result 0 and the frame on the wire.
  void Command(const std::string& method, Json args, const std::string& frame) {
    EXPECT_EQ(t.Call(method, std::move(args)).answer["result"], 0) << method;
    EXPECT_EQ(NextFrame(), frame) << method;
  }
  // Waits for the event and checks its arguments.
  void Expect(const std::string& event, const Json& args) {
    auto e = t.WaitEvent(event);
    ASSERT_TRUE(e) << event;
    EXPECT_EQ((*e)["args"], args) << event;
  }

  Traxctl t;

 private:
  std::uint16_t port_ = 0;
  Fd listener_, conn_;
  FrameReader frames_;
};

Bytes Chars(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST_F(RecordsRoad, UserEnrolledCheckedCountedReadAndDeleted) {
  Start("SetUpOrvantPlus", Json::array({100}));
  const std::string id = "00000123AF";

  // A lower-case id is refused before anything is queued, on any model.
  EXPECT_EQ(t.Call("UserAdd", Json::array({"00000123af"})).answer["result"], 11);

  Command("UserAdd", Json::array({id}), TextFrame(0x73, Chars(id)));
  Answer(TextFrame(0x73, {0x00}));
  Expect("AnsUserAdd", Json::array({0}));

  Command("UserChk", Json::array({id}), TextFrame(0x72, Chars(id)));
  Answer(TextFrame(0x72, {0x00}));
  Expect("AnsUserChk", Json::array({0}));

  Command("UserNum", Json::array(), TextFrame(0x70));
  Answer(TextFrame(0x70, {0x00, 0x01}));
  Expect("AnsUserNum", Json::array({0, 1}));

  Command("UserGet", Json::array({0}), TextFrame(0x71, {0x00}));
  Bytes entry = {0x00, 0x01};
  for (char c : id) entry.push_back(static_cast<std::uint8_t>(c));
  Answer(TextFrame(0x71, entry));
  Expect("AnsUserGet", Json::array({0, 1, id}));

  Command("UserDel", Json::array({id}), TextFrame(0x74, Chars(id)));
  Answer(TextFrame(0x74, {0x00}));
  Expect("AnsUserDel", Json::array({0}));

  Command("UserDelAll", Json::array(), TextFrame(0x75));
  Answer(TextFrame(0x75, {0x03}));
  Expect("AnsUserDelAll", Json::array({3}));
}

TEST_F(RecordsRoad, LockOfflineAndAccessValidation) {
  Start("SetUpPELN2", Json::array({1}));  // Model 6, variant 1

  Command("LockTerminal", Json::array({true}), TextFrame(0xAD, {'L'}));
  Answer(TextFrame(0xA1, {0x00, 'L'}));
  Expect("AnsLock", Json::array({255}));

  Command("SetOfflineMode", Json::array({false}), TextFrame(0xAD, {'N'}));
  Answer(TextFrame(0xA1, {0x00, 'N'}));
  Expect("AnsOfflineMode", Json::array({255}));

  // The terminal asks; the host gives its verdict with the same operation code. The next
  // frame of the terminal retires the verdict, and the command queued behind it goes out.
  Answer(TextFrame(0xA0, {0x07, 0x00, 0x12, 0x0A}));
  Expect("IdentificationRequest", Json::array({"120A"}));
  Command("AccessValidation", Json::array({1}), TextFrame(0xA0, {0x01}));
  EXPECT_EQ(t.Call("LockTerminal", Json::array({false})).answer["result"], 0);
  EXPECT_EQ(NextFrame(300ms), "");  // waits behind the verdict
  Answer(TextFrame(0xAA, {0x12, 0x0A}));
  Expect("AnsAutonomousIdentify", Json::array({0, "120A"}));
  EXPECT_EQ(NextFrame(), TextFrame(0xAD, {'U'}));
  Answer(TextFrame(0xA1, {0x00, 'U'}));
  Expect("AnsLock", Json::array({0}));
}

TEST_F(RecordsRoad, LogCountedReadInTwoPartsAndDeleted) {
  Start("SetUpPELNV2", Json::array());  // Model 3

  Command("GetTALogCount", Json::array(), TextFrame(0xAD, {'M'}));
  Answer(TextFrame(0xA1, {0x00, 'M', 0x00, 0x00, 0x01, 0xF4}));
  Expect("AnsGetTALogCount", Json::array({0, 1, 244}));

  auto r = t.Call("GetTALog", Json::array({0x01, 0x2C}));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["args"], Json::array({0x01, 0x2C}));
  EXPECT_EQ(NextFrame(), TextFrame(0xAD, {'G', 0x01, 0x2C}));
  Answer(TextFrame(0xA1, {0x00, 'G', 0x01, 0x2C, 0x05, 0x11, 0x22, 0x33, 0x44, 0x00}));
  Expect("AnsGetTALog1", Json::array({0, 1, 44, 5, 0x11, 0x22, 0x33, 0x44}));
  Answer(TextFrame(0x8E, {0x00, 0x01, 0x00, 0x1C, 0x11, 0x22, 0x33, 0x44, 0x02, 0x03, 0x00, 0x01,
                          0x0A, 0x00, 0x01, 0xFF, 0x10, 0x09, 0xB7, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  Expect("AnsGetTALog2",
         Json::array({0x11, 0x22, 0x33, 0x44, 3, 0, 1, "0A0001FF1009B7", "00000000000000001234"}));

  Command("DelAllTALog", Json::array(), TextFrame(0xAD, {'D'}));
  Answer(TextFrame(0xA1, {0x01, 'D'}));
  Expect("AnsDelAllTALog", Json::array({225}));
  Command("DelAllTALog", Json::array(), TextFrame(0xAD, {'D'}));
  Answer(TextFrame(0xA1, {0x00, 'D'}));
  Expect("AnsDelAllTALog", Json::array({0}));
}

TEST_F(RecordsRoad, CrashInfoReadClearedAndReported) {
  Start("SetUpORVANT2", Json::array({0}));  // Model 5
  Bytes record;
  for (std::uint8_t b = 0xF0; b != 0x04; ++b) record.push_back(b);  // F0 .. FF, 00 .. 03
  const std::string text = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF00010203";

  Command("GetCrashInfo", Json::array(), TextFrame(0x0E));
  Answer(TextFrame(0x0E, record));
  Expect("AnsGetCrashInfo", Json::array({text}));

  Command("ClearCrashInfo", Json::array(), TextFrame(0x0F));
  Answer(TextFrame(0x0F));
  auto cleared = t.WaitEvent("AnsClearCrashInfo");
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["dispid"], 54);

  Answer(TextFrame(0x09, record));
  auto report = t.WaitEvent("OnCrashInfo");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["dispid"], 55);
  EXPECT_EQ((*report)["args"], Json::array({text}));
  Answer(TextFrame(0x09));
  Expect("OnCrashInfo", Json::array({""}));
}

}  // namespace
}  // namespace traxctl_test
