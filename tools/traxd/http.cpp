#include "tools/traxd/http.h"

#include <httplib.h>

#include <asio/post.hpp>
#include <cctype>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "control/descriptions.h"
#include "control/surface.h"
#include "tools/shared/call_json.h"
#include "tools/traxd/page.h"
#include "tools/traxd/service.h"
#include "tools/traxd/terminal.h"

namespace traxd {

namespace {

constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kMaxStreams = 24;  // event-stream clients at once (each holds a thread)
constexpr int kThreads = kMaxStreams + 8;
constexpr auto kLoopWait = std::chrono::seconds(10);
constexpr auto kCallWait = std::chrono::seconds(120);

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(traxtools::DumpLine(body) + "\n", "application/json");
}

void Error(httplib::Response& res, int status, const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  Reply(res, status, j);
}

// Runs f on the loop and waits for its result; nullopt when the loop did not answer in time
// (it is stopping).
template <class F>
auto OnLoop(Service& svc, F f, std::chrono::seconds wait = kLoopWait)
    -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto p = std::make_shared<std::promise<R>>();
  auto future = p->get_future();
  asio::post(svc.io(), [p, f = std::move(f)]() mutable {
    try {
      p->set_value(f());
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The body as a JSON value within the limits; nullopt after answering the error.
std::optional<Json> Body(const httplib::Request& req, httplib::Response& res) {
  if (!traxtools::NestingWithin(req.body, traxtools::kMaxNesting)) {
    Error(res, 400,
          "arrays and objects nested deeper than " + std::to_string(traxtools::kMaxNesting));
    return std::nullopt;
  }
  try {
    return Json::parse(req.body);
  } catch (const Json::exception& e) {
    Error(res, 400, std::string("not JSON: ") + e.what());
    return std::nullopt;
  }
}

std::optional<long long> Number(const std::string& s, long long min, long long max) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  long long n = std::stoll(s);
  if (n < min || n > max) return std::nullopt;
  return n;
}

// "YYYY-MM-DD" with a month of 01 to 12 and a day of 01 to 31.
bool IsDay(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  const int month = std::stoi(s.substr(5, 2)), day = std::stoi(s.substr(8, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

Json LogJson(const LogRow& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["terminal"] = r.terminal;
  j["generation"] = r.generation;
  j["entry"] = r.entry;
  j["storedAt"] = r.storedAt;
  j["result"] = r.result;
  j["number"] = r.number;
  j["functionKey"] = r.functionKey;
  j["logId"] = r.logId;
  j["operation"] = r.operation;
  j["operationResult1"] = r.operationResult1;
  j["operationResult2"] = r.operationResult2;
  j["timeInfo"] = r.timeInfo;
  j["time"] = r.time.empty() ? Json(nullptr) : Json(r.time);
  j["fingerprintId"] = r.fingerprintId;
  return j;
}

// The method and event tables as JSON.
Json Tables() {
  Json methods = Json::array();
  for (std::size_t i = 0; i < trax::kMethodCount; ++i) {
    const trax::MethodInfo& m = trax::MethodTable()[i];
    Json j = Json::object();
    j["name"] = std::string(m.name);
    j["result"] = m.result == trax::ResultType::Byte   ? Json("Byte")
                  : m.result == trax::ResultType::Text ? Json("String")
                                                       : Json(nullptr);
    Json params = Json::array();
    for (std::size_t k = 0; k < m.paramCount; ++k) {
      Json p = Json::object();
      p["name"] = std::string(m.params[k].name);
      p["type"] = std::string(traxtools::TypeName(m.params[k].type));
      p["optional"] = trax::IsOptional(m.params[k].mode);
      p["byRef"] = trax::IsByRef(m.params[k].mode);
      params.push_back(std::move(p));
    }
    j["params"] = std::move(params);
    const trax::MethodDoc& d = trax::kMethodDocs[i];
    j["text"] = std::string(d.text);
    Json answers = Json::array();
    for (std::size_t k = 0; k < d.answerCount; ++k)
      answers.push_back(
          std::string(trax::EventTable()[static_cast<std::size_t>(d.answers[k])].name));
    j["answers"] = std::move(answers);
    methods.push_back(std::move(j));
  }
  Json events = Json::array();
  for (std::size_t i = 0; i < trax::kEventCount; ++i) {
    const trax::EventInfo& e = trax::EventTable()[i];
    Json j = Json::object();
    j["dispid"] = e.dispid;
    j["name"] = std::string(e.name);
    Json params = Json::array();
    for (std::size_t k = 0; k < e.paramCount; ++k) {
      Json p = Json::object();
      p["name"] = std::string(e.params[k].name);
      p["type"] = std::string(traxtools::TypeName(e.params[k].type));
      params.push_back(std::move(p));
    }
    j["params"] = std::move(params);
    j["text"] = std::string(trax::kEventDocs[i].text);
    events.push_back(std::move(j));
  }
  Json out = Json::object();
  out["methods"] = std::move(methods);
  out["events"] = std::move(events);
  return out;
}

// The fleet as the shared database has it: every terminal's state row and who serves it.
struct Fleet {
  std::map<std::string, TerminalStateRow> states;
  std::map<std::string, LeaseRow> leases;
};

Fleet ReadFleet(Service& svc) {
  return svc.DbWait([](Storage& st) {
    Fleet f;
    for (TerminalStateRow& r : st.States()) f.states[r.name] = std::move(r);
    for (LeaseRow& l : st.LeaseOwners()) f.leases[l.terminal] = std::move(l);
    return f;
  });
}

// A terminal that another instance serves (or none does), from its stored row.
Json RemoteJson(const std::string& name, const Fleet& f) {
  Json j = Json::object();
  j["name"] = name;
  auto s = f.states.find(name);
  auto l = f.leases.find(name);
  if (l == f.leases.end()) {
    j["state"] = "offline";
    j["since"] = s != f.states.end() ? s->second.since : "";
    j["lastFailure"] = "no instance serves it at the moment";
    j["firmware"] = s != f.states.end() ? s->second.firmware : "";
    j["servedBy"] = nullptr;
    return j;
  }
  const bool stored = s != f.states.end();
  j["state"] = stored ? s->second.state : "offline";
  j["since"] = stored ? s->second.since : "";
  j["lastFailure"] = stored ? s->second.reason : "";
  j["firmware"] = stored ? s->second.firmware : "";
  j["servedBy"] = l->second.address;
  return j;
}

// Where a terminal this instance does not serve is served: 421 with the address of the
// instance holding its lease (the client asks that one), or 409 when none holds it now.
void Elsewhere(Service& svc, const std::string& name, httplib::Response& res) {
  Fleet f;
  try {
    f = ReadFleet(svc);
  } catch (const std::exception& e) {
    Error(res, 503, std::string("the database cannot be reached: ") + e.what());
    return;
  }
  auto l = f.leases.find(name);
  if (l == f.leases.end()) {
    auto known = OnLoop(svc, [&svc, name] { return svc.Known(name); });
    if (known && *known)
      Error(res, 409, name + " is not served by any instance at the moment");
    else
      Error(res, 404, "no terminal named " + name);
    return;
  }
  if (l->second.address == svc.address()) {
    Error(res, 409, name + " is not online");
    return;
  }
  Json j = Json::object();
  j["error"] = name + " is served by the instance at " + l->second.address;
  j["servedBy"] = l->second.address;
  Reply(res, 421, j);
}

std::string EventText(const EventRow& e) {
  return "id: " + std::to_string(e.id) + "\nevent: " + e.name + "\ndata: " + e.data + "\n\n";
}

// The page's files and /api/auth, which are served without the token.
bool PublicPath(const httplib::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  return req.path == "/" || req.path == "/api/auth" || req.path.rfind("/page/", 0) == 0;
}

// Whether a request's Host names this machine's loopback address ("127.0.0.1:8080",
// "localhost", "[::1]:8080"). A request without one comes from a program, not a browser.
bool LoopbackHost(const std::string& host) {
  if (host.empty()) return true;
  std::string name = host;
  if (name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.find(':'); colon != std::string::npos) {
    name = name.substr(0, colon);
  }
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

}  // namespace

bool SameSecret(const std::string& a, const std::string& b) {
  // Every byte of the longer one is looked at, whatever the texts hold.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

HttpServer::HttpServer(Service& service, std::string token)
    : svc_(service), token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server_->set_payload_max_length(kMaxBody);
  // An answer is written in pieces (head, then body): without this the body waits for the
  // client's delayed acknowledgement of the head (Nagle), tens of milliseconds per request.
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(std::chrono::seconds(5));
  server_->set_write_timeout(std::chrono::seconds(5));
  Routes();
}

HttpServer::~HttpServer() {
  Stop();
}

std::optional<int> HttpServer::Start(const std::string& host, int port, std::string& why) {
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port(host.c_str());
    if (bound < 0) bound = 0;
  } else if (!server_->bind_to_port(host.c_str(), port)) {
    bound = 0;
  }
  if (bound <= 0) {
    why = "cannot listen on " + host + ":" + std::to_string(port);
    return std::nullopt;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return bound;
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  svc_.events().Close();
  // Every stream ends with its last chunk (a clean end that its client tells from a failure)
  // before the connections are closed.
  svc_.events().WaitForNoClients(std::chrono::seconds(2));
  server_->stop();
  thread_.join();
}

void HttpServer::Routes() {
  httplib::Server& s = *server_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > kMaxBody) {
      Error(res, 413, "the body is larger than 64 KiB");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A browser sends a page's request to any address it names, with that page's origin: a
    // change asked for by another site's page is refused (a request without an Origin comes
    // from a program, not from a page).
    // Without a token traxd serves the loopback address alone, and a request must name it: a
    // page of another site whose name was made to lead to 127.0.0.1 (DNS rebinding) sends its
    // own name as the Host and reads nothing, changes nothing.
    if (token_.empty() && !LoopbackHost(req.get_header_value("Host"))) {
      Error(res, 403, "the request names another host than this machine's loopback address");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      const std::string origin = req.get_header_value("Origin");
      const std::string host = req.get_header_value("Host");
      if (!origin.empty() && origin != "http://" + host && origin != "https://" + host) {
        Error(res, 403, "a request from the page of another site is refused");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (token_.empty() || PublicPath(req)) return httplib::Server::HandlerResponse::Unhandled;
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0 ||
        !SameSecret(auth.substr(prefix.size()), token_)) {
      res.set_header("WWW-Authenticate", "Bearer");
      Error(res, 401, "a valid \"Authorization: Bearer\" token is needed");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Error(res, 500, what);
      });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    Error(res, res.status,
          res.status == 413   ? "the body is larger than 64 KiB"
          : res.status == 404 ? "no such resource"
                              : "the request cannot be served");
  });

  // The page: its files, and whether the API wants a token (the page then asks for it). None
  // of them holds anything of the fleet, so they are served without the token.
  auto page = [](const PageFile& f) {
    return [&f](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; base-uri 'self'; form-action 'self'; "
                     "frame-ancestors 'self'");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("Cache-Control", "no-cache");
      res.set_content(std::string(f.bytes()), f.contentType);
    };
  };
  for (const PageFile& f : PageFiles()) {
    const std::string name = f.name;
    std::string pattern = "/page/";
    for (char c : name) pattern += c == '.' ? std::string("\\.") : std::string(1, c);
    s.Get(pattern, page(f));
    if (name == "index.html") s.Get("/", page(f));
  }
  s.Get("/api/auth", [this](const httplib::Request&, httplib::Response& res) {
    Json j = Json::object();
    j["token"] = !token_.empty();
    Reply(res, 200, j);
  });

  s.Get("/api/terminals", [this](const httplib::Request&, httplib::Response& res) {
    if (!svc_.shared()) {
      auto j = OnLoop(svc_, [this] { return svc_.TerminalsJson(); });
      if (!j) return Error(res, 503, "the service is stopping");
      return Reply(res, 200, *j);
    }
    // Shared: those served here as they are now, the others as the database has them.
    Fleet f;
    try {
      f = ReadFleet(svc_);
    } catch (const std::exception& e) {
      return Error(res, 503, std::string("the database cannot be reached: ") + e.what());
    }
    auto here = OnLoop(svc_, [this] { return std::pair(svc_.TerminalsJson(), svc_.KnownNames()); });
    if (!here) return Error(res, 503, "the service is stopping");
    std::map<std::string, Json> all;
    for (Json& t : here->first) {
      t["servedBy"] = svc_.address();
      const std::string name = t["name"].get<std::string>();
      all[name] = std::move(t);
    }
    std::set<std::string> names(here->second.begin(), here->second.end());
    for (const auto& [name, l] : f.leases) names.insert(name);
    for (const std::string& name : names)
      if (!all.count(name)) all[name] = RemoteJson(name, f);
    Json a = Json::array();
    for (auto& [name, t] : all) a.push_back(std::move(t));
    Reply(res, 200, a);
  });

  s.Get(R"(/api/terminals/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (!ValidName(name)) return Error(res, 400, "not a terminal name: " + name);
    auto j = OnLoop(svc_, [this, name]() -> std::optional<Json> {
      auto t = svc_.Find(name);
      if (!t) return std::nullopt;
      return t->ToJson();
    });
    if (!j) return Error(res, 503, "the service is stopping");
    if (*j && svc_.shared()) (**j)["servedBy"] = svc_.address();
    if (!*j && svc_.shared()) {
      auto known = OnLoop(svc_, [this, name] { return svc_.Known(name); });
      Fleet f;
      try {
        f = ReadFleet(svc_);
      } catch (const std::exception& e) {
        return Error(res, 503, std::string("the database cannot be reached: ") + e.what());
      }
      if ((known && *known) || f.leases.count(name)) return Reply(res, 200, RemoteJson(name, f));
    }
    if (!*j) return Error(res, 404, "no terminal named " + name);
    Reply(res, 200, **j);
  });

  s.Post(R"(/api/terminals/([^/]+)/call)", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
    const std::string name = req.matches[1];
    if (!ValidName(name)) return Error(res, 400, "not a terminal name: " + name);
    auto in = Body(req, res);
    if (!in) return;
    if (!in->is_object()) return Error(res, 400, "not a JSON object");
    std::string why;
    auto call = traxtools::ReadCall(*in, "method", why);
    if (!call) return Error(res, 400, why);
    if (call->name.rfind("OpenPort", 0) == 0 || call->name == "ClosePort")
      return Error(res, 409, call->name + ": traxd opens and closes the terminal's link itself");
    Json id = in->contains("id") ? (*in)["id"] : Json(nullptr);
    struct Done {
      std::promise<std::pair<int, Json>> answer;
      std::optional<Json> made;  // the answer of the call, before its completion
      std::optional<traxtools::CallEnd> end;
      void Finish() {
        if (!made || !end) return;
        const bool failed =
            (*made)["result"].is_number_integer() && (*made)["result"].get<int>() != 0;
        traxtools::AddEnd(*made, std::move(*end));
        const bool stillFailed =
            (*made)["result"].is_number_integer() && (*made)["result"].get<int>() != 0;
        answer.set_value({failed || stillFailed ? 422 : 200, std::move(*made)});
        made.reset();
      }
    };
    auto done = std::make_shared<Done>();
    auto future = done->answer.get_future();
    auto posted = OnLoop(svc_, [this, name, call = std::move(*call), id, done]() mutable {
      auto t = svc_.Find(name);
      if (!t) return svc_.shared() ? 421 : 404;
      trax::TRAXIUMctl* ctl = t->control();
      if (!ctl) return 409;
      ++svc_.metrics().commands;
      std::weak_ptr<Terminal> weak = t;
      trax::CallOptions options;
      options.openWithoutWait = true;
      trax::Value result;
      try {
        result = trax::InvokeAndComplete(
            *ctl, call.name, call.values,
            [done, weak, &metrics = svc_.metrics()](trax::Completion&& c) {
              auto term = weak.lock();
              done->end = traxtools::EndOf(c, term ? term->LastDetail() : std::string());
              if (c.ending == trax::Completion::Ending::TimedOut) ++metrics.timeouts;
              done->Finish();
            },
            options);
      } catch (const std::exception& e) {
        done->answer.set_value({400, Json::object({{"error", e.what()}})});
        return 200;
      }
      // The control's send ran a turn of the loop, in which the terminal may have been
      // stopped or removed and its control ended: its detail is asked of the terminal anew.
      done->made = traxtools::CallAnswer(id, call, result, t->LastDetail());
      done->Finish();
      return 200;
    });
    if (!posted) return Error(res, 503, "the service is stopping");
    if (*posted == 404) return Error(res, 404, "no terminal named " + name);
    if (*posted == 421) return Elsewhere(svc_, name, res);
    if (*posted == 409) return Error(res, 409, name + " is not online");
    if (future.wait_for(kCallWait) != std::future_status::ready)
      return Error(res, 504, "the call did not end in time");
    auto [status, body] = future.get();
    Reply(res, status, body);
  });

  s.Post(R"(/api/terminals/([^/]+)/collect)",
         [this](const httplib::Request& req, httplib::Response& res) {
           const std::string name = req.matches[1];
           if (!ValidName(name)) return Error(res, 400, "not a terminal name: " + name);
           auto found = OnLoop(svc_, [this, name] {
             auto t = svc_.Find(name);
             if (t) t->CollectNow();
             return t != nullptr;
           });
           if (!found) return Error(res, 503, "the service is stopping");
           if (!*found && svc_.shared()) return Elsewhere(svc_, name, res);
           if (!*found) return Error(res, 404, "no terminal named " + name);
           Json j = Json::object();
           j["collecting"] = name;
           Reply(res, 202, j);
         });

  s.Post("/api/terminals", [this](const httplib::Request& req, httplib::Response& res) {
    auto in = Body(req, res);
    if (!in) return;
    std::string why;
    auto config = ReadTerminal(*in, why);
    if (!config) return Error(res, 400, why);
    config->fromApi = true;
    const std::string name = config->name;
    auto added = OnLoop(svc_, [this, config = std::move(*config)]() mutable {
      std::string addWhy;
      std::optional<Json> j;
      const std::string added = config.name;
      if (svc_.Add(std::move(config), addWhy)) {
        auto t = svc_.Find(added);
        // Shared: served from the next round of the leases on, here or elsewhere.
        j = t ? t->ToJson() : Json::object({{"name", added}, {"state", "offline"}});
      }
      return j;
    });
    if (!added) return Error(res, 503, "the service is stopping");
    if (!*added) return Error(res, 409, "a terminal named " + name + " exists");
    Reply(res, 201, **added);
  });

  s.Delete(R"(/api/terminals/([^/]+))",
           [this](const httplib::Request& req, httplib::Response& res) {
             const std::string name = req.matches[1];
             if (!ValidName(name)) return Error(res, 400, "not a terminal name: " + name);
             auto removed = OnLoop(svc_, [this, name] { return svc_.Remove(name); });
             if (!removed) return Error(res, 503, "the service is stopping");
             if (!*removed) return Error(res, 404, "no terminal named " + name);
             Json j = Json::object();
             j["removed"] = name;
             Reply(res, 200, j);
           });

  s.Get("/api/log", [this](const httplib::Request& req, httplib::Response& res) {
    LogQuery q;
    q.terminal = req.get_param_value("terminal");
    if (!q.terminal.empty() && !ValidName(q.terminal))
      return Error(res, 400, "not a terminal name: " + q.terminal);
    const long long maxCursor = std::numeric_limits<long long>::max() / 2;
    if (req.has_param("after")) {
      auto n = Number(req.get_param_value("after"), 0, maxCursor);
      if (!n) return Error(res, 400, "\"after\" must be a cursor (a whole number)");
      q.after = *n;
    }
    if (req.has_param("before")) {
      auto n = Number(req.get_param_value("before"), 1, maxCursor);
      if (!n) return Error(res, 400, "\"before\" must be a cursor (a whole number above 0)");
      q.before = *n;
    }
    if (req.has_param("limit")) {
      auto n = Number(req.get_param_value("limit"), 1, 1000);
      if (!n) return Error(res, 400, "\"limit\" must be from 1 to 1000");
      q.limit = static_cast<int>(*n);
    }
    if (req.has_param("day")) {
      q.day = req.get_param_value("day");
      if (!IsDay(q.day)) return Error(res, 400, "\"day\" must be a date YYYY-MM-DD");
    }
    if (req.has_param("order")) {
      const std::string order = req.get_param_value("order");
      if (order != "asc" && order != "desc")
        return Error(res, 400, "\"order\" is \"asc\" or \"desc\"");
      q.newestFirst = order == "desc";
    }
    auto rows = svc_.DbWait([q](Storage& st) { return st.Log(q); });
    Json entries = Json::array();
    for (const LogRow& r : rows) entries.push_back(LogJson(r));
    Json j = Json::object();
    j["entries"] = std::move(entries);
    // The cursor of the next page: "after" oldest first, "before" newest first.
    j["next"] = rows.empty() ? (q.newestFirst ? q.before : q.after) : rows.back().id;
    j["more"] = static_cast<long long>(rows.size()) == q.limit;
    Reply(res, 200, j);
  });

  s.Get("/api/methods", [](const httplib::Request&, httplib::Response& res) {
    static const std::string body = traxtools::DumpLine(Tables()) + "\n";
    res.set_content(body, "application/json");
  });

  s.Post("/api/access/allowed", [this](const httplib::Request& req, httplib::Response& res) {
    auto in = Body(req, res);
    if (!in) return;
    if (!in->is_object() || !in->contains("fpid") || !(*in)["fpid"].is_string())
      return Error(res, 400, "{\"fpid\": HEX, \"allowed\": true or false} expected");
    const std::string fpid = (*in)["fpid"].get<std::string>();
    if (fpid.empty() || fpid.size() > 64 ||
        fpid.find_first_not_of("0123456789ABCDEF") != std::string::npos)
      return Error(res, 400, "\"fpid\" must be upper-case hex digits (at most 64)");
    bool allowed = true;
    if (auto it = in->find("allowed"); it != in->end()) {
      if (!it->is_boolean()) return Error(res, 400, "\"allowed\" must be true or false");
      allowed = it->get<bool>();
    }
    svc_.DbWait([fpid, allowed](Storage& st) {
      st.Allow(fpid, allowed);
      return true;
    });
    Json j = Json::object();
    j["fpid"] = fpid;
    j["allowed"] = allowed;
    Reply(res, 200, j);
  });

  s.Get("/api/access/decisions", [this](const httplib::Request& req, httplib::Response& res) {
    std::string terminal = req.get_param_value("terminal");
    if (!terminal.empty() && !ValidName(terminal))
      return Error(res, 400, "not a terminal name: " + terminal);
    auto rows = svc_.DbWait([terminal](Storage& st) { return st.Decisions(terminal, 1000); });
    Json a = Json::array();
    for (const AccessDecision& d : rows) {
      Json j = Json::object();
      j["terminal"] = d.terminal;
      j["time"] = d.time;
      j["form"] = d.form;
      j["fpid"] = d.fpid;
      j["verdict"] = d.verdict;
      j["reason"] = d.reason;
      a.push_back(std::move(j));
    }
    Reply(res, 200, a);
  });

  s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    std::int64_t after = svc_.events().Last();
    std::string from = req.get_header_value("Last-Event-ID");
    if (from.empty()) from = req.get_param_value("after");
    if (!from.empty()) {
      auto n = Number(from, 0, std::numeric_limits<long long>::max() / 2);
      if (!n) return Error(res, 400, "Last-Event-ID must be an event id");
      after = *n;
    }
    if (++svc_.events().clients > kMaxStreams) {
      svc_.events().ClientGone();
      return Error(res, 503, "too many event-stream clients");
    }
    auto last = std::make_shared<std::int64_t>(after);
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, last](std::size_t, httplib::DataSink& sink) {
          EventHub& hub = svc_.events();
          std::vector<EventRow> rows;
          if (!hub.Since(*last, rows, 256)) {
            // Older than those held in memory: from the storage.
            rows = svc_.DbWait([after = *last](Storage& st) { return st.Events(after, 256); });
            // Those stored are gone too (kept for a limited count): on from the oldest held.
            if (rows.empty()) *last = std::max(*last, hub.Oldest() - 1);
          }
          if (rows.empty()) {
            if (hub.Closed()) {
              sink.done();
              return true;
            }
            hub.Wait(*last, std::chrono::seconds(10));
            // A comment now and then shows whether the client is still there.
            if (!hub.Closed() && hub.Last() <= *last) return sink.write(": idle\n\n", 8);
            return true;
          }
          std::string out;
          for (const EventRow& e : rows) {
            out += EventText(e);
            *last = e.id;
          }
          return sink.write(out.data(), out.size());
        },
        [this](bool) { svc_.events().ClientGone(); });
  });

  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    auto counts = OnLoop(svc_, [this] { return svc_.StateCounts(); });
    if (!counts) return Error(res, 503, "the service is stopping");
    const Metrics& m = svc_.metrics();
    std::ostringstream o;
    o << "# HELP traxd_terminals Terminals by state.\n# TYPE traxd_terminals gauge\n";
    for (const auto& [state, n] : *counts)
      o << "traxd_terminals{state=\"" << state << "\"} " << n << "\n";
    auto counter = [&](const char* name, const char* help, std::uint64_t v) {
      o << "# HELP " << name << " " << help << "\n# TYPE " << name << " counter\n"
        << name << " " << v << "\n";
    };
    counter("traxd_commands_total", "Commands sent to the terminals.", m.commands.load());
    counter("traxd_timeouts_total", "Commands that the terminals did not answer.",
            m.timeouts.load());
    counter("traxd_reconnects_total", "Sessions that ended and were opened again.",
            m.reconnects.load());
    counter("traxd_log_entries_stored_total", "Attendance-log entries stored.", m.logStored.load());
    counter("traxd_access_decisions_total", "Identification requests answered.",
            m.accessDecisions.load());
    counter("traxd_storage_errors_total", "Storage operations that failed.",
            m.storageErrors.load());
    if (svc_.shared()) {
      counter("traxd_leases_taken_total", "Terminals' leases taken.", m.leasesTaken.load());
      counter("traxd_leases_lost_total", "Terminals stopped for want of their lease.",
              m.leasesLost.load());
      o << "# HELP traxd_leases_held Terminals served by this instance's leases.\n"
        << "# TYPE traxd_leases_held gauge\ntraxd_leases_held " << m.leasesHeld.load() << "\n";
    }
    o << "# HELP traxd_event_stream_clients Clients of the event stream.\n"
      << "# TYPE traxd_event_stream_clients gauge\ntraxd_event_stream_clients "
      << svc_.events().clients.load() << "\n";
    res.set_content(o.str(), "text/plain; version=0.0.4");
  });
}

}  // namespace traxd
