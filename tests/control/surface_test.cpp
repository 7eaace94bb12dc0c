/*
 * Checks the layer that calls the control's methods by name: the method and event tables, the
 * lookup of names, and Invoke, which turns loose Values into a method's parameters. A call goes
 * from name lookup through the coercion of its arguments and the filling in of defaults to the
 * method, and the argument vector then holds what the method wrote back. An unknown name or an
 * unfit argument throws SurfaceError before the method runs. Events go the other way, from a table
 * entry and its values to the recorder's handler.
 */
#include "control/surface.h"

#include <gtest/gtest.h>

#include <optional>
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
    // Addresses are compared, so a lookup has to return the table's own entry and not a copy of
    // it.
    EXPECT_EQ(FindEvent(e.dispid), &e);
    EXPECT_EQ(FindEvent(e.name), &e);
  }
  EXPECT_EQ(ids.size(), 63u);
  // 63 distinct ids of which the smallest is 1 and the largest 63 leave no gap, so the ids run
  // from 1 to 63 without a hole.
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
    // Arguments are matched by position and can be left out only at the end, so once an optional
    // parameter is seen, the rest of the method's list must be optional as well.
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
  // The vector grew from one value to two: Invoke appended the settings parameter that the caller
  // left out, with its default text in it.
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
  // The ports travel as Long, because 40000 and 65535 do not fit the signed 16 bits of an Integer.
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
    const char* error;
  } cases[] = {
      {"NoSuchMethod", {}, "unknown method: NoSuchMethod"},
      {"OpenPortUDP", {}, "OpenPortUDP: missing argument 1 (sAddress, a String)"},
      {"GetVersion", {Value{Byte{1}}}, "GetVersion takes at most 0 arguments, got 1"},
      {"OpenPortUDP",
       {Value{ByteArray{1}}},
       "OpenPortUDP: argument 1 (sAddress) takes a String, got a Byte() of 1 element"},
      {"OpenPortRem",
       {Value{String{"x"}}, Value{Long{65536}}},
       "OpenPortRem: argument 2 (iRemotePort) takes a Port (0..65535, or -32768..-1 for "
       "32768..65535), got a Long 65536"},
      {"SetConfigOCX",
       {Value{String{"PAR_RETRY_NUM"}}, Value{Long{32768}}},
       "SetConfigOCX: argument 2 (iValue) takes an Integer (-32768..32767), got a Long 32768"},
      {"SetUpOrvantPlus",
       {Value{String{"one hundred"}}},
       "SetUpOrvantPlus: argument 1 (Model) takes a Byte (0..255), got a String \"one "
       "hundred\""},
      {"SendTrama",
       {Value{Byte{0x61}}, Value{Integer{1}}, Value{Long{2}}},
       "SendTrama: argument 3 (Arg) takes a Byte() (numbers 0..255), got a Long 2"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.method);
    try {
      Invoke(t.ctl(), k.method, k.args);
      ADD_FAILURE() << "called";
    } catch (const SurfaceError& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
  }
  // Three of the rows name an open method; the port type still being 0 shows that none of them got
  // as far as opening a link.
  EXPECT_EQ(t.core().PortType, 0);
}

// Names are taken as written, else in any letter case; an unknown one names the nearest.
TEST(Invoke, NamesInAnyCaseAndTheNearestOnesOfAnUnknownName) {
  EXPECT_EQ(LookupMethod("GetTALog")->name, "GetTALog");
  EXPECT_EQ(LookupMethod("gettalog")->name, "GetTALog");
  EXPECT_EQ(LookupMethod("GETTALOGCOUNT")->name, "GetTALogCount");
  // A near miss is not resolved: the lookup forgives letter case alone, and close names appear
  // only in the error text.
  EXPECT_EQ(LookupMethod("GetTALo"), nullptr);
  EXPECT_EQ(LookupEvent("ontrack")->name, "OnTrack");
  EXPECT_EQ(UnknownMethodText("gettalgo"), "unknown method: gettalgo; did you mean GetTALog?");
  // Every name at the fewest edits, then the others within reach.
  EXPECT_EQ(UnknownMethodText("UserDe"),
            "unknown method: UserDe; did you mean UserDel, UserGet or UserAdd?");
  EXPECT_EQ(UnknownMethodText("Xyzzy"), "unknown method: Xyzzy");
  EXPECT_EQ(UnknownMethodText("hlep", {"help", "wait"}),
            "unknown method: hlep; did you mean help?");
  Terminal t;
  std::vector<Value> none;
  EXPECT_EQ(std::get<String>(Invoke(t.ctl(), "getversion", none)), "VER 3.85f");
}

