// Why a call failed: a short text for every ResultCode, and the detail of the last call that
// did not return 0, naming the check that refused it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "control/errors.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;

// Not every possible byte is tried, only the ten codes listed. The text of 10 is pinned word for
// word, as it also begins the detail that a full queue gives in the next test.
TEST(ResultDetail, EveryCodeHasAText) {
  for (int code : {0, 1, 2, 3, 4, 5, 10, 11, 20, 255})
    EXPECT_FALSE(ResultText(static_cast<Byte>(code)).empty()) << code;
  EXPECT_EQ(ResultText(10), "the command queue is full");
}

// Each row runs its call on a Terminal of its own, so no link, model or detail left by one row can
// satisfy the next. A row first brings the terminal past the earlier checks, then makes the one
// call that must be refused.
TEST(ResultDetail, TheDetailNamesTheCheckThatFailed) {
  struct Case {
    const char* name;
    std::function<Byte(Terminal&)> call;
    Byte result;
    // A std::string rather than a const char*, because the serial row builds its expected text at
    // run time from the platform's device name.
    std::string detail;
  };
  const Case cases[] = {
      {"no link", [](Terminal& t) { return t.ctl().TestNodeLink(); }, 1,
       "TestNodeLink: no link is open"},
      {"no model",
       [](Terminal& t) {
         t.OpenTcp();
         return t.ctl().GetCFG();
       },
       2, "GetCFG: no terminal model chosen (a SetUp method first)"},
      {"not served",
       [](Terminal& t) {
         t.Ready(1);
         return t.ctl().SetConfig(1, 2);
       },
       3, "SetConfig is not served by Model 1 (variant 0)"},
      {"relay number",
       [](Terminal& t) {
         t.Ready(1);
         return t.ctl().ActivateRelay(200, 1);
       },
       11, "number 200 is out of range 0..3 on Model 1"},
      {"user id",
       [](Terminal& t) {
         t.Ready(10, 100);
         return t.ctl().UserAdd("12345");
       },
       11, "user id \"12345\" is not 10 characters of 0-9 and A-F"},
      {"SetUp argument",
       [](Terminal& t) {
         t.OpenTcp();
         return t.ctl().SetUpOrvantPlus(7);
       },
       11, "Model 7 is not one of 0, 100"},
      {"display text",
       [](Terminal& t) {
         t.Ready(1);
         // Two bytes but one character in UTF-8: the detail names the character by its code point
         // and counts positions from 1.
         return t.ctl().WriteDisplay("\xCE\xA9");  // U+03A9, not in Windows-1252
       },
       255, "display text: the character U+03A9 at position 1 is not in CP1252"},
      {"queue full",
       [](Terminal& t) {
         t.Ready(1);
         // No answer frame is fed in, so these twenty commands stay pending and the twenty-first
         // call is refused with 10. Their own results are not looked at.
         for (int i = 0; i < 20; ++i) t.ctl().TestNodeLink();
         return t.ctl().TestNodeLink();
       },
       10, "the command queue is full (20 commands pending)"},
      {"already open",
       [](Terminal& t) {
         t.OpenUdp();
         return t.ctl().OpenPortCom(1);
       },
       1, "a UDP socket is already open"},
      {"port range", [](Terminal& t) { return t.ctl().OpenPortTCP("127.0.0.1", 1001, 70000); }, 11,
       "the local port 70000 is outside 0..65535"},
      {"serial open",
       [](Terminal& t) {
         t.wire().failSerialOpen = true;
         return t.ctl().OpenPortCom(3);
       },
       255, "serial port 3 (" + platform::DefaultSerialDevice(3) + "): no such port"},
      {"connect time-out",
       [](Terminal& t) {
         // The time-out must be set before the open: the call then gives up after 2 ticks, and the
         // detail quotes that number together with the key that sets it.
         String key = "PAR_TCP_TOUT";
         t.ctl().SetConfigOCX(key, 2);
         return t.ctl().OpenPortTCP("127.0.0.1", 40000);
       },
       4, "127.0.0.1:40000: no answer within 2 ticks (PAR_TCP_TOUT)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Terminal t;
    EXPECT_EQ(k.call(t), k.result);
    EXPECT_EQ(t.ctl().LastResultDetail(), k.detail);
  }
}

TEST(ResultDetail, ClearedByACallThatSucceeds) {
  Terminal t;
  EXPECT_EQ(t.ctl().LastResultDetail(), "");
  EXPECT_EQ(t.ctl().TestNodeLink(), 1);
  EXPECT_EQ(t.ctl().LastResultDetail(), "TestNodeLink: no link is open");
  t.Ready(1);
  EXPECT_EQ(t.ctl().TestNodeLink(), 0);
  EXPECT_EQ(t.ctl().LastResultDetail(), "");
  // A handler's own failing call inside a method that then succeeds: the handler reads its
  // call's detail, and the method's success clears it.
  std::string inHandler;
  t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>&) {
    if (e.name != "AnsTestNodeLink") return;
    t.ctl().ActivateRelay(99, 1);
    // The detail has to be copied here: by the time the outer call has returned 0, its success has
    // emptied it.
    inHandler = t.ctl().LastResultDetail();
  };
  t.wire().onRunOnce = [&] {
    t.wire().onRunOnce = nullptr;
    t.Receive(Terminal::Frame(0x00));
  };
  t.ctl().ClosePort();
  // The model chosen earlier outlives the closed port: nothing selects one again, yet the
  // handler's detail below still speaks of Model 1.
  t.OpenTcp();
  t.Sent();
  EXPECT_EQ(t.ctl().TestNodeLink(), 0);
  EXPECT_EQ(inHandler, "number 99 is out of range 0..3 on Model 1");
  EXPECT_EQ(t.ctl().LastResultDetail(), "");
}

