// The whole road of a command through traxctl --json: method, queue, wire, receiver, dispatch,
// parser, event; against a scripted terminal on TCP, UDP and a pseudo-terminal.
#include <pty.h>
#include <termios.h>

#include <memory>

#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

// The terminal's end of one link.
class Link {
 public:
  // Make hands out links as std::unique_ptr<Link>, so deletion goes through the base and needs
  // this to reach the sockets and descriptors of the derived class.
  virtual ~Link() = default;
  // Road::SetUp reads these before it starts traxctl, so a link must know its device path by the
  // end of its constructor.
  virtual std::vector<std::string> Options() { return {"--json"}; }
  // Opens the control's side through traxctl; expects result 0.
  virtual void Open(Traxctl& t) = 0;
  // The next frame the control sent (text frame, or datagram), or "" at the time-out.
  virtual std::string NextFrame(std::chrono::milliseconds timeout = 2s) = 0;
  // Sends an answer given as a text frame (converted to a datagram on UDP).
  virtual void Answer(const std::string& textFrame) = 0;
  // Tells the tests which form to expect from NextFrame: the text frame as it stands, or its
  // digits packed into bytes.
  virtual bool udp() const { return false; }
  std::string name;
};

// Listens from construction on, so the port number exists before Open passes it to the control.
class TcpLink : public Link {
 public:
  TcpLink() {
    listener_ = Listen(port_);
    name = "tcp";
  }
  void Open(Traxctl& t) override {
    // The connection completes in the listener's backlog, so the call can answer with 0 before
    // Accept has run.
    auto r = t.Call("OpenPortTCP", Json::array({"127.0.0.1", port_}));
    ASSERT_EQ(r.answer["result"], 0);
    conn_ = Accept(listener_.get());
    frames_.Attach(conn_.get());
    ASSERT_TRUE(conn_);
  }
  std::string NextFrame(std::chrono::milliseconds timeout) override {
    return frames_.Next(timeout);
  }
  void Answer(const std::string& f) override { WriteAll(conn_.get(), f); }

 private:
  std::uint16_t port_ = 0;
  Fd listener_, conn_;
  FrameReader frames_;
};

// Needs two port numbers: port_ is the terminal's own socket, local_ is where the control
// receives. With no connection to accept, Open ends at the call's result.
class UdpLink : public Link {
 public:
  UdpLink() {
    sock_ = BindLoopback(SOCK_DGRAM, port_);
    Fd probe = BindLoopback(SOCK_DGRAM, local_);  // a free port for the control
    name = "udp";
  }
  void Open(Traxctl& t) override {
    auto r = t.Call("OpenPortUDP", Json::array({"127.0.0.1", port_, local_}));
    ASSERT_EQ(r.answer["result"], 0);
  }
  std::string NextFrame(std::chrono::milliseconds timeout) override {
    // A time-out becomes "", the same value that the stream links give.
    return ReceiveDatagram(sock_.get(), timeout).value_or("");
  }
  void Answer(const std::string& f) override {
    std::string d;
    // Starts behind the leading STX and stops before the closing ETX, so the checksum digits are
    // converted too. In a frame of ten characters, i takes 1, 3, 5 and 7 and yields four bytes. A
    // frame with an extended block does not fit here: its 17h is no hex digit and std::stoi would
    // throw.
    for (std::size_t i = 1; i + 1 < f.size() - 1; i += 2)
      d.push_back(static_cast<char>(std::stoi(f.substr(i, 2), nullptr, 16)));
    SendDatagram(sock_.get(), local_, d);
  }
  bool udp() const override { return true; }

 private:
  std::uint16_t port_ = 0, local_ = 0;
  Fd sock_;
};

