// traxctl --json as a program sees it: the line protocol, its error lines and its end, and the
// command-line options. No test here opens a link.
#include <string>
#include <vector>

#include "control/methods.h"
#include "control/surface.h"
#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> kAnswerKeys = {"id", "call", "result", "args"};
const std::vector<std::string> kErrorKeys = {"error", "id"};

TEST(TraxctlJson, AnswerHasIdCallResultArgsInOrderAndEchoesTheId) {
  Traxctl t;
  t.Send(R"({"call": "GetVersion", "id": 7})");
  auto a = t.ReadJson();
  ASSERT_TRUE(a);
  EXPECT_EQ(Keys(*a), kAnswerKeys);
  EXPECT_EQ((*a)["id"], 7);
  EXPECT_EQ((*a)["call"], "GetVersion");
  EXPECT_EQ((*a)["result"], "VER 3.85f");
  EXPECT_EQ((*a)["args"], Json::array());

  // Without an id the key is there, with null.
  t.Send(R"({"call": "GetVersion"})");
  a = t.ReadJson();
  ASSERT_TRUE(a);
  EXPECT_EQ(Keys(*a), kAnswerKeys);
  EXPECT_TRUE((*a)["id"].is_null());

  // Any JSON value is echoed as it was given.
  for (const char* id : {R"("text")", R"({"b": [1, 2], "a": null})", "[null]", "-3.5", "true",
                         "null", "18446744073709551615"}) {
    SCOPED_TRACE(id);
    t.Send(std::string(R"({"id": )") + id + R"(, "call": "GetVersion"})");
    a = t.ReadJson();
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["id"].dump(), Json::parse(id).dump());
  }
}

TEST(TraxctlJson, TrailingOptionalParametersTakeTheirDefaultsAndArgsShowEveryValue) {
  // None of these calls opens a link.
  struct Case {
    const char* call;
    const char* args;
    const char* result;
    const char* argsOut;
  };
  const Case cases[] = {
      {"OpenPortCom", "[0]", "2", R"([0, "19200,n,8,1"])"},
      // An empty settings text is replaced, and the new text handed back.
      {"OpenPortCom", R"([0, ""])", "2", R"([0, "19200,n,8,1"])"},
      {"OpenPortTCP", R"([""])", "3", R"(["", 1001, 0])"},
      {"OpenPortRem", R"(["", 7])", "3", R"(["", 7, 0])"},
      {"OpenPortUDP", R"([""])", "3", R"(["", 5500, 5501])"},
      {"OpenPort", R"([0, "", 1001])", "3", R"([0, "", 1001, 0])"},
      // The edges of the ranges are accepted.
      {"OpenPortTCP", R"(["", 32767, -32768])", "3", R"(["", 32767, -32768])"},
      // Ports run to 65535.
      {"OpenPortUDP", R"(["", 40000, 65535])", "3", R"(["", 40000, 65535])"},
      {"OpenPort", R"([0, "", 2147483647, -2147483648])", "11",
       R"([0, "", 2147483647, -2147483648])"},
      {"SetConfigOCX", R"(["par_tcp_tout", 10])", "1", R"(["par_tcp_tout", 10])"},
      {"ClosePort", "[]", "null", "[]"},
  };
  Traxctl t;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.args);
    auto r = t.Call(c.call, Json::parse(c.args));
    ASSERT_FALSE(r.answer.is_null());
    // A call that does not return 0 also says why.
    const Json result = Json::parse(c.result);
    std::vector<std::string> keys = kAnswerKeys;
    if (result.is_number() && result != 0) keys.push_back("detail");
    EXPECT_EQ(Keys(r.answer), keys);
    if (keys.size() > kAnswerKeys.size()) {
      EXPECT_FALSE(r.answer["detail"].get<std::string>().empty());
    }
    EXPECT_EQ(r.answer["result"], result);
    EXPECT_EQ(r.answer["args"], Json::parse(c.argsOut));
    EXPECT_TRUE(r.before.empty());
  }
  // "args" may be left out.
  t.Send(R"({"call": "ClosePort", "id": 1})");
  auto a = t.ReadJson();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["args"], Json::array());
}

