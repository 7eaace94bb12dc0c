// traxd against simulated terminals over real sockets on 127.0.0.1: states through flaps and
// dead peers, the log collected once, access verdicts, the event stream and its resume, the
// API's errors, the token, the metrics, terminals added and removed at run time and on SIGHUP.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/traxd/traxd_harness.h"

#if defined(TRAXD_PATH) && defined(TRAXSIM_PATH)

namespace {

using namespace traxd_test;

TEST(TraxdService, AFleetComesOnlineAtOnceAndItsLogsAreStoredOnce) {
  TempDir dir;
  Sim a, b, c;
  // One listener that never completes a connect: it holds up none of the others.
  Sim silent({"--unreachable"});
  Json config = {
      {"terminals",
       {TerminalConfig("a", a.link()), TerminalConfig("b", b.link()), TerminalConfig("c", c.link()),
        TerminalConfig("silent", silent.link(), {{"connectTicks", 40}}),
        TerminalConfig("refused", "tcp://127.0.0.1:" + std::to_string(FreeTcpPort()))}}};
  const auto start = Clock::now();
  Traxd d(dir, config);
  ASSERT_TRUE(d.up()) << d.Errors();
  for (const char* name : {"a", "b", "c"})
    EXPECT_TRUE(WaitFor([&] { return d.State(name) == "online"; }, 5s)) << name;
  // All three long before the silent one's connect time (4 s) has run out: it holds up none.
  EXPECT_LT(Clock::now() - start, 3500ms);
  EXPECT_EQ(d.State("silent"), "connecting");
  EXPECT_TRUE(WaitFor([&] { return d.State("silent") == "offline"; }, 8s));
  auto refused = d.Get("/api/terminals/refused").body;
  EXPECT_TRUE(WaitFor(
      [&] {
        refused = d.Get("/api/terminals/refused").body;
        return refused.value("state", "") == "offline";
      },
      5s));
  EXPECT_NE(refused.value("lastFailure", "").find("open failed"), std::string::npos) << refused;

  // traxsim's log holds 3 entries: each stored once, however often the log is read.
  EXPECT_TRUE(WaitFor([&] { return d.Log().size() == 9; }, 5s));
  std::this_thread::sleep_for(1200ms);  // more rounds of reading
  auto all = d.Log();
  EXPECT_EQ(all.size(), 9u);
  std::set<std::string> keys;
  for (const Json& e : all)
    keys.insert(e["terminal"].get<std::string>() + "/" +
                std::to_string(e["generation"].get<int>()) + "/" +
                std::to_string(e["entry"].get<int>()));
  EXPECT_EQ(keys.size(), 9u);
  EXPECT_EQ(all[0]["logId"], "00001230");
  EXPECT_EQ(all[0]["fingerprintId"], "00000000000000001230");

  // Paged by the cursor.
  auto page = d.Get("/api/log?terminal=b&limit=2").body;
  ASSERT_EQ(page["entries"].size(), 2u);
  EXPECT_TRUE(page["more"].get<bool>());
  auto rest = d.Get("/api/log?terminal=b&limit=2&after=" + page["next"].dump()).body;
  ASSERT_EQ(rest["entries"].size(), 1u);
  EXPECT_EQ(rest["entries"][0]["entry"], 2);

  auto t = d.Get("/api/terminals/a").body;
  EXPECT_EQ(t["logStored"], 3);
  EXPECT_FALSE(t["firmware"].get<std::string>().empty());
  auto metrics = d.Get("/metrics").text;
  EXPECT_NE(metrics.find("traxd_terminals{state=\"online\"} 3"), std::string::npos) << metrics;
  // The two that cannot be reached are offline or connecting again.
  EXPECT_NE(metrics.find("traxd_terminals{state=\"setting up\"} 0"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("traxd_log_entries_stored_total 9"), std::string::npos) << metrics;
}

TEST(TraxdService, ATerminalOnASerialLineComesOnlineAndItsLogIsStored) {
  TempDir dir;
  Sim a({}, true);
  Traxd d(dir, {{"terminals", {TerminalConfig("serial", a.link(), {{"serial", "19200,n,8,1"}})}}});
  ASSERT_TRUE(d.up()) << d.Errors();
  EXPECT_TRUE(WaitFor([&] { return d.State("serial") == "online"; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return d.Log("serial").size() == 3; }, 5s));
}

TEST(TraxdService, AFlapAndADeadPeerTakeATerminalOfflineAndItComesBack) {
  TempDir dir;
  Sim a;
  Traxd d(dir, {{"terminals", {TerminalConfig("a", a.link(), {{"logPollSeconds", 0}})}}});
  ASSERT_TRUE(d.up()) << d.Errors();
  ASSERT_TRUE(WaitFor([&] { return d.State("a") == "online"; }, 5s));

  // The terminal closes the connection: offline with the reason, then online again after the
  // first step of the back-off (0.5 to 1 s).
  a.Command("close");
  Json t;
  ASSERT_TRUE(WaitFor(
      [&] {
        t = d.Get("/api/terminals/a").body;
        return t.value("state", "") != "online";
      },
      3s));
  ASSERT_TRUE(WaitFor([&] { return d.State("a") == "online"; }, 5s));
  t = d.Get("/api/terminals/a").body;
  EXPECT_EQ(t["reconnects"], 1);
  EXPECT_NE(t["lastFailure"].get<std::string>().find("closed the connection"), std::string::npos)
      << t;

  // It stops answering while the connection stays: the idle link test notices it within the
  // dead-peer time (2 s) and the answer time of the test (3 attempts of 0.3 s).
  a.Command("drop 1");
  const auto start = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return d.State("a") != "online"; }, 5s));
  EXPECT_LT(Clock::now() - start, 3500ms);
  t = d.Get("/api/terminals/a").body;
  EXPECT_NE(t["lastFailure"].get<std::string>().find("dead peer"), std::string::npos) << t;
  a.Command("drop 0");
  EXPECT_TRUE(WaitFor([&] { return d.State("a") == "online"; }, 8s));
  EXPECT_NE(d.Get("/metrics").text.find("traxd_reconnects_total 2"), std::string::npos);
}