// The test plays the terminal on the master side, while traxctl opens the slave by its path as
// serial port 1.
class PtyLink : public Link {
 public:
  PtyLink() {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    master_.Reset(master);
    frames_.Attach(master);
    // Held until Open has succeeded, because on Linux reading a master whose slave has been opened
    // and closed by everyone fails with an error instead of waiting.
    slave_.Reset(slave);
    // ttyname returns a pointer to a static buffer, so the path is copied at once.
    path_ = ::ttyname(slave);
    name = "pty";
  }
  std::vector<std::string> Options() override {
    return {"--json", "--serial-device", "1=" + path_};
  }
  void Open(Traxctl& t) override {
    auto r = t.Call("OpenPortCom", Json::array({1, ""}));
    ASSERT_EQ(r.answer["result"], 0);
    // The empty settings string passed in comes back filled with the settings in use.
    EXPECT_EQ(r.answer["args"][1], "19200,n,8,1");
    slave_.Reset();  // the control holds the line now
  }
  std::string NextFrame(std::chrono::milliseconds timeout) override {
    return frames_.Next(timeout);
  }
  void Answer(const std::string& f) override { WriteAll(master_.get(), f); }
  // On Linux the master reports the line settings of the slave, so this shows the speed the
  // control chose without opening its device again.
  speed_t Speed() {
    termios t{};
    ::tcgetattr(master_.get(), &t);
    return cfgetospeed(&t);
  }

 private:
  Fd master_, slave_;
  std::string path_;
  FrameReader frames_;
};

// Any kind other than "tcp" and "udp" yields the pseudo-terminal.
std::unique_ptr<Link> Make(const std::string& kind) {
  if (kind == "tcp") return std::make_unique<TcpLink>();
  if (kind == "udp") return std::make_unique<UdpLink>();
  return std::make_unique<PtyLink>();
}

// Builds the string byte by byte because the frames contain 00h, which would end a string made
// from a plain literal.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Keeps the order of arrival and skips lines without an "event" key, so an empty result means that
// no event was raised.
std::vector<std::string> EventNames(const std::vector<Json>& lines) {
  std::vector<std::string> names;
  for (const auto& j : lines)
    if (j.contains("event")) names.push_back(j["event"]);
  return names;
}

// Runs each test once per link kind. t is declared after link and is therefore destroyed first,
// while the terminal's end is still open.
class Road : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The link comes first: the pseudo-terminal's path is part of the options that traxctl is
    // started with.
    link = Make(GetParam());
    t = std::make_unique<Traxctl>(link->Options());
  }
  // The frame the control sends, in the form of this link.
  std::string Wire(const std::string& text) {
    if (!link->udp()) return text;
    std::string d;
    // Same packing as UdpLink::Answer, so it too takes just frames without an extended block.
    for (std::size_t i = 1; i + 1 < text.size() - 1; i += 2)
      d.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return d;
  }
  std::unique_ptr<Link> link;
  std::unique_ptr<Traxctl> t;
};

// Follows the result codes through the states: 1 while no link is open, 2 once it is open but no
// SetUp method has chosen a model, 0 afterwards.
TEST_P(Road, GuardsThenNodeCommandsFromCallToEvent) {
  EXPECT_EQ(t->Call("TestNodeLink").answer["result"], 1);
  EXPECT_EQ(t->Call("SendTrama", Json::array({0x7E, 0, Json::array()})).answer["result"], 1);
  link->Open(*t);
  EXPECT_EQ(t->Call("TestNodeLink").answer["result"], 2);
  EXPECT_EQ(t->Call("SendTrama", Json::array({0x7E, 0, Json::array()})).answer["result"], 2);

  // A SetUp method puts the hot reset on the wire at once.
  ASSERT_EQ(t->Call("SetUpOrvantPlus", Json::array({100})).answer["result"], 0);
  EXPECT_EQ(link->NextFrame(), Wire(TextFrame(0x01)));
  link->Answer(TextFrame(0x01));
  ASSERT_TRUE(t->WaitEvent("AnsHotReset"));

  // The last two steps share operation code 02h. They differ by the argument 03h in the request
  // and a third byte in the answer, and each must raise its own event.
  struct Step {
    const char* call;
    std::string request;
    std::string answer;
    const char* event;
    Json args;
  } steps[] = {
      {"TestNodeLink", TextFrame(0x00), TextFrame(0x00), "AnsTestNodeLink", Json::array()},
      {"HotReset", TextFrame(0x01), TextFrame(0x01), "AnsHotReset", Json::array()},
      {"GetFirmwareVersion", TextFrame(0x02), TextFrame(0x02, {3, 85}), "AnsGetFirmwareVersion",
       Json::array({3, 85})},
      {"GetFirmwareVersion3", TextFrame(0x02, {0x03}), TextFrame(0x02, {3, 85, 6}),
       "AnsGetFirmwareVersion3", Json::array({3, 85, 6})},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(t->Call(s.call).answer["result"], 0) << s.call;
    EXPECT_EQ(link->NextFrame(), Wire(s.request)) << s.call;
    link->Answer(s.answer);
    auto e = t->WaitEvent(s.event);
    ASSERT_TRUE(e) << s.call;
    EXPECT_EQ((*e)["args"], s.args) << s.call;
  }
}

