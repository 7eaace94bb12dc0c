// A host program built against an installed PrTRAXIUMctl with nothing but its one header: it
// opens TCP to a terminal on a port above 32767 (40000, or the next free one; the terminal is
// played by a thread of its own), chooses the model, gets an answer, closes the link, and
// returns from io.run() by itself.
#include <PrTRAXIUMctl/TRAXIUMctl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Answers every frame with a frame of the same operation code and no arguments.
void Terminal(int listener) {
  int conn = accept(listener, nullptr, nullptr);
  if (conn < 0) return;
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(conn, buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = got.find('\x03')) != std::string::npos) {
      std::string digits = got.substr(1, 2) + "0000";
      unsigned sum = 0;
      for (char c : digits) sum += static_cast<unsigned char>(c);
      char cs[3];
      std::snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
      std::string answer = "\x02" + digits + cs + "\x03";
      if (write(conn, answer.data(), answer.size()) < 0) break;
      got.erase(0, end + 1);
    }
  }
  close(conn);
}

struct Host : trax::TRAXIUMctlEvents {
  trax::TRAXIUMctl* ctl = nullptr;
  bool answered = false;
  void AnsHotReset() override { ctl->TestNodeLink(); }
  void AnsTestNodeLink() override {
    answered = true;
    ctl->ClosePort();  // nothing left to do: the loop runs out of work
  }
  void NodeTimeOut() override { ctl->ClosePort(); }
};

}  // namespace

int main() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  long port = 0;
  for (long p = 40000; p < 65536; ++p) {
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      port = p;
      break;
    }
  }
  if (port == 0 || listen(listener, 1) != 0) return 2;
  std::thread terminal(Terminal, listener);
  // A host that never returns from io.run() fails, rather than hang the test.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::fputs("io.run() did not return\n", stderr);
    std::_Exit(3);
  }).detach();

  asio::io_context io;
  int rc = 1;
  {
    trax::TRAXIUMctl ctl(io);
    Host host;
    host.ctl = &ctl;
    ctl.SetEventSink(&host);
    if (ctl.OpenPortTCP("127.0.0.1", port) == 0 && ctl.SetUpOrvantPlus(100) == 0) {
      io.run();
      if (host.answered) rc = 0;
    } else {
      std::fprintf(stderr, "open: %s\n", ctl.LastResultDetail().c_str());
    }
    std::printf("%s port %ld %s\n", ctl.GetVersion().c_str(), port,
                rc == 0 ? "answered" : "no answer");
  }
  shutdown(listener, SHUT_RDWR);
  close(listener);
  terminal.join();
  return rc;
}