// The timer of this host's established TCP connection to 127.0.0.1:remotePort, as the
// system shows it in /proc/net/tcp: which one runs (2 is keepalive) and the seconds left.
struct ConnectionTimer {
  int which = -1;
  double seconds = 0;
};
std::optional<ConnectionTimer> TimerTo(int remotePort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", static_cast<unsigned>(remotePort));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (remote != want || state != "01" || timer.size() < 4) continue;
    ConnectionTimer t;
    t.which = std::stoi(timer.substr(0, 2), nullptr, 16);
    t.seconds = static_cast<double>(std::stoul(timer.substr(3), nullptr, 16)) /
                static_cast<double>(::sysconf(_SC_CLK_TCK));
    return t;
  }
  return std::nullopt;
}

TEST(TraxdService, ATcpTerminalsKeepAliveFollowsItsDeadPeerTime) {
  // 30 s: the first probe after 15 s of silence; 4 s: after 2 s. Neither is the control's
  // default of 5 s. The connection's keepalive timer shows the time left until it fires.
  TempDir dir;
  Sim slow, quick;
  Traxd d(
      dir,
      {{"terminals",
        {TerminalConfig("slow", slow.link(), {{"logPollSeconds", 0}, {"deadPeerSeconds", 30}}),
         TerminalConfig("quick", quick.link(), {{"logPollSeconds", 0}, {"deadPeerSeconds", 4}})}}});
  ASSERT_TRUE(d.up()) << d.Errors();
  ASSERT_TRUE(
      WaitFor([&] { return d.State("slow") == "online" && d.State("quick") == "online"; }, 5s));
  // Sampled until no other timer (an acknowledgement's retransmission) runs in its place.
  std::optional<ConnectionTimer> s, q;
  ASSERT_TRUE(WaitFor(
      [&] {
        s = TimerTo(slow.port());
        q = TimerTo(quick.port());
        return s && q && s->which == 2 && q->which == 2;
      },
      3s))
      << (s ? s->which : -1) << " " << (q ? q->which : -1);
  EXPECT_GT(s->seconds, 5.0);  // less than 10 s have passed since the connection was made
  EXPECT_LE(s->seconds, 15.0);
  EXPECT_LE(q->seconds, 2.0);
}

