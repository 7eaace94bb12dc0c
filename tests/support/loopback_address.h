// The address of a port on 127.0.0.1, the only address the tests and benchmarks use.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace trax::testing {

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace trax::testing