TEST(TraxctlJson, ANonZeroResultCarriesItsDetail) {
  struct Case {
    const char* call;
    const char* args;
    int result;
    const char* detail;
  };
  const Case cases[] = {
      {"TestNodeLink", "[]", 1, "TestNodeLink: no link is open"},
      {"OpenPortCom", "[0]", 2, "port number 0"},
      {"OpenPortTCP", R"([""])", 3, "empty address"},
      // A UDP link needs no peer to open; the display text then holds a character that
      // Windows-1252 lacks.
      {"OpenPortUDP", R"(["127.0.0.1", 9, 0])", 0, nullptr},
      {"SetUpORVANT", "[]", 0, nullptr},
      {"WriteDisplay", R"(["aΩ"])", 255,
       "display text: the character U+03A9 at position 2 is not in CP1252"},
      {"ClosePort", "[]", -1, nullptr},
      {"SetConfigOCX", R"(["PAR_X", 1])", 1,
       R"(unknown key "PAR_X" (PAR_TCP_TOUT, PAR_RETRY_TOUT or PAR_RETRY_NUM))"},
  };
  Traxctl t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    auto r = t.Call(c.call, Json::parse(c.args));
    if (c.result < 0) continue;
    EXPECT_EQ(r.answer["result"], c.result);
    if (c.detail)
      EXPECT_EQ(r.answer["detail"], c.detail);
    else
      EXPECT_FALSE(r.answer.contains("detail"));
  }
  EXPECT_FALSE(t.Call("GetVersion").answer.contains("detail"));
}

TEST(TraxctlJson, RejectedLinesGetOneErrorLineAndTraxctlGoesOn) {
  struct Case {
    const char* line;
    const char* id;  // the id the error line must carry
  };
  const Case cases[] = {
      {"not json", "null"},
      {"[1, 2]", "null"},
      {R"("GetVersion")", "null"},
      {"42", "null"},
      {"{\"call\": \"GetVersion\", \"id\": \"\xff\"}", "null"},  // not UTF-8: not JSON
      {R"({"call": "GetVersion", "id": 1} {"call": "GetVersion"})", "null"},
      {R"({"id": 1})", "1"},
      {R"({"call": 5, "id": 2})", "2"},
      {R"({"call": "NoSuchMethod", "id": 3})", "3"},
      {R"({"call": "getversoin", "id": 4})", "4"},
      {R"({"call": "OpenPortTCP", "args": [[5]], "id": 5})", "5"},
      {R"({"call": "OpenPortCom", "args": [256], "id": 6})", "6"},
      {R"({"call": "OpenPortCom", "args": [-1], "id": 7})", "7"},
      {R"({"call": "OpenPortCom", "args": ["x"], "id": 8})", "8"},
      {R"({"call": "OpenPortTCP", "args": ["127.0.0.1", 3.25], "id": 9})", "9"},
      {R"({"call": "OpenPortTCP", "args": ["127.0.0.1", 3.5]})", "null"},
      {R"({"call": "OpenPortTCP", "args": ["127.0.0.1", 65536], "id": 11})", "11"},
      {R"({"call": "OpenPort", "args": [0, "127.0.0.1", 2147483648], "id": 12})", "12"},
      {R"({"call": "OpenPortTCP", "args": [], "id": 13})", "13"},
      {R"({"call": "OpenPortTCP", "id": 14})", "14"},
      {R"({"call": "SetConfigOCX", "args": ["PAR_TCP_TOUT"], "id": 15})", "15"},
      {R"({"call": "GetVersion", "args": [1], "id": 16})", "16"},
      {R"({"call": "OpenPortTCP", "args": ["", 1, 2, 3], "id": 17})", "17"},
      {R"({"call": "OpenPortTCP", "args": "127.0.0.1", "id": 18})", "18"},
      {R"({"quit": false, "id": 19})", "19"},
  };
  Traxctl t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    t.Send(c.line);
    // The next line is the error: a method that was called anyway would answer or raise.
    auto e = t.ReadJson();
    ASSERT_TRUE(e);
    EXPECT_EQ(Keys(*e), kErrorKeys) << e->dump();
    EXPECT_TRUE((*e)["error"].is_string() && !(*e)["error"].get<std::string>().empty());
    EXPECT_EQ((*e)["id"], Json::parse(c.id));
  }
  // Blank lines are skipped without a word.
  t.Send("");
  t.Send(" \t ");
  t.Send(R"({"call": "GetVersion", "id": "after"})");
  auto a = t.ReadJson();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], "after");
  EXPECT_EQ((*a)["result"], "VER 3.85f");
}

// A valid value of each type, for the arguments before the one under test.
Json Placeholder(trax::ParamType t) {
  switch (t) {
    case trax::ParamType::Boolean:
      return false;
    case trax::ParamType::Text:
    case trax::ParamType::Bytes:
      return "";
    case trax::ParamType::ByteArray:
      return Json::array();
    default:
      return 0;
  }
}