TEST(TraxdService, IdentificationRequestsAreAnsweredFromTheTable) {
  TempDir dir;
  Sim a;
  Traxd d(dir, {{"terminals", {TerminalConfig("a", a.link(), {{"logPollSeconds", 0}})}}});
  ASSERT_TRUE(d.up()) << d.Errors();
  ASSERT_TRUE(WaitFor([&] { return d.State("a") == "online"; }, 5s));
  EXPECT_EQ(d.Post("/api/access/allowed", R"({"fpid": "1234"})").status, 200);
  EXPECT_EQ(d.Post("/api/access/allowed", R"({"fpid": "12g4"})").status, 400);

  a.Command("idreq 1234");
  EXPECT_TRUE(a.Shown("verdict 1", 3s));
  a.Command("idreq 5678");
  EXPECT_TRUE(a.Shown("verdict 0", 3s));
  a.Command("idreq2 00000000000000001234");
  EXPECT_TRUE(a.Shown("verdict 0", 3s));  // the long form is another id
  Json decisions;
  EXPECT_TRUE(WaitFor(
      [&] { return (decisions = d.Get("/api/access/decisions?terminal=a").body).size() == 3; }, 3s))
      << decisions;
  ASSERT_EQ(decisions.size(), 3u) << decisions;
  auto find = [&](const std::string& form, const std::string& fpid) -> const Json* {
    for (const Json& j : decisions)
      if (j["form"] == form && j["fpid"] == fpid) return &j;
    return nullptr;
  };
  const Json* allowed = find("IdentificationRequest", "1234");
  const Json* denied = find("IdentificationRequest", "5678");
  const Json* longForm = find("IdentificationRequestV2", "00000000000000001234");
  ASSERT_TRUE(allowed && denied && longForm) << decisions;
  EXPECT_EQ((*allowed)["verdict"], 1);
  EXPECT_EQ((*allowed)["reason"], "in the allowed ids");
  EXPECT_EQ((*denied)["verdict"], 0);
  EXPECT_EQ((*denied)["reason"], "not in the allowed ids");
  EXPECT_EQ((*longForm)["verdict"], 0);
  // The newest first: the first decision, made before the others were asked for, is last.
  EXPECT_EQ(&decisions.back(), allowed) << decisions;
}

TEST(TraxdService, AWebhookDecidesAndOneThatNeverAnswersGivesTheFallbackInTime) {
  TempDir dir;
  httplib::Server hook;
  std::atomic<bool> hang{false};
  std::mutex m;
  std::vector<Json> asked;
  hook.Post("/verdict", [&](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(m);
      asked.push_back(j);
    }
    if (hang) std::this_thread::sleep_for(1500ms);
    res.set_content(Json{{"allow", j.value("fpid", "") == "1234"}}.dump(), "application/json");
  });
  const int hookPort = hook.bind_to_any_port("127.0.0.1");
  std::thread server([&] { hook.listen_after_bind(); });
  Sim a;
  Json access = {
      {"mode", "webhook"}, {"url", "http://127.0.0.1:" + std::to_string(hookPort) + "/verdict"},
      {"deadlineMs", 400}, {"allow", 1},
      {"deny", 0},         {"fallback", "deny"}};
  {
    Traxd d(dir, {{"terminals",
                   {TerminalConfig("a", a.link(), {{"logPollSeconds", 0}, {"access", access}})}}});
    ASSERT_TRUE(d.up()) << d.Errors();
    ASSERT_TRUE(WaitFor([&] { return d.State("a") == "online"; }, 5s));
    a.Command("idreq 1234");
    EXPECT_TRUE(a.Shown("verdict 1", 3s));
    a.Command("idreq 4321");
    EXPECT_TRUE(a.Shown("verdict 0", 3s));
    hang = true;
    const auto start = Clock::now();
    a.Command("idreq 1234");
    EXPECT_TRUE(a.Shown("verdict 0", 3s));
    // Within the deadline and the terminal's round trip, though the webhook still thinks.
    EXPECT_LT(Clock::now() - start, 1200ms);
    auto decisions = d.Get("/api/access/decisions").body;
    ASSERT_EQ(decisions.size(), 3u) << decisions;
    EXPECT_NE(decisions[0]["reason"].get<std::string>().find("did not answer in time"),
              std::string::npos)
        << decisions;
    EXPECT_EQ(decisions[1]["reason"], "the webhook denied");
    EXPECT_EQ(decisions[2]["reason"], "the webhook allowed");
    std::lock_guard lock(m);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0]["terminal"], "a");
    EXPECT_EQ(asked[0]["form"], "IdentificationRequest");
  }
  hook.stop();
  server.join();
}

