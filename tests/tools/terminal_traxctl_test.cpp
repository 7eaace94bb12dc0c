// Configuration blocks, parameters, outputs and inputs through traxctl --json against a
// scripted terminal on 127.0.0.1: every command's frame byte for byte, every answer and
// report raising its event with its values.
#include <string>
#include <vector>

#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The terminal's end of a TCP link.
class Terminal {
 public:
  // port_ goes in as 0 and comes back as the port being listened on, the number that Open passes
  // to traxctl.
  Terminal() { listener_ = Listen(port_); }
  // Must run before NextFrame or Send, which work on the connection made here. The listener
  // already exists, so traxctl can connect and answer before Accept takes the connection from the
  // queue.
  void Open(Traxctl& t) {
    auto r = t.Call("OpenPortTCP", Json::array({"127.0.0.1", port_}));
    ASSERT_EQ(r.answer["result"], 0);
    conn_ = Accept(listener_.get());
    frames_.Attach(conn_.get());
    ASSERT_TRUE(conn_);
  }
  // The next frame the control sent, or "" at the time-out.
  std::string NextFrame(std::chrono::milliseconds timeout = 2s) { return frames_.Next(timeout); }
  void Send(const std::string& frame) { WriteAll(conn_.get(), frame); }

 private:
  std::uint16_t port_ = 0;
  Fd listener_, conn_;
  FrameReader frames_;
};

// Fills b with spaces up to n bytes, the width of a text field: the 7 bytes of kCafeBytes get 33
// spaces to make 40. A longer b would be cut to n.
Bytes Padded(Bytes b, std::size_t n) {
  b.resize(n, 0x20);
  return b;
}
// In a call such as Join({13}, text) the braces make a vector holding the one byte 13, not 13
// zeros.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads up to the named event; no other event may come first.
void ExpectEvent(Traxctl& t, const std::string& name, const Json& args) {
  // WaitEvent hands back in others what it read before the named event. Lines without an "event"
  // key may be among them; one with that key fails the test.
  std::vector<Json> others;
  auto e = t.WaitEvent(name, 3s, &others);
  ASSERT_TRUE(e) << name;
  EXPECT_EQ((*e)["args"], args) << name;
  for (const Json& o : others) EXPECT_FALSE(o.contains("event")) << name << ": " << o.dump();
}

// Chooses a model and answers its hot reset.
void ChooseModel(Traxctl& t, Terminal& term, const char* method, Json args) {
  // The reset frame must be read here, or the caller's next NextFrame would return it in place of
  // its own command's frame. Echoing it and waiting for AnsHotReset finishes the reset before the
  // caller goes on.
  ASSERT_EQ(t.Call(method, std::move(args)).answer["result"], 0) << method;
  ASSERT_EQ(term.NextFrame(), TextFrame(0x01)) << method;
  term.Send(TextFrame(0x01));
  ExpectEvent(t, "AnsHotReset", Json::array());
}

struct Step {
  const char* call;
  // Braces around values build a JSON array, even around a single one: {3} is [3]. Empty braces
  // would give null, so a call or event without arguments is written Json::array().
  Json args;
  std::string request;  // the frame on the wire
  std::string answer;   // what the terminal answers
  // Not always named after the call: CloseRelay ends in AnsActivateRelay, ApplyConfig in
  // AnsFactoryConfig and TxDigitalInput in OnDigitalInput.
  const char* event;
  Json eventArgs;
};

// "Café €5" as the host writes it, and its bytes in Windows-1252.
const char* const kCafe =
    "Caf\xC3\xA9 \xE2\x82\xAC"
    "5";
// Seven characters are ten bytes in UTF-8 but seven here, as é becomes 0xE9 and € becomes 0x80. In
// kCafe the "5" is a literal of its own because a hex escape would otherwise take it as a further
// digit.
const Bytes kCafeBytes{0x43, 0x61, 0x66, 0xE9, 0x20, 0x80, 0x35};

