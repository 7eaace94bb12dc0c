// The keepalive probes of a control's TCP connection: a terminal that vanishes without closing
// the connection (power lost, cable pulled) is noticed by them, and the read then fails
// (TCPError). The platform sets them on the socket once it is connected.
#pragma once

#include <string>

namespace trax::platform {

struct TcpKeepAlive {
  // False leaves the socket as the system makes it (no probes, the system's own time for
  // unacknowledged data).
  bool enabled = true;
  // Seconds of silence before the first probe, seconds between probes, and the unanswered
  // probes after which the connection counts as dead. Linux sends that many probes; Windows
  // sends its own number of them (10), so the link is given up later there.
  int idleSeconds = 5;
  int intervalSeconds = 2;
  int probes = 3;

  // Idle time, interval and probes, also the bound on data the peer has not acknowledged
  // (Linux: TCP_USER_TIMEOUT): a command sent to the vanished terminal gives up as soon.
  int DeadAfterSeconds() const { return idleSeconds + intervalSeconds * probes; }
};

inline constexpr int kMaxKeepAliveSeconds = 32767;  // idle time and interval
inline constexpr int kMaxKeepAliveProbes = 127;

// Empty when the settings can be set; else what is wrong with them. Disabled settings are
// not checked.
inline std::string CheckTcpKeepAlive(const TcpKeepAlive& k) {
  if (!k.enabled) return {};
  auto range = [](int v, int max) { return v >= 1 && v <= max; };
  if (!range(k.idleSeconds, kMaxKeepAliveSeconds))
    return "the keepalive idle time " + std::to_string(k.idleSeconds) +
           " s is out of range 1..32767";
  if (!range(k.intervalSeconds, kMaxKeepAliveSeconds))
    return "the keepalive interval " + std::to_string(k.intervalSeconds) +
           " s is out of range 1..32767";
  if (!range(k.probes, kMaxKeepAliveProbes))
    return "the keepalive probe count " + std::to_string(k.probes) + " is out of range 1..127";
  return {};
}

}  // namespace trax::platform