// Values that a parameter of each type must refuse: out of its range, of no type that
// converts to it, or with a fraction. (A number of another width that fits, a numeric text, a
// Boolean for a number and a number for a text are taken, as the component takes them.)
std::vector<Json> Refused(trax::ParamType t) {
  auto p = [](const char* s) { return Json::parse(s); };
  switch (t) {
    case trax::ParamType::Byte:
      return {p("256"), p("-1"), p("1.5"), p(R"("x")"), p(R"("256")"), p("null"), p("[1]")};
    case trax::ParamType::Integer:
      return {p("32768"), p("-32769"), p("2.5"), p(R"("1e3")"), p("[1]")};
    case trax::ParamType::Long:
      return {p("2147483648"), p("-2147483649"), p("0.5"), p(R"("")"), p("{}")};
    case trax::ParamType::Port:
      return {p("65536"), p("-32769"), p("80.5"), p(R"("port")"), p("null")};
    case trax::ParamType::Boolean:
      return {p(R"("yes")"), p("null"), p("[]"), p("{}")};
    case trax::ParamType::Text:
      return {p("null"), p(R"(["x"])"), p("{}"), p("0.5")};
    case trax::ParamType::Bytes:
      return {p(R"("\u0100")"), p(R"("a\u20acb")"), p("null"), p("[1]")};
    case trax::ParamType::ByteArray:
      return {p("[256]"), p("[-1]"), p("[1.5]"), p(R"(["1"])"), p(R"("1,2")"), p("3"), p("[[1]]")};
  }
  return {};
}

// Every parameter of every method in the table refuses values of the wrong type or range, a
// required argument left out and an argument too many: each is an error line, never a call.
TEST(TraxctlJson, EveryMethodOfTheTableRefusesWrongArguments) {
  Traxctl t;
  int n = 0;
  // False when traxctl did not answer at all: the test then stops rather than wait on.
  auto expectError = [&](const std::string& method, const Json& args) {
    SCOPED_TRACE(method + " " + args.dump());
    Json id = ++n;
    Json request = Json::object();
    request["call"] = method;
    request["args"] = args;
    request["id"] = id;
    t.SendJson(request);
    auto e = t.ReadJson();
    if (!e) {
      ADD_FAILURE() << "no answer";
      return false;
    }
    EXPECT_TRUE(e->contains("error")) << e->dump();
    EXPECT_EQ((*e)["id"], id);
    return true;
  };
  for (const trax::MethodInfo& m : trax::MethodTable()) {
    const std::string name(m.name);
    Json prefix = Json::array();
    std::size_t required = 0;
    for (std::size_t i = 0; i < m.paramCount; ++i) {
      const trax::ParamInfo& p = m.params[i];
      for (const Json& bad : Refused(p.type)) {
        Json args = prefix;
        args.push_back(bad);
        if (!expectError(name, args)) return;
      }
      prefix.push_back(Placeholder(p.type));
      if (!trax::IsOptional(p.mode)) required = i + 1;
    }
    if (required > 0) {
      Json shorter = prefix;
      shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(required - 1), shorter.end());
      if (!expectError(name, shorter)) return;
    }
    Json longer = prefix;
    longer.push_back(0);
    if (!expectError(name, longer)) return;
  }
  auto r = t.Call("GetVersion");
  EXPECT_EQ(r.answer["result"], "VER 3.85f");
}

// The first method of the table with a parameter of type t and its index, or nullptr.
const trax::MethodInfo* FirstWith(trax::ParamType t, std::size_t& index) {
  for (const auto& m : trax::MethodTable())
    for (std::size_t i = 0; i < m.paramCount; ++i)
      if (m.params[i].type == t) {
        index = i;
        return &m;
      }
  return nullptr;
}

// Arguments for a call of m with v at index and placeholders for the other required ones.
Json ArgsWith(const trax::MethodInfo& m, std::size_t index, const Json& v) {
  Json args = Json::array();
  for (std::size_t i = 0; i < m.paramCount; ++i) {
    if (i > index && trax::IsOptional(m.params[i].mode)) break;
    args.push_back(i == index ? v : Placeholder(m.params[i].type));
  }
  return args;
}

// No link is open, so the command guard turns the call down; the args show the value as the
// method kept it, which for a value nobody changes is the value given.
TEST(TraxctlJson, ByteArrayArgumentsRunFromIndex1AndComeBackUnchanged) {
  std::size_t index = 0;
  const trax::MethodInfo* m = FirstWith(trax::ParamType::ByteArray, index);
  if (!m) GTEST_SKIP() << "no method of the table has a Byte() parameter yet";
  Traxctl t;
  Json array = Json::parse("[1, 2, 255, 0]");
  auto r = t.Call(std::string(m->name), ArgsWith(*m, index, array));
  ASSERT_TRUE(r.answer.contains("result")) << r.answer.dump();
  EXPECT_EQ(r.answer["args"][index], array);
}