TEST(TerminalTraxctl, EveryCommandOnTheWireAndItsAnswer) {
  Traxctl t;
  Terminal term;
  term.Open(t);
  ChooseModel(t, term, "SetUpOrvantPlus", Json::array({100}));  // Model 10 serves them all

  // For SetConfigNet and GetConfigNet the first argument picks the form of the value on the wire.
  // Number 1 is four address bytes; 7 and 31 hold two decimal digits in each byte, so "1001" is
  // 0x10 0x01 and "080" is 0x00 0x80; 8 is one plain byte; 10 reads as six hex pairs; 12 reads the
  // bytes 3 and 85 as "3.85". Text, number 13, goes out padded to 40 bytes but may come back
  // shorter. A Boolean true travels as 0xFF and false as 0.
  const Step steps[] = {
      {"SetCFG",
       {1, 2, 3, 4, 5, 6},
       TextFrame(0x04, {1, 2, 3, 4, 5, 6}),
       TextFrame(0x04),
       "AnsSetCFG",
       Json::array()},
      {"GetCFG",
       Json::array(),
       TextFrame(0x03),
       TextFrame(0x03, {9, 8, 7, 6, 5, 4}),
       "AnsGetCFG",
       {9, 8, 7, 6, 5, 4}},
      {"SetCFG2",
       {255, 0, 128, 1, 2, 3},
       TextFrame(0x06, {255, 0, 128, 1, 2, 3}),
       TextFrame(0x06),
       "AnsSetCFG2",
       Json::array()},
      {"GetCFG2",
       Json::array(),
       TextFrame(0x05),
       TextFrame(0x05, {6, 5, 4, 3, 2, 1}),
       "AnsGetCFG2",
       {6, 5, 4, 3, 2, 1}},
      {"FactoryCFG", Json::array(), TextFrame(0x08), TextFrame(0x08), "AnsFactoryCFG",
       Json::array()},
      {"SetConfig", {3, 200}, TextFrame(0x0B, {3, 200}), TextFrame(0x0B, {3}), "AnsSetConfig", {3}},
      {"GetConfig", {3}, TextFrame(0x0A, {3}), TextFrame(0x0A, {3, 200}), "AnsGetConfig", {3, 200}},
      {"SetConfigNet",
       {1, "192.168.1.10"},
       TextFrame(0x0D, {1, 0xC0, 0xA8, 0x01, 0x0A}),
       TextFrame(0x0D, {1}),
       "AnsSetConfigNet",
       {1}},
      {"SetConfigNet",
       {7, "1001"},
       TextFrame(0x0D, {7, 0x10, 0x01}),
       TextFrame(0x0D, {7}),
       "AnsSetConfigNet",
       {7}},
      {"SetConfigNet",
       {31, "080"},
       TextFrame(0x0D, {31, 0x00, 0x80}),
       TextFrame(0x0D, {31}),
       "AnsSetConfigNet",
       {31}},
      {"SetConfigNet",
       {8, "255"},
       TextFrame(0x0D, {8, 0xFF}),
       TextFrame(0x0D, {8}),
       "AnsSetConfigNet",
       {8}},
      {"SetConfigNet",
       {13, kCafe},
       TextFrame(0x0D, Join({13}, Padded(kCafeBytes, 40))),
       TextFrame(0x0D, {13}),
       "AnsSetConfigNet",
       {13}},
      {"GetConfigNet",
       {1},
       TextFrame(0x0C, {1}),
       TextFrame(0x0C, {1, 192, 168, 1, 10}),
       "AnsGetConfigNet",
       {1, "192.168.1.10"}},
      {"GetConfigNet",
       {31},
       TextFrame(0x0C, {31}),
       TextFrame(0x0C, {31, 0x10, 0x01}),
       "AnsGetConfigNet",
       {31, "1001"}},
      {"GetConfigNet",
       {10},
       TextFrame(0x0C, {10}),
       TextFrame(0x0C, {10, 0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}),
       "AnsGetConfigNet",
       {10, "00.0A.1B.2C.3D.4E"}},
      {"GetConfigNet",
       {12},
       TextFrame(0x0C, {12}),
       TextFrame(0x0C, {12, 3, 85}),
       "AnsGetConfigNet",
       {12, "3.85"}},
      {"GetConfigNet",
       {13},
       TextFrame(0x0C, {13}),
       TextFrame(0x0C, Join({13}, kCafeBytes)),
       "AnsGetConfigNet",
       {13, kCafe}},
      {"FactoryConfig", Json::array(), TextFrame(0x08), TextFrame(0x08), "AnsFactoryConfig",
       Json::array()},
      {"FactoryConfig",
       {2},
       TextFrame(0x08, {2}),
       TextFrame(0x08),
       "AnsFactoryConfig",
       Json::array()},
      {"ApplyConfig", Json::array(), TextFrame(0x09), TextFrame(0x09), "AnsFactoryConfig",
       Json::array()},
      {"ActivateDigitalOutput",
       {2, 9},
       TextFrame(0x30, {2, 9}),
       TextFrame(0x30),
       "AnsActivateDigitalOutput",
       Json::array()},
      {"SwitchDigitalOutput",
       {200, true},
       TextFrame(0x31, {200, 0xFF}),
       TextFrame(0x31),
       "AnsSwitchDigitalOutput",
       Json::array()},
      {"CloseRelay",
       {3, 50},
       TextFrame(0x40, {3, 50}),
       TextFrame(0x40),
       "AnsActivateRelay",
       Json::array()},
      {"ActivateRelay",
       {254, 1},
       TextFrame(0x40, {254, 1}),
       TextFrame(0x40),
       "AnsActivateRelay",
       Json::array()},
      {"SwitchRelay",
       {0, false},
       TextFrame(0x41, {0, 0}),
       TextFrame(0x41),
       "AnsSwitchRelay",
       Json::array()},
      {"ClearDisplay", Json::array(), TextFrame(0x10), TextFrame(0x10), "AnsClearDisplay",
       Json::array()},
      {"WriteDisplay",
       {kCafe},
       TextFrame(0x11, Padded(kCafeBytes, 40)),
       TextFrame(0x11),
       "AnsWriteDisplay",
       Json::array()},
      {"WriteDisplay2",
       {"Hi", 5, 2},
       TextFrame(0x14, Padded({5, 2, 0x48, 0x69}, 42)),
       TextFrame(0x14),
       "AnsWriteDisplay2",
       Json::array()},
      {"ActivateBacklight",
       {30},
       TextFrame(0x12, {30}),
       TextFrame(0x12),
       "AnsActivateBacklight",
       Json::array()},
      {"SwitchBacklight",
       {true},
       TextFrame(0x13, {0xFF}),
       TextFrame(0x13),
       "AnsSwitchBacklight",
       Json::array()},
      {"TxDigitalInput",
       Json::array(),
       TextFrame(0x60),
       TextFrame(0x60, {5}),
       "OnDigitalInput",
       {5}},
      {"GetStatusReader",
       {1},
       TextFrame(0x61, {1}),
       TextFrame(0x61, {1, 0x31, 0x32, 0x33, 0x34}),
       "AnsGetStatusReader",
       {1, "1234"}},
      {"EnableOptBar",
       Json::array(),
       TextFrame(0x4A),
       TextFrame(0x4A, {1}),
       "AnsEnableOptBar",
       {1}},
      {"DisableOptBar",
       Json::array(),
       TextFrame(0x4C),
       TextFrame(0x4C, {0}),
       "AnsDisableOptBar",
       {0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.call) + " " + s.args.dump());
    auto r = t.Call(s.call, s.args);
    ASSERT_EQ(r.answer["result"], 0);
    // Fatal on purpose of order: the steps share one connection, so after a wrong or absent frame
    // the later steps would be compared with the wrong ones.
    ASSERT_EQ(term.NextFrame(), s.request);
    term.Send(s.answer);
    ExpectEvent(t, s.event, s.eventArgs);
  }
  // Every answer retired its command: nothing goes out again.
  EXPECT_EQ(term.NextFrame(300ms), "");
}