// The events of an SSE stream read for a while: (id, event name, data).
struct StreamEvent {
  long long id;
  std::string name;
  Json data;
};
// clean: set to whether the stream ended as a whole (its last chunk came), rather than cut.
std::vector<StreamEvent> ReadStream(const Traxd& d, httplib::Headers headers,
                                    std::chrono::milliseconds during,
                                    const std::function<bool(const StreamEvent&)>& stop,
                                    bool* clean = nullptr) {
  std::vector<StreamEvent> events;
  std::string buf;
  const auto deadline = Clock::now() + during;
  auto c = d.Client();
  c.set_read_timeout(during + 1s);
  auto result = c.Get("/api/events", headers, [&](const char* data, std::size_t n) {
    buf.append(data, n);
    for (std::size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
      std::string block = buf.substr(0, end);
      buf.erase(0, end + 2);
      StreamEvent e{0, "", nullptr};
      std::istringstream lines(block);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("id: ", 0) == 0) e.id = std::stoll(line.substr(4));
        if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) e.data = Json::parse(line.substr(6), nullptr, false);
      }
      if (e.id == 0) continue;  // a comment
      events.push_back(e);
      if (stop(e)) return false;
    }
    return Clock::now() < deadline;
  });
  if (clean) *clean = result && result.error() == httplib::Error::Success;
  return events;
}

TEST(TraxdService, TheEventStreamCarriesEveryTerminalsEventsAndResumes) {
  TempDir dir;
  Sim a, b;
  Traxd d(dir, {{"terminals",
                 {TerminalConfig("a", a.link(), {{"logPollSeconds", 0}}),
                  TerminalConfig("b", b.link(), {{"logPollSeconds", 0}})}}});
  ASSERT_TRUE(d.up()) << d.Errors();
  ASSERT_TRUE(WaitFor([&] { return d.State("a") == "online" && d.State("b") == "online"; }, 5s));
  std::thread keys([&] {
    std::this_thread::sleep_for(300ms);
    a.Command("key 7");
    b.Command("key 8");
  });
  int seen = 0;
  auto live = ReadStream(d, {}, 4s, [&](const StreamEvent& e) {
    if (e.name == "OnKey") ++seen;
    return seen == 2;
  });
  keys.join();
  ASSERT_EQ(seen, 2);
  std::map<std::string, std::string> keyOf;
  long long firstKey = 0;
  for (const StreamEvent& e : live)
    if (e.name == "OnKey") {
      keyOf[e.data["terminal"]] = e.data["args"][0];
      if (!firstKey) firstKey = e.id;
      EXPECT_FALSE(e.data["time"].get<std::string>().empty());
    }
  EXPECT_EQ(keyOf["a"], "7");
  EXPECT_EQ(keyOf["b"], "8");

  // From the stored events: every event after the one given, in order, from the start (the
  // state changes of the opens) on.
  auto resumed = ReadStream(d, {{"Last-Event-ID", "0"}}, 3s,
                            [&](const StreamEvent& e) { return e.id >= firstKey; });
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.front().id, 1);
  for (std::size_t i = 1; i < resumed.size(); ++i) EXPECT_EQ(resumed[i].id, resumed[i - 1].id + 1);
  EXPECT_EQ(resumed.front().name, "StateChanged");
  EXPECT_EQ(resumed.back().id, firstKey);
  EXPECT_EQ(resumed.back().name, "OnKey");

  // ... also after a restart of traxd, from the database. SIGTERM ends it cleanly, while the
  // stream is open: the stream ends with its last chunk (a browser tells a cut one as a failed
  // request).
  bool clean = false;
  std::thread client([&] {
    ReadStream(
        d, {}, 8s, [](const StreamEvent&) { return false; }, &clean);
  });
  std::this_thread::sleep_for(200ms);
  const auto stopping = Clock::now();
  EXPECT_EQ(d.Stop(), 0) << d.Errors();
  client.join();
  EXPECT_LT(Clock::now() - stopping, 3s);
  EXPECT_TRUE(clean);
  Traxd again(dir, {{"terminals", Json::array()}});
  ASSERT_TRUE(again.up()) << again.Errors();
  auto stored = ReadStream(again, {{"Last-Event-ID", std::to_string(firstKey - 1)}}, 3s,
                           [&](const StreamEvent& e) { return e.id >= firstKey; });
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.front().id, firstKey);
  EXPECT_EQ(stored.front().name, "OnKey");
}

