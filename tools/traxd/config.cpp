/*
 * Reads a JSON configuration into checked structures and derives a terminal's TCP keep-alive
 * times. ReadConfig hands the entries of the terminals array to ReadTerminal, which hands an
 * access object on to ReadAccess, and all three fetch simple values through Field. The first
 * problem ends the reading: its message goes up in why and no configuration is returned. Field
 * sets broad limits by type, which the callers narrow where a key needs it.
 */
#include "tools/traxd/config.h"

#include <algorithm>
#include <set>

#include "control/methods.h"
#include "tools/shared/call_json.h"

namespace traxd {

namespace {

// "HOST:PORT" with a port of 1 to 65535.
bool HostPort(const std::string& s, std::string& host, int& port) {
  // The last colon separates the port, so a host may itself contain colons: [::1]:5000 gives the
  // host [::1].
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = s.substr(0, colon);
  const std::string p = s.substr(colon + 1);
  // At most five digits, and nothing but digits, keep stoi from throwing or overflowing; 99999
  // gets through here and fails the range check below.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(p);
  return port >= 1 && port <= 65535;
}

// Reads one optional key, checked by the type of out. A missing or null key succeeds and leaves
// out as it was, so the caller's default stands. On a wrong value the comma expression sets why
// and returns false.
template <class T>
bool Field(const Json& j, const char* key, T& out, std::string& why) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return why = std::string("\"") + key + "\" must be true or false", false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return why = std::string("\"") + key + "\" must be a string", false;
    out = it->get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 86400)
      return why = std::string("\"") + key + "\" must be a number from 0 to 86400", false;
    out = it->get<T>();
  } else {
    // This range is shared by all integer keys. It lets 0 and -1 through, so a key that needs a
    // tighter range is checked again by the caller.
    if (!it->is_number_integer() || it->get<long long>() < -1 || it->get<long long>() > 1000000)
      return why = std::string("\"") + key + "\" must be an integer from -1 to 1000000", false;
    out = static_cast<T>(it->get<long long>());
  }
  return true;
}

bool ReadAccess(const Json& j, AccessConfig& a, std::string& why) {
  if (!j.is_object()) return why = "\"access\" must be an object", false;
  std::string mode = "table", fallback = "deny";
  if (!Field(j, "mode", mode, why) || !Field(j, "url", a.url, why) ||
      !Field(j, "deadlineMs", a.deadlineMs, why) || !Field(j, "allow", a.allow, why) ||
      !Field(j, "deny", a.deny, why) || !Field(j, "fallback", fallback, why))
    return false;
  if (a.allow < 0 || a.allow > 255 || a.deny < 0 || a.deny > 255)
    return why = "the verdicts \"allow\" and \"deny\" are bytes (0 to 255)", false;
  if (fallback != "deny" && fallback != "allow")
    return why = "\"fallback\" is \"allow\" or \"deny\"", false;
  a.fallbackAllow = fallback == "allow";
  // The table mode ends here, so url and deadlineMs are checked for their meaning only with a
  // webhook.
  if (mode == "table") {
    a.mode = AccessConfig::Mode::Table;
    return true;
  }
  if (mode != "webhook") return why = "\"mode\" is \"table\" or \"webhook\"", false;
  a.mode = AccessConfig::Mode::Webhook;
  // The webhook is a local service: plain HTTP to 127.0.0.1.
  const std::string prefix = "http://127.0.0.1:";
  if (a.url.rfind(prefix, 0) != 0)
    return why = "the webhook's \"url\" must be http://127.0.0.1:PORT/PATH", false;
  std::string rest = a.url.substr(std::string("http://").size());  // "127.0.0.1:PORT/PATH"
  auto slash = rest.find('/');
  std::string hp = slash == std::string::npos ? rest : rest.substr(0, slash);
  a.webhookPath = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!HostPort(hp, a.webhookHost, a.webhookPort))
    return why = "the webhook's \"url\" has no valid port", false;
  if (a.deadlineMs < 1 || a.deadlineMs > 60000)
    return why = "\"deadlineMs\" must be from 1 to 60000", false;
  return true;
}

}  // namespace

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

trax::platform::TcpKeepAlive KeepAliveFor(const TerminalConfig& t) {
  trax::platform::TcpKeepAlive k;
  k.enabled = true;
  // At least 2 seconds leave one for the idle time and one for a probe, so the division below
  // never has zero probes. The upper bound keeps each half within kMaxKeepAliveSeconds.
  const int dead = std::clamp(t.deadPeerSeconds, 2, 2 * trax::platform::kMaxKeepAliveSeconds);
  k.idleSeconds = dead / 2;
  const int rest = dead - k.idleSeconds;
  // With 30 seconds, idle is 15 and three probes follow 5 seconds apart, 30 in all. With 2, idle
  // is 1 and one probe follows after 1. The interval rounds down, so 10 gives 5 + 3 * 1 = 8, never
  // more than asked.
  k.probes = std::min(3, rest);
  k.intervalSeconds = rest / k.probes;
  return k;
}