// Here the terminal speaks first. Codes 0x40 and 0x30, which without data answered a relay or
// output command in the test above, now arrive with data and no command waiting, and raise the
// OnStatus events instead.
TEST(TerminalTraxctl, ReportsOfTheTerminal) {
  Traxctl t;
  Terminal term;
  term.Open(t);
  ChooseModel(t, term, "SetUpOrvantPlus", Json::array({100}));
  // Text in a report is converted the other way, from Windows-1252 to UTF-8: the key byte 0x80
  // arrives as the three bytes of €. A track frame without data still raises OnTrack, with an
  // empty string.
  struct Report {
    std::string frame;
    const char* event;
    Json args;
  } const model10[] = {
      {TextFrame(0x40, {2, 1}), "OnStatusRelay", {2, 1}},
      {TextFrame(0x30, {1, 255}), "OnStatusDigitalOutput", {1, 255}},
      {TextFrame(0x60, {7}), "OnDigitalInput", {7}},
      {TextFrame(0x80, {0x80}), "OnKey", {"\xE2\x82\xAC"}},
      {TextFrame(0x80, {0x35}), "OnKey", {"5"}},
      {TextFrame(0x81, {0x31, 0x32, 0xE9}), "OnTrack", {"12\xC3\xA9"}},
      {TextFrame(0x81), "OnTrack", {""}},
  };
  for (const Report& r : model10) {
    term.Send(r.frame);
    ExpectEvent(t, r.event, r.args);
  }

  // Model 5: the optic barrier's own report with its state map, and the frame error.
  ChooseModel(t, term, "SetUpORVANT2", Json::array({0}));
  // 0xED is 1110 1101 in binary and must arrive as 224, which is 1110 0000. The next frame, 0x0D,
  // has the same low four bits and a zero high half, and gives 0.
  term.Send(TextFrame(0x4B, {0xED}));
  ExpectEvent(t, "AnsOpticBarrier", {224});
  term.Send(TextFrame(0x4B, {0x0D}));
  ExpectEvent(t, "AnsOpticBarrier", {0});
  ASSERT_EQ(t.Call("GetConfig", {1}).answer["result"], 0);
  ASSERT_EQ(term.NextFrame(), TextFrame(0x0A, {1}));
  term.Send(TextFrame(0xFE));
  ExpectEvent(t, "FrameError", Json::array());
  // A network value that fits no form goes on as a raw frame.
  ASSERT_EQ(t.Call("GetConfigNet", {1}).answer["result"], 0);
  // This also shows that FrameError ended the GetConfig before it: the next frame out is the new
  // request, not a repeat of 0x0A.
  ASSERT_EQ(term.NextFrame(), TextFrame(0x0C, {1}));
  // Parameter 1 needs four address bytes after its number, and only 2 and 3 follow, so no
  // AnsGetConfigNet can be built. The raw event carries the code 0x0C, then 3, which matches the
  // count of data bytes with the parameter number included.
  term.Send(TextFrame(0x0C, {1, 2, 3}));
  auto raw = t.WaitEvent("AnsSendTrama");
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["args"][0], 0x0C);
  EXPECT_EQ((*raw)["args"][1], 3);

  // Model 4: its own digital-input request and the operation-code error.
  ChooseModel(t, term, "SetUpLintaro", Json::array({0}));
  ASSERT_EQ(t.Call("TxDigitalInput").answer["result"], 0);
  ASSERT_EQ(term.NextFrame(), TextFrame(0x60));
  term.Send(TextFrame(0x60, {3}));
  ExpectEvent(t, "OnDigitalInput", {3});
  term.Send(TextFrame(0xFF));
  ExpectEvent(t, "ErrOpCode", Json::array());
  EXPECT_EQ(term.NextFrame(300ms), "");  // the request was retired, not repeated
}