TEST(TraxdService, CallsAndTheApisErrors) {
  TempDir dir;
  Sim a;
  Traxd d(dir, {{"terminals", {TerminalConfig("a", a.link(), {{"logPollSeconds", 0}})}}});
  ASSERT_TRUE(d.up()) << d.Errors();
  ASSERT_TRUE(WaitFor([&] { return d.State("a") == "online"; }, 5s));

  // A call and its completion, as traxctl's "await" line has them.
  auto r = d.Post("/api/terminals/a/call", R"({"method": "GetTALogCount", "id": 5})");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["id"], 5);
  EXPECT_EQ(r.body["result"], 0);
  EXPECT_EQ(r.body["completion"]["event"], "AnsGetTALogCount");
  EXPECT_EQ(r.body["completion"]["args"], Json::parse("[0, 0, 3]"));
  r = d.Post("/api/terminals/a/call", R"({"method": "WriteDisplay", "args": ["Café"]})");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(a.Shown("display", 2s));

  struct Case {
    const char* what;
    std::function<Traxd::Answer()> request;
    int status;
    const char* says;
  } cases[] = {
      {"unknown terminal", [&] { return d.Get("/api/terminals/nobody"); }, 404, "no terminal"},
      {"bad name", [&] { return d.Get("/api/terminals/a%20b"); }, 400, "not a terminal name"},
      {"call to an unknown terminal",
       [&] { return d.Post("/api/terminals/nobody/call", R"({"method": "TestNodeLink"})"); }, 404,
       "no terminal"},
      {"unknown method", [&] { return d.Post("/api/terminals/a/call", R"({"method": "Fly"})"); },
       400, "unknown method: Fly"},
      {"wrong type",
       [&] {
         return d.Post("/api/terminals/a/call", R"({"method": "WriteDisplay", "args": [[5]]})");
       },
       400, "takes a String, got an array"},
      {"missing argument",
       [&] { return d.Post("/api/terminals/a/call", R"({"method": "WriteDisplay"})"); }, 400,
       "missing argument"},
      {"not JSON", [&] { return d.Post("/api/terminals/a/call", "{"); }, 400, "not JSON"},
      {"not an object", [&] { return d.Post("/api/terminals/a/call", "[1]"); }, 400,
       "not a JSON object"},
      {"too deep",
       [&] {
         return d.Post("/api/terminals/a/call", std::string(100, '[') + std::string(100, ']'));
       },
       400, "nested deeper"},
      {"too large",
       [&] {
         return d.Post("/api/terminals/a/call", R"({"method": "WriteDisplay", "args": [")" +
                                                    std::string(70000, 'x') + "\"]}");
       },
       413, "64 KiB"},
      {"the link is the service's",
       [&] { return d.Post("/api/terminals/a/call", R"({"method": "ClosePort"})"); }, 409,
       "opens and closes"},
      {"refused by the control (a text the code page lacks)",
       [&] {
         return d.Post("/api/terminals/a/call", R"({"method": "WriteDisplay", "args": ["Ω"]})");
       },
       422, "U+03A9"},
      {"bad cursor", [&] { return d.Get("/api/log?after=-1"); }, 400, "cursor"},
      {"bad limit", [&] { return d.Get("/api/log?limit=100000"); }, 400, "limit"},
      {"bad before", [&] { return d.Get("/api/log?before=0"); }, 400, "before"},
      {"bad day", [&] { return d.Get("/api/log?day=2026-13-01"); }, 400, "YYYY-MM-DD"},
      {"day not a date", [&] { return d.Get("/api/log?day=2026-1-011"); }, 400, "YYYY-MM-DD"},
      {"bad order", [&] { return d.Get("/api/log?order=up"); }, 400, "order"},
      {"bad terminal to add", [&] { return d.Post("/api/terminals", R"({"name": "x"})"); }, 400,
       "link"},
      {"removing an unknown terminal", [&] { return d.Delete("/api/terminals/nobody"); }, 404,
       "no terminal"},
  };
  for (const Case& c : cases) {
    auto answer = c.request();
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.text;
    EXPECT_NE(answer.text.find(c.says), std::string::npos) << c.what << ": " << answer.text;
  }
  // The refusal carries the control's detail.
  r = d.Post("/api/terminals/a/call", R"({"method": "WriteDisplay", "args": ["Ω"]})");
  EXPECT_NE(r.body.value("result", 0), 0) << r.text;
  EXPECT_FALSE(r.body.value("detail", "").empty()) << r.text;

  // Calls one after another on one connection are not held up: an answer's body is not left
  // waiting for the client's delayed acknowledgement of its head (tens of ms a call).
  {
    auto c = d.Client();
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    const std::string call = R"({"method": "TestNodeLink"})";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
      auto answer = c.Post("/api/terminals/a/call", call, "application/json");
      ASSERT_TRUE(answer && answer->status == 200);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  }

  // The tables, for clients.
  auto tables = d.Get("/api/methods").body;
  ASSERT_TRUE(tables["methods"].is_array());
  bool found = false;
  for (const Json& m : tables["methods"])
    if (m["name"] == "GetTALog") found = m["answers"].size() == 2;
  EXPECT_TRUE(found);
  EXPECT_FALSE(tables["events"].empty());
}