// The first hot reset stays unanswered on purpose, so the three link tests are accepted with 0 but
// wait behind it. The second SetUp must discard them and send its own hot reset, with no event
// either before its answer or before AnsHotReset.
TEST_P(Road, SetUpDropsPendingCommandsSilently) {
  link->Open(*t);
  ASSERT_EQ(t->Call("SetUpPELN").answer["result"], 0);
  EXPECT_EQ(link->NextFrame(), Wire(TextFrame(0x01)));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t->Call("TestNodeLink").answer["result"], 0);
  auto r = t->Call("SetUpORVANT2", Json::array({1}));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_TRUE(EventNames(r.before).empty());
  EXPECT_EQ(link->NextFrame(), Wire(TextFrame(0x01)));
  link->Answer(TextFrame(0x01));
  std::vector<Json> others;
  ASSERT_TRUE(t->WaitEvent("AnsHotReset", 3s, &others));
  EXPECT_TRUE(EventNames(others).empty());
  EXPECT_EQ(link->NextFrame(300ms), "");  // the dropped link tests never go out
}

TEST_P(Road, RawFramesAndTheirAnswers) {
  link->Open(*t);
  ASSERT_EQ(t->Call("SetUpORVANT2", Json::array({0})).answer["result"], 0);
  link->NextFrame();
  link->Answer(TextFrame(0x01));
  ASSERT_TRUE(t->WaitEvent("AnsHotReset"));

  // The third frame of the protocol's examples, with its extended block in each link's form.
  const std::string text =
      Bytes({0x02, 0x42, 0x44, 0x30, 0x30, 0x30, 0x32, 0x34, 0x31, 0x34, 0x32, 0x31,
             0x33, 0x17, 0x30, 0x30, 0x30, 0x31, 0x34, 0x33, 0x32, 0x38, 0x03});
  // The main part is the text's digits packed in pairs, including the checksum 13h: the characters
  // "BD00024142" add up to 213h, of which the low byte is kept. Behind 17h the forms differ: the
  // text block ends with its own checksum digits "28", while here two bytes precede the count 00
  // 01 and the data 43.
  const std::string datagram =
      Bytes({0xBD, 0x00, 0x02, 0x41, 0x42, 0x13, 0x17, 0x26, 0x62, 0x00, 0x01, 0x43});
  auto r = t->Call("SendGCR", Json::array({"AB", "C"}));
  EXPECT_EQ(r.answer["result"], 0);
  EXPECT_EQ(r.answer["args"], Json::array({"AB", "C"}));
  EXPECT_EQ(link->NextFrame(), link->udp() ? datagram : text);
  link->Answer(TextFrame(0xBD, {0x41, 0x42, 0x43}));  // no extended block in the answer
  auto gcr = t->WaitEvent("AnsSendGCR");
  ASSERT_TRUE(gcr);
  EXPECT_EQ((*gcr)["dispid"], 63);
  EXPECT_EQ((*gcr)["args"], Json::array({"ABC", ""}));

  // The 2 puts 41h and 42h in the main frame and the final 1 puts 43h in the extended block, which
  // gives the same frame as SendGCR("AB", "C").
  EXPECT_EQ(t->Call("SendTrama", Json::array({0xBD, 2, Json::array({0x41, 0x42, 0x43}), 1}))
                .answer["result"],
            0);
  EXPECT_EQ(link->NextFrame(), link->udp() ? datagram : text);
  // The answer's operation code differs from the BDh that was sent; the event reports the code
  // received.
  link->Answer(TextFrame(0x7E, {1, 2, 3}));
  auto raw = t->WaitEvent("AnsSendTrama");
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["dispid"], 60);
  const Json& args = (*raw)["args"];
  EXPECT_EQ(args[0], 0x7E);
  EXPECT_EQ(args[1], 3);
  // The event carries a fixed array of 830 elements whatever the length received: args[1] gives
  // the 3 valid bytes, and the element after them is 0. The size is asserted because the next
  // checks index into it.
  ASSERT_EQ(args[2].size(), 830u);
  EXPECT_EQ(args[2][0], 1);
  EXPECT_EQ(args[2][2], 3);
  EXPECT_EQ(args[2][3], 0);
  EXPECT_EQ(args[3], 0);
}

