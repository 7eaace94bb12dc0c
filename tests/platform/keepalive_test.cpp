// A terminal that vanishes without closing the connection must not leave the control waiting
// in silence: the control's TCP connection carries keepalive probes, so that a dead peer ends
// in a read error (TCPError). The options are read back from the control's own socket.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <dirent.h>

#include <limits>
#include <optional>

#include "link/frame.h"
#include "tests/platform/loopback.h"

namespace trax::asio_test {
namespace {

std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}
std::uint16_t PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET)
    return 0;
  return ntohs(a.sin_port);
}

// The descriptor of this process's socket that runs from localPort to remotePort.
std::optional<int> FindSocket(std::uint16_t localPort, std::uint16_t remotePort) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  std::optional<int> found;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (LocalPort(fd) == localPort && PeerPort(fd) == remotePort) found = fd;
  }
  ::closedir(d);
  return found;
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t n = sizeof v;
  if (::getsockopt(fd, level, name, &v, &n) != 0) return -1;
  return v;
}

TEST(TcpKeepAlive, TheControlsConnectionProbesADeadPeerWithinSeconds) {
  asio::io_context io;
  TcpListener listener;
  TappedControl c{io};
  ASSERT_EQ(c->OpenPortRem("127.0.0.1", listener.iport(), 0), rc::kAccepted);
  Fd peer = listener.Accept();
  ASSERT_TRUE(peer);

  std::optional<int> fd = FindSocket(PeerPort(peer.get()), listener.port());
  ASSERT_TRUE(fd) << "the control's socket is not among this process's descriptors";
  EXPECT_EQ(IntOption(*fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = IntOption(*fd, IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = IntOption(*fd, IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = IntOption(*fd, IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GE(idle, 1);
  EXPECT_GE(interval, 1);
  EXPECT_GE(probes, 1);
  // A peer that answers nothing more is given up within half a minute, not the system's two
  // hours.
  EXPECT_LE(idle + interval * probes, 30) << idle << " " << interval << " " << probes;
  // Nor does a frame that the vanished terminal never acknowledges wait longer.
  const int unacknowledged = IntOption(*fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
  EXPECT_GE(unacknowledged, 1000);
  EXPECT_LE(unacknowledged, 30000);

  // The connection works as before.
  const std::string frame = link::BuildFrame(0x00, 0, {}, 0, false);
  c.core().TransmitFrame(frame);
  EXPECT_EQ(ReadN(peer.get(), frame.size()), frame);
  c->ClosePort();
}

// The host's own settings, and none at all: read back from the socket the control opened.
// (Loopback always answers the probes, so a peer that truly vanishes cannot be made here; what
// the probes end in is the read error that TCPError carries, as for any failed read.)
TEST(TcpKeepAlive, TheHostsSettingsAreTheSocketsOwn) {
  struct Case {
    TcpKeepAlive k;
    int keepAlive, idle, interval, probes, unacknowledgedMs;
  };
  const Case cases[] = {
      {{true, 7, 3, 4}, 1, 7, 3, 4, 19000},
      {{true, 1, 1, 1}, 1, 1, 1, 1, 2000},
      // The longest: beyond an int of milliseconds, so the longest time the system takes.
      {{true, 32767, 32767, 127}, 1, 32767, 32767, 127, std::numeric_limits<int>::max()},
      {{false, 0, 0, 0}, 0, -2, -2, -2, 0},  // -2: the system's own, not looked at
  };
  for (const Case& t : cases) {
    asio::io_context io;
    TcpListener listener;
    ControlOptions options;
    options.tcpKeepAlive = t.k;
    TappedControl c{io, options};
    ASSERT_EQ(c->OpenPortTCP("127.0.0.1", listener.iport(), 0), rc::kAccepted);
    Fd peer = listener.Accept();
    ASSERT_TRUE(peer);
    std::optional<int> fd = FindSocket(PeerPort(peer.get()), listener.port());
    ASSERT_TRUE(fd);
    EXPECT_EQ(IntOption(*fd, SOL_SOCKET, SO_KEEPALIVE), t.keepAlive);
    if (t.idle != -2) {
      EXPECT_EQ(IntOption(*fd, IPPROTO_TCP, TCP_KEEPIDLE), t.idle);
      EXPECT_EQ(IntOption(*fd, IPPROTO_TCP, TCP_KEEPINTVL), t.interval);
      EXPECT_EQ(IntOption(*fd, IPPROTO_TCP, TCP_KEEPCNT), t.probes);
    }
    EXPECT_EQ(IntOption(*fd, IPPROTO_TCP, TCP_USER_TIMEOUT), t.unacknowledgedMs);
    c->ClosePort();
  }
}

}  // namespace
}  // namespace trax::asio_test