TEST(TraxdService, TerminalsAreAddedAndRemovedAtRunTimeAndOnSighup) {
  TempDir dir;
  Sim a, b, c;
  Json config = {{"terminals", {TerminalConfig("a", a.link(), {{"logPollSeconds", 0}})}}};
  Traxd d(dir, config);
  ASSERT_TRUE(d.up()) << d.Errors();
  ASSERT_TRUE(WaitFor([&] { return d.State("a") == "online"; }, 5s));

  auto added = d.Post("/api/terminals", TerminalConfig("b", b.link()).dump());
  EXPECT_EQ(added.status, 201) << added.text;
  EXPECT_TRUE(WaitFor([&] { return d.State("b") == "online"; }, 5s));
  EXPECT_EQ(d.Post("/api/terminals", TerminalConfig("b", b.link()).dump()).status, 409);
  EXPECT_EQ(d.Delete("/api/terminals/b").status, 200);
  EXPECT_EQ(d.State("b"), "");
  // One added through the API outlives a reading of the file that does not name it.
  EXPECT_EQ(d.Post("/api/terminals", TerminalConfig("b", b.link()).dump()).status, 201);

  // The file again: a stays untouched, c comes.
  config["terminals"].push_back(TerminalConfig("c", c.link(), {{"logPollSeconds", 0}}));
  d.WriteConfig(config);
  const int reconnectsBefore = d.Get("/api/terminals/a").body["reconnects"];
  d.Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return d.State("c") == "online"; }, 5s));
  EXPECT_EQ(d.State("a"), "online");
  EXPECT_EQ(d.Get("/api/terminals/a").body["reconnects"], reconnectsBefore);
  EXPECT_EQ(d.State("b"), "online");
  // A file that cannot be read keeps what runs.
  d.WriteConfig(Json::parse(R"({"terminals": 5})"));
  d.Signal(SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.State("c"), "online");
  EXPECT_EQ(d.Get("/api/terminals").body.size(), 3u);
}