// Values are converted as the component converts a VARIANT: each row gives the value and the
// parameter (method, index), and what the method receives, or nothing for a refusal.
TEST(Invoke, ArgumentsAreCoercedAsTheComponentCoercesThem) {
  const MethodInfo& orvant = *LookupMethod("SetUpOrvantPlus");  // Model: Byte
  const MethodInfo& ocx = *LookupMethod("SetConfigOCX");        // iValue: Integer
  const MethodInfo& tcp = *LookupMethod("OpenPortTCP");         // sAddress, iRemotePort: Port
  const MethodInfo& trama = *LookupMethod("SendTrama");         // OP Byte, NA Integer, Arg Byte()
  std::size_t boolIndex = 0;
  const MethodInfo* withBool = nullptr;
  // The first Boolean parameter in the table is searched for instead of being named, so the rows
  // do not depend on a certain method. Setting withBool stops the inner loop, which keeps the
  // index in step with the method.
  for (const MethodInfo& m : MethodTable())
    for (std::size_t i = 0; i < m.paramCount && !withBool; ++i)
      if (m.params[i].type == ParamType::Boolean) {
        withBool = &m;
        boolIndex = i;
      }
  ASSERT_NE(withBool, nullptr);
  // True is -1 as an Integer, with its 16 bits set, and so gives 255 as a Byte, while the number
  // -1 is refused for a Byte. A port below zero passes unchanged: -25536 stands for -25536 + 65536
  // = 40000, but is not rewritten at this stage. An empty String is refused for a number, whereas
  // an Empty value counts as 0.
  struct Case {
    const MethodInfo* m;
    std::size_t index;
    Value given;
    std::optional<Value> taken;
  } cases[] = {
      {&orvant, 0, Value{Long{100}}, Value{Byte{100}}},
      {&orvant, 0, Value{Integer{255}}, Value{Byte{255}}},
      {&orvant, 0, Value{Long{256}}, std::nullopt},
      {&orvant, 0, Value{Integer{-1}}, std::nullopt},
      {&orvant, 0, Value{String{" 100 "}}, Value{Byte{100}}},
      {&orvant, 0, Value{String{"&H64"}}, Value{Byte{100}}},
      {&orvant, 0, Value{String{"0x64"}}, Value{Byte{100}}},
      {&orvant, 0, Value{String{"1e2"}}, std::nullopt},
      {&orvant, 0, Value{String{""}}, std::nullopt},
      {&orvant, 0, Value{true}, Value{Byte{255}}},  // True's low byte
      {&orvant, 0, Value{}, Value{Byte{0}}},        // Empty is 0
      {&orvant, 0, Value{ByteArray{1}}, std::nullopt},
      {&ocx, 1, Value{Long{-32768}}, Value{Integer{-32768}}},
      {&ocx, 1, Value{Long{32768}}, std::nullopt},
      {&ocx, 1, Value{true}, Value{Integer{-1}}},
      {&tcp, 1, Value{Integer{-25536}}, Value{Long{-25536}}},  // port 40000
      {&tcp, 1, Value{Long{65535}}, Value{Long{65535}}},
      {&tcp, 1, Value{Long{-32769}}, std::nullopt},
      {&tcp, 1, Value{String{"40000"}}, Value{Long{40000}}},
      {&tcp, 0, Value{Long{127}}, Value{String{"127"}}},
      {&tcp, 0, Value{false}, Value{String{"False"}}},
      {&trama, 1, Value{Byte{3}}, Value{Integer{3}}},
      {&trama, 2, Value{}, Value{ByteArray{}}},
      {&trama, 2, Value{String{"1,2"}}, std::nullopt},
      {withBool, boolIndex, Value{Long{2}}, Value{true}},
      {withBool, boolIndex, Value{Byte{0}}, Value{false}},
      {withBool, boolIndex, Value{String{"TRUE"}}, Value{true}},
      {withBool, boolIndex, Value{String{"0"}}, Value{false}},
      {withBool, boolIndex, Value{String{"yes"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Coercion works in place, so it gets a copy; the given value is still needed to build the
    // expected error and to compare against after a refusal.
    Value v = c.given;
    SCOPED_TRACE(std::string(c.m->name) + " " + std::to_string(c.index) + " " +
                 DescribeValue(c.given));
    const std::string error = CoerceArgument(*c.m, c.index, v);
    if (c.taken) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(v, *c.taken);
    } else {
      EXPECT_EQ(error, ArgumentError(*c.m, c.index, DescribeValue(c.given)));
      EXPECT_EQ(v, c.given) << "a refused value is left as it was";
    }
  }
}

// The typed call of a method that is given a Long for a Byte reaches the method as a Byte.
TEST(Invoke, ALongThatFitsIsTakenForAByte) {
  Terminal t;
  t.Ready(10);
  std::vector<Value> args{Value{Long{100}}};
  EXPECT_EQ(std::get<Byte>(Invoke(t.ctl(), "SetUpOrvantPlus", args)), 0);
  // The converted Byte replaces the Long in the caller's own vector.
  EXPECT_EQ(args[0], Value{Byte{100}});
  EXPECT_EQ(t.core().ModelVariant, 100);
}

TEST(Invoke, SendTramaThroughTheSurface) {
  Terminal t;
  t.Ready(1);
  std::vector<Value> args{Value{Byte{0x61}}, Value{Integer{1}}, Value{ByteArray{0x02}}};
  EXPECT_EQ(std::get<Byte>(Invoke(t.ctl(), "SendTrama", args)), 0);
  EXPECT_EQ(std::get<Integer>(args[3]), 0);
  // The literal is split because a hex escape takes in the hex digits that follow it, and the
  // first one would swallow 610001028A. The codes of the eight characters 61000102 add up to 18Ah,
  // whose low byte is the closing 8A.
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
  // The socket error is raised while OpenPortRem waits, so the event reaches the handler from
  // inside the open call. The handler copies what it is given for the checks that follow once the
  // call has returned.
  t.wire().onWaitOne = [&] { t.wire().listener->OnSocketError(111, "refused"); };
  t.ctl().OpenPortRem("127.0.0.1");
  EXPECT_EQ(dispid, 62);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<Integer>(got[0]), 111);
  EXPECT_EQ(std::get<String>(got[1]), "refused");
}

}  // namespace
}  // namespace trax