// The same byte means different things to different methods: 4 is a failed connect for OpenPortTCP
// but a read-only parameter or a malformed address for SetConfigNet. A code such as 10 keeps its
// general text when asked for through a method.
TEST(ResultDetail, ACodeReadsAsTheMethodMeansIt) {
  struct Case {
    MethodId method;
    Byte code;
    std::string_view text;
  };
  const Case cases[] = {
      {MethodId::OpenPortTCP, 4, "not connected: the connect failed or did not succeed in time"},
      {MethodId::SetConfigNet, 4,
       "the parameter can only be read, or a dotted quad without three dots"},
      {MethodId::SetConfigNet, 5, "the value does not fit the parameter's form"},
      {MethodId::OpenPortUDP, 1, "a link is already open (or an open is waiting)"},
      {MethodId::SetConfigOCX, 1, "unknown key (PAR_TCP_TOUT, PAR_RETRY_TOUT or PAR_RETRY_NUM)"},
      {MethodId::TestNodeLink, 1, "no link is open"},
      {MethodId::OpenPortCom, 2, "port number 0"},
      {MethodId::OpenPortRem, 3, "empty address, or an address with a port in it"},
      {MethodId::GetCFG, 10, "the command queue is full"},
  };
  for (const Case& k : cases) EXPECT_EQ(ResultText(k.method, k.code), k.text);
  // Alone, a code names no method.
  for (int code : {1, 2, 3, 4, 5})
    EXPECT_EQ(std::string(ResultText(static_cast<Byte>(code))).find("SetConfig"),
              std::string::npos);
}

TEST(ResultDetail, ErrorCodesOfTheLibrarysCategory) {
  const std::error_code ec = errc::timed_out;
  EXPECT_STREQ(ec.category().name(), "PrTRAXIUMctl");
  EXPECT_EQ(ec, make_error_code(errc::timed_out));
  EXPECT_NE(ec.message().find("NodeTimeOut"), std::string::npos);
  EXPECT_EQ(ResultError(rc::kQueueFull), errc::queue_full);
  EXPECT_EQ(ResultError(rc::kQueueFull).message(), "the command queue is full");
  // An error_code tests as false only when its value is 0, so an accepted call must map to 0 for
  // the usual if (error) test to work.
  EXPECT_FALSE(ResultError(rc::kAccepted));
}

}  // namespace
}  // namespace trax
