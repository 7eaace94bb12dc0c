// A host program built against an installed PrTRAXIUMctl: it opens a TCP link to a terminal on
// 127.0.0.1 (played by a thread of its own), chooses the model and gets an answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "control/traxiumctl.h"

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

struct Sink : trax::TRAXIUMctlEvents {
  trax::TRAXIUMctl* ctl = nullptr;
  asio::io_context* io = nullptr;
  bool answered = false;
  void AnsHotReset() override { ctl->TestNodeLink(); }
  void AnsTestNodeLink() override {
    answered = true;
    io->stop();
  }
};

}  // namespace

int main() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  trax::Integer port = 0;
  for (int p = 20000 + getpid() % 10000; p < 32767; ++p) {
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      port = static_cast<trax::Integer>(p);
      break;
    }
  }
  if (port == 0 || listen(listener, 1) != 0) return 2;
  std::thread terminal(Terminal, listener);

  asio::io_context io;
  trax::TRAXIUMctl ctl(io);
  Sink sink;
  sink.ctl = &ctl;
  sink.io = &io;
  ctl.SetEventSink(&sink);
  int rc = 1;
  if (ctl.OpenPortTCP("127.0.0.1", port) == 0 && ctl.SetUpOrvantPlus(100) == 0) {
    asio::steady_timer limit(io, std::chrono::seconds(5));
    limit.async_wait([&](std::error_code) { io.stop(); });
    io.run();
    if (sink.answered) rc = 0;
  }
  std::printf("%s %s\n", ctl.GetVersion().c_str(), rc == 0 ? "answered" : "no answer");
  ctl.ClosePort();
  shutdown(listener, SHUT_RDWR);
  close(listener);
  terminal.join();
  return rc;
}
