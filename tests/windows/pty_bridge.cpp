// The Linux side of the serial tests under Wine: for every connection on 127.0.0.1:PORT it
// makes a pseudo-terminal, links the Wine prefix's COM port (dosdevices/comN) to its slave,
// sends "R", and then carries bytes between the connection and the pseudo-terminal's master,
// so that a Windows test plays the terminal on a socket while the control opens COMN. When
// the connection ends, the master closes: the control's line fails.
//
//   pty_bridge WINEPREFIX N PORT    (PORT 0: a free port, written on standard output)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pty_bridge WINEPREFIX N PORT\n");
    return 2;
  }
  const std::string link = std::string(argv[1]) + "/dosdevices/com" + argv[2];
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
    std::perror("pty_bridge: bind");
    return 1;
  }
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  while (true) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int master = -1, slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      close(client);
      continue;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) std::perror("pty_bridge: symlink");
    if (write(client, "R", 1) != 1) {
      close(client), close(master), close(slave);
      continue;
    }
    char buf[4096];
    while (true) {
      pollfd fds[2] = {{client, POLLIN, 0}, {master, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) break;
      if (fds[0].revents) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0 || write(master, buf, static_cast<std::size_t>(n)) != n) break;
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0 || write(client, buf, static_cast<std::size_t>(n)) != n) break;
      }
    }
    close(master);
    close(client);
    close(slave);
  }
}
