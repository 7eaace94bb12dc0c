// traxd's configuration: the service's settings and its terminals, read from a JSON file (and
// a terminal alone from the body of POST /api/terminals).
//
//   {
//     "listen": "127.0.0.1:8080",        the HTTP address (another host than 127.0.0.1 needs
//     "tokenFile": "/etc/traxd/token",    a token file; with one, on any address, every
//                                         request but the page's files carries its token)
//     "database": "traxd.db",             a SQLite file, or postgresql://USER:PASSWORD@HOST/DB
//                                         for a database that several instances share
//     "leaseSeconds": 30,                 shared: a terminal's lease lasts this long unless
//                                         renewed (the longest outage of the database that
//                                         leaves the terminals online; the time until the
//                                         terminals of an instance that died are taken over)
//     "advertise": "10.0.0.5:8080",       shared: the HTTP address other instances name for
//                                         this one's terminals (the listen address without it)
//     "eventsKept": 100000,               stored events kept (0: all)
//     "eventsKeptHours": 168,             ... and for how long (0: for ever)
//     "terminals": [ TERMINAL... ]
//   }
//
// A terminal:
//   {
//     "name": "door-1",                   letters, digits, '.', '_', '-'; at most 64
//     "link": "tcp://127.0.0.1:4001",     or "udp://HOST:PORT" (with "localPort": 0 for any
//                                         free one; the control's default without it),
//                                         or "serial:/dev/ttyUSB0" (with "serial": "19200,n,8,1")
//     "model": "OrvantPlus",              the SetUp method's name without "SetUp"
//     "variant": 100,                     its Model argument, where it takes one
//     "codePage": "CP1252",
//     "retries": 3, "retryTicks": 10, "connectTicks": 20,   the control's options (ticks of
//                                                           100 ms)
//     "deadPeerSeconds": 30,              a dead peer is noticed within this time (TCP: by
//                                         keepalive probes, and on every link by a
//                                         TestNodeLink after half of it without traffic)
//     "logPollSeconds": 10,               the log is read this often (0: on demand only)
//     "deleteLog": false,                 delete the terminal's log once it is stored
//     "access": {                         identification requests: how they are answered
//       "mode": "table",                  "table" (the allowed ids) or "webhook"
//       "url": "http://127.0.0.1:9000/verdict", "deadlineMs": 800,
//       "allow": 1, "deny": 0,            the verdicts the terminal takes
//       "fallback": "deny"                the webhook's answer when it gives none in time
//     }
//   }
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>
#include "platform/tcp_keepalive.h"

namespace traxd {

using Json = nlohmann::ordered_json;

struct AccessConfig {
  enum class Mode { Table, Webhook } mode = Mode::Table;
  std::string url;  // webhook: http://127.0.0.1:PORT/PATH
  std::string webhookHost;
  int webhookPort = 0;
  std::string webhookPath;
  int deadlineMs = 800;
  int allow = 1;
  int deny = 0;
  bool fallbackAllow = false;
};

struct TerminalConfig {
  std::string name;
  enum class Kind { Tcp, Udp, Serial } kind = Kind::Tcp;
  std::string link;  // as written
  std::string host;  // tcp, udp; the device for serial
  int port = 0;
  int localPort = -1;  // udp: -1 for the control's default local port, 0 for any
  std::string serial = "19200,n,8,1";
  std::string model = "OrvantPlus";
  int variant = 0;
  bool hasVariant = false;
  std::string codePage = "CP1252";
  int retries = -1;  // -1: the control's default
  int retryTicks = -1;
  int connectTicks = 20;
  int deadPeerSeconds = 30;
  double logPollSeconds = 10;
  bool deleteLog = false;
  AccessConfig access;
  Json source;           // the object it was read from
  bool fromApi = false;  // added through the API rather than by the file
};

struct Config {
  std::string listen = "127.0.0.1:8080";
  std::string tokenFile;
  std::string database = "traxd.db";
  double leaseSeconds = 30;
  std::string advertise;
  long long eventsKept = 100000;
  double eventsKeptHours = 168;
  std::vector<TerminalConfig> terminals;
};

// The keepalive probes of a TCP terminal's connection, so that a peer that vanished is given
// up within its dead-peer time: the first probe after half of it, then probes (at most 3, at
// least a second apart) that fit in the rest. Linux measures them in whole seconds, so
// 2 seconds is the shortest time they can keep (a deadPeerSeconds of 1 gets 2).
trax::platform::TcpKeepAlive KeepAliveFor(const TerminalConfig& t);

// True for a valid terminal name.
bool ValidName(const std::string& name);

// One terminal from its object; nullopt with the reason.
std::optional<TerminalConfig> ReadTerminal(const Json& j, std::string& why);
// The whole file's text; nullopt with the reason.
std::optional<Config> ReadConfig(const std::string& text, std::string& why);

}  // namespace traxd
