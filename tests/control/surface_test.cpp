#include "control/surface.h"

#include <gtest/gtest.h>

#include <set>

#include "control/core.h"
#include "tests/support/recorder.h"

namespace trax {
namespace {

using testing::Terminal;

TEST(Tables, EventsHaveDistinctDispidsAndNames) {
  const auto& events = EventTable();
  EXPECT_EQ(events.size(), 63u);
  std::set<int> ids;
  std::set<std::string_view> names;
  for (const auto& e : events) {
    ids.insert(e.dispid);
    names.insert(e.name);
    EXPECT_EQ(FindEvent(e.dispid), &e);
    EXPECT_EQ(FindEvent(e.name), &e);
  }
  EXPECT_EQ(ids.size(), 63u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 63);
  EXPECT_EQ(names.size(), 63u);
  EXPECT_EQ(FindEvent("AnsSendTrama")->dispid, 60);
  EXPECT_EQ(FindEvent(62)->name, "TCPError");
  ASSERT_EQ(FindEvent(48)->paramCount, 9u);
  EXPECT_EQ(FindEvent(48)->params[7].name, "TimeInfo");
}

TEST(Tables, MethodsHaveDistinctNamesAndOptionalParametersTrail) {
  std::set<std::string_view> names;
  for (const auto& m : MethodTable()) {
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    bool optional = false;
    for (std::size_t i = 0; i < m.paramCount; ++i) {
      if (IsOptional(m.params[i].mode))
        optional = true;
      else
        EXPECT_FALSE(optional) << m.name << ": a required parameter after an optional one";
    }
  }
  EXPECT_EQ(MethodTable().front().name, "GetVersion");
}

TEST(Invoke, FillsDefaultsAndWritesByReferenceParametersBack) {
  Terminal t;
  std::vector<Value> args{Value{Byte{3}}};
  Value r = Invoke(t.ctl(), "OpenPortCom", args);
  EXPECT_EQ(std::get<Byte>(r), 0);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(std::get<String>(args[1]), "19200,n,8,1");

  std::vector<Value> none;
  EXPECT_EQ(std::get<String>(Invoke(t.ctl(), "GetVersion", none)), "VER 3.85f");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Invoke(t.ctl(), "ClosePort", none)));

  std::vector<Value> udp{Value{String{"127.0.0.1"}}};
  EXPECT_EQ(std::get<Byte>(Invoke(t.ctl(), "OpenPortUDP", udp)), 0);
  EXPECT_EQ(std::get<Long>(udp[1]), 5500);
  EXPECT_EQ(std::get<Long>(udp[2]), 5501);
  EXPECT_EQ(t.wire().localPort, 5501);
  // Ports take 0 to 65535 as they are.
  t.ctl().ClosePort();
  std::vector<Value> high{Value{String{"127.0.0.1"}}, Value{Long{40000}}, Value{Long{65535}}};
  EXPECT_EQ(std::get<Byte>(Invoke(t.ctl(), "OpenPortUDP", high)), 0);
  EXPECT_EQ(t.wire().remotePort, 40000);
  EXPECT_EQ(t.wire().localPort, 65535);
}

TEST(Invoke, WrongCallsAreRefusedWithoutCallingTheMethod) {
  Terminal t;
  struct Case {
    const char* method;
    std::vector<Value> args;
  } cases[] = {
      {"NoSuchMethod", {}},
      {"OpenPortUDP", {}},                                       // missing required argument
      {"OpenPortUDP", {Value{Integer{1}}}},                      // wrong type
      {"GetVersion", {Value{Byte{1}}}},                          // too many
      {"OpenPortRem", {Value{String{"x"}}, Value{Integer{1}}}},  // a port is a Long here
      {"SetConfigOCX", {Value{String{"PAR_RETRY_NUM"}}, Value{Long{1}}}},  // Long for Integer
  };
  for (auto& k : cases) EXPECT_THROW(Invoke(t.ctl(), k.method, k.args), SurfaceError) << k.method;
  EXPECT_EQ(t.core().PortType, 0);
}

TEST(Invoke, SendTramaThroughTheSurface) {
  Terminal t;
  t.Ready(1);
  std::vector<Value> args{Value{Byte{0x61}}, Value{Integer{1}}, Value{ByteArray{0x02}}};
  EXPECT_EQ(std::get<Byte>(Invoke(t.ctl(), "SendTrama", args)), 0);
  EXPECT_EQ(std::get<Integer>(args[3]), 0);
  EXPECT_EQ(t.Sent(), std::vector<std::string>{"\x02"
                                               "610001028A\x03"});
}

TEST(EventAdapter, DeliversDispidNameAndParameters) {
  Terminal t;
  int dispid = 0;
  std::vector<Value> got;
  t.rec.onEvent = [&](const EventInfo& e, std::vector<Value>& p) {
    dispid = e.dispid;
    got = p;
  };
  t.wire().onWaitOne = [&] { t.wire().listener->OnSocketError(111, "refused"); };
  t.ctl().OpenPortRem("127.0.0.1");
  EXPECT_EQ(dispid, 62);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<Integer>(got[0]), 111);
  EXPECT_EQ(std::get<String>(got[1]), "refused");
}

}  // namespace
}  // namespace trax