TEST(TerminalTraxctl, SetConfigNetRefusesBadTextsAndQueuesNothing) {
  Traxctl t;
  Terminal term;
  term.Open(t);
  ChooseModel(t, term, "SetUpDravon", Json::array({0}));
  // The result tells the kinds of refusal apart. 4 is an address without exactly four parts, or
  // any text for parameters 10, 11 and 17, even one in the form GetConfigNet returns for 10. 5 is
  // a value that can be read but does not fit: 10000 needs more than four digits, 256 more than a
  // byte, and 41 characters more than the 40 of the field. 255 is a value that cannot be read:
  // stray signs, spaces or letters, an address part that is empty or above 255, 32768 for
  // parameter 7, or a character that Windows-1252 lacks.
  struct Bad {
    int param;
    std::string text;
    int result;
  } const cases[] = {
      {1, "192.168.1", 4},
      {1, "1.2.3.4.5", 4},
      {1, "300.1.1.1", 255},
      {1, "-1.2.3.4", 255},
      {1, "1.2..4", 255},
      {1, "1.2.3.x", 255},
      {1, "1.2.3. 4", 255},
      {7, "10000", 5},
      {7, "-1", 5},
      {7, "32768", 255},
      {7, "12a", 255},
      {31, "+80", 255},
      {8, "256", 5},
      {8, " 1", 255},
      {8, "", 255},
      {13, std::string(41, 'x'), 5},
      {13, "\xE6\x97\xA5", 255},
      {10, "00.0A.1B.2C.3D.4E", 4},
      {11, "1.2", 4},
      {17, "1", 4},
  };
  // The check inside is not fatal, so one wrong result does not hide those of the cases after it.
  for (const Bad& b : cases) {
    SCOPED_TRACE(std::to_string(b.param) + " '" + b.text + "'");
    auto r = t.Call("SetConfigNet", {b.param, b.text});
    EXPECT_EQ(r.answer["result"], b.result);
  }
  // A queued command would have gone out at once; the next frame is the link test's.
  ASSERT_EQ(t.Call("TestNodeLink").answer["result"], 0);
  EXPECT_EQ(term.NextFrame(), TextFrame(0x00));
}

}  // namespace
}  // namespace traxctl_test