// Unanswered: three transmissions about 0.7 s apart, NodeTimeOut about 0.7 s after the last.
TEST_P(Road, UnansweredCommandTimesOutAfterItsAttempts) {
  link->Open(*t);
  ASSERT_EQ(t->Call("SetUpPELNV2").answer["result"], 0);
  // Takes the hot reset off the link, so that the frames timed below are those of
  // GetFirmwareVersion.
  link->NextFrame();
  link->Answer(TextFrame(0x01));
  ASSERT_TRUE(t->WaitEvent("AnsHotReset"));

  ASSERT_EQ(t->Call("GetFirmwareVersion").answer["result"], 0);
  std::vector<Clock::time_point> sent;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(link->NextFrame(), Wire(TextFrame(0x02))) << i;
    // Times are taken when the test has read a frame, not when it was sent, hence the wide bounds
    // around 700 ms.
    sent.push_back(Clock::now());
  }
  auto e = t->WaitEvent("NodeTimeOut", 3s);
  ASSERT_TRUE(e);
  auto gap = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
  };
  for (int i = 1; i < 3; ++i) {
    EXPECT_GE(gap(sent[i - 1], sent[i]), 500) << i;
    EXPECT_LE(gap(sent[i - 1], sent[i]), 1000) << i;
  }
  long long after = gap(sent[2], Clock::now());
  EXPECT_GE(after, 450);
  EXPECT_LE(after, 1100);
  // After NodeTimeOut the command is given up, so no fourth transmission may follow.
  EXPECT_EQ(link->NextFrame(200ms), "");
}

// The values double as test name suffixes, so they must be unique and made of letters, digits or
// underscores. A new one also needs its branch in Make, or it would run on the pseudo-terminal.
INSTANTIATE_TEST_SUITE_P(Links, Road, ::testing::Values("tcp", "udp", "pty"),
                         [](const auto& info) { return info.param; });

// A pseudo-terminal carries bytes unchanged at any speed, so the frames alone could not reveal a
// wrong rate; the test reads the line settings before and after SetUpLintaro. The hot reset must
// still arrive over the reopened line.
TEST(RoadPty, LintaroReopensTheSerialLineAt9600) {
  PtyLink link;
  Traxctl t(link.Options());
  link.Open(t);
  EXPECT_EQ(link.Speed(), B19200);
  ASSERT_EQ(t.Call("SetUpLintaro", Json::array({1})).answer["result"], 0);
  EXPECT_EQ(link.Speed(), B9600);
  EXPECT_EQ(link.NextFrame(2s), TextFrame(0x01));
  link.Answer(TextFrame(0x01));
  EXPECT_TRUE(t.WaitEvent("AnsHotReset"));
}

}  // namespace
}  // namespace traxctl_test