std::optional<TerminalConfig> ReadTerminal(const Json& j, std::string& why) {
  if (!j.is_object()) return why = "a terminal must be an object", std::nullopt;
  TerminalConfig t;
  t.source = j;
  // The name is read and checked before the other keys because fail puts it in front of their
  // messages.
  if (!Field(j, "name", t.name, why)) return std::nullopt;
  if (!ValidName(t.name))
    return why = "\"name\" must be 1 to 64 letters, digits, '.', '_' or '-'", std::nullopt;
  // Passing why itself as text works, since the new string is built in full before it is assigned.
  auto fail = [&](const std::string& text) {
    why = t.name + ": " + text;
    return std::nullopt;
  };
  if (!Field(j, "link", t.link, why) || !Field(j, "model", t.model, why) ||
      !Field(j, "codePage", t.codePage, why) || !Field(j, "serial", t.serial, why) ||
      !Field(j, "localPort", t.localPort, why) || !Field(j, "retries", t.retries, why) ||
      !Field(j, "retryTicks", t.retryTicks, why) ||
      !Field(j, "connectTicks", t.connectTicks, why) ||
      !Field(j, "deadPeerSeconds", t.deadPeerSeconds, why) ||
      !Field(j, "logPollSeconds", t.logPollSeconds, why) ||
      !Field(j, "deleteLog", t.deleteLog, why))
    return fail(why);
  if (j.contains("variant")) {
    if (!Field(j, "variant", t.variant, why)) return fail(why);
    if (t.variant < 0 || t.variant > 255) return fail("\"variant\" is a byte (0 to 255)");
    t.hasVariant = true;
  }
  if (t.link.rfind("tcp://", 0) == 0 || t.link.rfind("udp://", 0) == 0) {
    // Both schemes are six characters long with their slashes, so the first letter tells them
    // apart and substr(6) serves both.
    t.kind = t.link[0] == 't' ? TerminalConfig::Kind::Tcp : TerminalConfig::Kind::Udp;
    if (!HostPort(t.link.substr(6), t.host, t.port))
      return fail("\"link\" must be tcp://HOST:PORT, udp://HOST:PORT or serial:DEVICE");
  } else if (t.link.rfind("serial:", 0) == 0 && t.link.size() > 7) {
    t.kind = TerminalConfig::Kind::Serial;
    // A serial link has no port; host holds the device name, which the length check above keeps
    // from being empty.
    t.host = t.link.substr(7);
  } else {
    return fail("\"link\" must be tcp://HOST:PORT, udp://HOST:PORT or serial:DEVICE");
  }
  if (t.localPort < -1 || t.localPort > 65535) return fail("\"localPort\" must be 0 to 65535");
  if (t.connectTicks < 1 || t.connectTicks > 32767)
    return fail("\"connectTicks\" must be 1 to 32767");
  if (t.deadPeerSeconds < 1) return fail("\"deadPeerSeconds\" must be at least 1");
  // The control's method table decides which models exist, so a new SetUp method there makes its
  // model valid here without a change.
  const trax::MethodInfo* setUp = trax::FindMethod("SetUp" + t.model);
  if (!setUp) return fail("unknown \"model\" " + t.model + " (SetUp" + t.model + " is no method)");
  if (t.hasVariant && setUp->paramCount == 0) return fail("SetUp" + t.model + " takes no variant");
  // A variant may be left out only where the method takes no parameter or its first one is
  // optional.
  if (!t.hasVariant && setUp->paramCount > 0 && !trax::IsOptional(setUp->params[0].mode))
    return fail("SetUp" + t.model + " needs a \"variant\"");
  if (auto it = j.find("access"); it != j.end())
    if (!ReadAccess(*it, t.access, why)) return fail(why);
  return t;
}

std::optional<Config> ReadConfig(const std::string& text, std::string& why) {
  // The depth is checked on the raw text, before the parser builds anything from it.
  if (!traxtools::NestingWithin(text, traxtools::kMaxNesting))
    return why = "the configuration nests deeper than " + std::to_string(traxtools::kMaxNesting),
           std::nullopt;
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return why = std::string("not JSON: ") + e.what(), std::nullopt;
  }
  if (!j.is_object()) return why = "the configuration must be a JSON object", std::nullopt;
  Config c;
  if (!Field(j, "listen", c.listen, why) || !Field(j, "tokenFile", c.tokenFile, why) ||
      !Field(j, "database", c.database, why) || !Field(j, "eventsKept", c.eventsKept, why) ||
      !Field(j, "eventsKeptHours", c.eventsKeptHours, why) ||
      !Field(j, "leaseSeconds", c.leaseSeconds, why) || !Field(j, "advertise", c.advertise, why))
    return std::nullopt;
  if (c.leaseSeconds < 1) return why = "\"leaseSeconds\" must be at least 1", std::nullopt;
  std::set<std::string> names;
  if (auto it = j.find("terminals"); it != j.end()) {
    // An absent key leaves the list empty, but a null is refused here, unlike with the keys Field
    // reads.
    if (!it->is_array()) return why = "\"terminals\" must be an array", std::nullopt;
    for (const Json& tj : *it) {
      auto t = ReadTerminal(tj, why);
      if (!t) return std::nullopt;
      // insert reports false for a name already in the set, so names stay unique; they are
      // compared exactly, with case.
      if (!names.insert(t->name).second)
        return why = "two terminals are named " + t->name, std::nullopt;
      c.terminals.push_back(std::move(*t));
    }
  }
  return c;
}

}  // namespace traxd