TEST(TraxdService, ThePageIsServedFromTheBinaryWithItsTypesAndPolicy) {
  TempDir dir;
  std::ofstream(dir / "token") << "0123456789abcdef0123\n";
  // A token file on the loopback address: the API wants the token, the page's files do not.
  Traxd d(dir, {{"terminals", Json::array()}, {"tokenFile", dir / "token"}});
  ASSERT_TRUE(d.up()) << d.Errors();
  auto c = d.Client();
  struct File {
    const char* path;
    const char* type;
    const char* holds;
  } files[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/page/app.js\""},
      {"/page/index.html", "text/html; charset=utf-8", "<!doctype html>"},
      {"/page/app.js", "text/javascript; charset=utf-8", "/api/events"},
      {"/page/style.css", "text/css; charset=utf-8", "--online"},
      {"/page/icon.svg", "image/svg+xml", "<svg"},
  };
  for (const File& f : files) {
    auto r = c.Get(f.path);
    ASSERT_TRUE(r) << f.path;
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), f.type) << f.path;
    EXPECT_NE(r->body.find(f.holds), std::string::npos) << f.path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy").rfind("default-src 'self';", 0), 0u)
        << f.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << f.path;
  }
  for (const char* path : {"/page/nothing.js", "/page/app.jsx", "/page/../traxd.json"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_NE(r->status, 200) << path;
  }
  auto auth = d.Get("/api/auth");
  EXPECT_EQ(auth.status, 200);
  EXPECT_EQ(auth.body["token"], true);
  EXPECT_EQ(d.Get("/api/terminals").status, 401);
  EXPECT_EQ(d.Get("/api/methods").status, 401);
  const httplib::Headers bearer{{"Authorization", "Bearer 0123456789abcdef0123"}};
  EXPECT_EQ(d.Get("/api/terminals", bearer).status, 200);

  // A change asked for by another site's page is refused, one from the page itself is not.
  const std::string host = "127.0.0.1:" + std::to_string(d.port());
  const std::string body = TerminalConfig("x", "tcp://127.0.0.1:1").dump();
  auto other = d.Post(
      "/api/terminals", body,
      {{"Authorization", "Bearer 0123456789abcdef0123"}, {"Origin", "http://elsewhere.test"}});
  EXPECT_EQ(other.status, 403) << other.text;
  EXPECT_EQ(d.Get("/api/terminals", bearer).body.size(), 0u);
  auto own =
      d.Post("/api/terminals", body,
             {{"Authorization", "Bearer 0123456789abcdef0123"}, {"Origin", "http://" + host}});
  EXPECT_EQ(own.status, 201) << own.text;

  // Without a token file on the loopback address the page says so.
  d.Stop();
  TempDir open;
  Traxd plain(open, {{"terminals", Json::array()}});
  ASSERT_TRUE(plain.up()) << plain.Errors();
  EXPECT_EQ(plain.Get("/api/auth").body["token"], false);

  // Without a token, a request must name the loopback address: a page of another site whose
  // name leads to 127.0.0.1 (DNS rebinding) reads and changes nothing.
  const std::string port = ":" + std::to_string(plain.port());
  struct Named {
    std::string host;
    int status;
  } names[] = {
      {"127.0.0.1" + port, 200},
      {"localhost" + port, 200},
      {"LocalHost", 200},
      {"[::1]" + port, 200},
      {"elsewhere.test" + port, 403},
      {"127.0.0.1.elsewhere.test", 403},
      {"[::1", 403},
  };
  for (const Named& n : names) {
    EXPECT_EQ(plain.Get("/api/terminals", {{"Host", n.host}}).status, n.status) << n.host;
    EXPECT_EQ(plain.Get("/", {{"Host", n.host}}).status, n.status) << n.host;
  }
  auto rebound =
      plain.Post("/api/terminals", body,
                 {{"Host", "elsewhere.test" + port}, {"Origin", "http://elsewhere.test" + port}});
  EXPECT_EQ(rebound.status, 403) << rebound.text;
  EXPECT_EQ(plain.Get("/api/terminals").body.size(), 0u);
}