TEST(TraxctlJson, BooleansAreTrueFalseOrANumberThatIsTrueWhenNotZero) {
  std::size_t index = 0;
  const trax::MethodInfo* m = FirstWith(trax::ParamType::Boolean, index);
  if (!m) GTEST_SKIP() << "no method of the table has a Boolean parameter yet";
  if (trax::IsByRef(m->params[index].mode)) GTEST_SKIP() << "the first Boolean is by reference";
  Traxctl t;
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"false", false}, {"0", false},
                                                {"-1", true},   {"2", true},      {"0.5", true},
                                                {"0.0", false}};
  for (const auto& [given, shown] : cases) {
    SCOPED_TRACE(given);
    auto r = t.Call(std::string(m->name), ArgsWith(*m, index, Json::parse(given)));
    ASSERT_TRUE(r.answer.contains("result")) << r.answer.dump();
    EXPECT_EQ(r.answer["args"][index], shown);
  }
}

TEST(TraxctlJson, ByteStringsMapEachCharacterUpToU00FFToOneByte) {
  std::size_t index = 0;
  const trax::MethodInfo* m = FirstWith(trax::ParamType::Bytes, index);
  if (!m) GTEST_SKIP() << "no method of the table has a byte-string parameter yet";
  Traxctl t;
  const std::string name(m->name);
  // U+0100 has no byte; U+00FF and U+0000 have.
  auto refused = t.Call(name, ArgsWith(*m, index, Json("\u0100")));
  EXPECT_TRUE(refused.answer.contains("error")) << refused.answer.dump();
  Json bytes = Json::parse(R"("\u00ff\u0000A\u0080")");
  auto r = t.Call(name, ArgsWith(*m, index, bytes));
  ASSERT_TRUE(r.answer.contains("result")) << r.answer.dump();
  if (!trax::IsByRef(m->params[index].mode)) {
    EXPECT_EQ(r.answer["args"][index], bytes);
  }
}

TEST(TraxctlJson, QuitEndsAtOnceAndLaterLinesAreNotRead) {
  Traxctl t;
  t.Send("{\"quit\": true}\n{\"call\": \"GetVersion\", \"id\": 1}");
  EXPECT_EQ(t.ReadAll(), "");
  EXPECT_EQ(t.ExitCode(), 0);
}

TEST(TraxctlJson, EndOfInputExits0) {
  Traxctl t;
  t.Send(R"({"call": "GetVersion", "id": 1})");
  t.CloseInput();
  auto a = t.ReadJson();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], 1);
  EXPECT_EQ(t.ReadAll(), "");
  EXPECT_EQ(t.ExitCode(), 0);
}

TEST(TraxctlOptions, CodePage) {
  struct Case {
    const char* name;
    int exit;
  };
  const Case cases[] = {{"CP1252", 0}, {"ISO-8859-15", 0}, {"NO-SUCH-PAGE", 2}, {"UTF-8", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Traxctl t({"--json", "--codepage", c.name});
    t.CloseInput();
    EXPECT_EQ(t.ReadAll(), "");
    EXPECT_EQ(t.ExitCode(), c.exit);
    if (c.exit != 0) {
      EXPECT_NE(t.Stderr().find(c.name), std::string::npos) << t.Stderr();
    }
  }
}

TEST(TraxctlOptions, SerialDeviceWantsNumberEqualsPath) {
  for (const char* bad : {"x", "0=/dev/null", "256=/dev/null", "1=", "=/dev/null"}) {
    SCOPED_TRACE(bad);
    Traxctl t({"--json", "--serial-device", bad});
    t.CloseInput();
    EXPECT_EQ(t.ExitCode(), 2);
    EXPECT_FALSE(t.Stderr().empty());
  }
  Traxctl ok({"--json", "--serial-device", "1=/dev/null", "--serial-device", "2=/dev/zero"});
  ok.CloseInput();
  EXPECT_EQ(ok.ExitCode(), 0);
}

TEST(TraxctlOptions, HelpDescribesBothModesWithExamples) {
  Traxctl t({"--help"});
  std::string help = t.ReadAll();
  EXPECT_EQ(t.ExitCode(), 0);
  for (const char* part : {"--json", "--serial-device", "--codepage", "CP1252", "traxctl> ",
                           R"({"call": )", R"({"quit": true})"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace traxctl_test