TEST(TraxdService, TheLogIsReadByDayAndNewestFirstAndEachStoreIsAnEvent) {
  TempDir dir;
  // traxsim's three samples name no date; five added entries carry 2026-12-22 08:03 to 08:07.
  Sim a;
  a.Command("log add 5");
  ASSERT_TRUE(a.Shown("log: 8 entries", 3s));
  Traxd d(dir, {{"terminals", {TerminalConfig("a", a.link(), {{"logPollSeconds", 0}})}}});
  ASSERT_TRUE(d.up()) << d.Errors();
  ASSERT_TRUE(WaitFor([&] { return d.State("a") == "online"; }, 5s));
  const long long before = d.Get("/api/terminals/a").body["logStored"];
  EXPECT_EQ(before, 0);
  std::thread collect([&] {
    std::this_thread::sleep_for(200ms);
    d.Post("/api/terminals/a/collect", "");
  });
  Json stored;
  ReadStream(d, {}, 5s, [&](const StreamEvent& e) {
    if (e.name == "LogStored") stored = e.data;
    return e.name == "LogStored";
  });
  collect.join();
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["terminal"], "a");
  EXPECT_EQ(stored["stored"], 8);
  EXPECT_EQ(stored["total"], 8);
  EXPECT_EQ(d.Get("/api/terminals/a").body["logStored"], 8);

  auto ids = [&](const std::string& query) {
    std::vector<long long> out;
    auto r = d.Get("/api/log?" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.text;
    for (const Json& e : r.body["entries"]) out.push_back(e["id"]);
    return std::make_pair(out, r.body);
  };
  using V = std::vector<long long>;
  struct Case {
    const char* query;
    V ids;
  } cases[] = {
      {"order=desc", {8, 7, 6, 5, 4, 3, 2, 1}},
      {"order=desc&limit=3", {8, 7, 6}},
      {"order=desc&limit=3&before=6", {5, 4, 3}},
      {"order=asc&after=2&before=6", {3, 4, 5}},
      {"day=2026-12-22", {1, 2, 3, 4, 5, 6, 7, 8}},  // the samples' day and the added ones'
      {"day=2026-12-22&order=desc&before=6&terminal=a", {5, 4, 3, 2, 1}},
      {"day=2026-12-23", {}},
      {"terminal=b", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.query).first, c.ids) << c.query;
  // Newest first, page by page through "next" as "before".
  auto [page, body] = ids("order=desc&limit=5");
  EXPECT_EQ(page, (V{8, 7, 6, 5, 4}));
  EXPECT_TRUE(body["more"].get<bool>());
  auto [rest, last] =
      ids("order=desc&limit=5&before=" + std::to_string(body["next"].get<long long>()));
  EXPECT_EQ(rest, (V{3, 2, 1}));
  EXPECT_FALSE(last["more"].get<bool>());
}

TEST(TraxdService, AnotherAddressThanTheLoopbackOneNeedsAToken) {
  TempDir dir;
  {
    Traxd refused(dir, {{"terminals", Json::array()}}, "0.0.0.0:0");
    EXPECT_FALSE(refused.up());
    ASSERT_TRUE(refused.exited());
    EXPECT_NE(refused.Errors().find("token file"), std::string::npos);
  }
  std::ofstream(dir / "token") << "0123456789abcdef0123\n";
  // "localhost" is the loopback too, but not by its number: the token is needed.
  Traxd d(dir, {{"terminals", Json::array()}, {"tokenFile", dir / "token"}}, "localhost:0");
  ASSERT_TRUE(d.up()) << d.Errors();
  auto c = d.Client();
  auto none = c.Get("/api/terminals");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto wrong = c.Get("/api/terminals", {{"Authorization", "Bearer 0123456789abcdef0124"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto right = c.Get("/api/terminals", {{"Authorization", "Bearer 0123456789abcdef0123"}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  // The token is never written out.
  d.Stop();
  EXPECT_EQ(d.Errors().find("0123456789abcdef"), std::string::npos);
}

}  // namespace

#endif
