// A host that serves several terminals from one event loop: for each terminal it opens a TCP
// link, chooses the model, enrols a user, counts the users and downloads the attendance log,
// printing every event it hears.
//
//   several_terminals HOST:PORT [HOST:PORT ...]
#include <asio.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <PrTRAXIUMctl/TRAXIUMctl.h>

namespace {

using trax::Byte;

// One terminal: its control, and the host's side of the conversation with it.
class Terminal {
 public:
  Terminal(asio::io_context& io, std::string name, int* running)
      : name_(std::move(name)),
        running_(running),
        ctl_(io),
        sink_([this](const trax::EventInfo& e, std::vector<trax::Value>& params) {
          Print(e, params);
          Next(e.name, params);
        }) {
    ctl_.SetEventSink(&sink_);
  }

  // A port is a Long in C++: 0 to 65535 as they are.
  void Start(const std::string& host, trax::Long port) {
    ++*running_;
    Byte r = ctl_.OpenPortTCP(host, port);  // waits for the connection, the loop runs meanwhile
    std::printf("[%s] OpenPortTCP -> %d\n", name_.c_str(), r);
    if (r != 0 || ctl_.SetUpOrvantPlus(100) != 0) Finish();
  }

 private:
  void Print(const trax::EventInfo& e, const std::vector<trax::Value>& params) {
    std::string text;
    for (const auto& v : params) {
      if (auto b = std::get_if<Byte>(&v)) text += " " + std::to_string(*b);
      if (auto i = std::get_if<trax::Integer>(&v)) text += " " + std::to_string(*i);
      if (auto l = std::get_if<trax::Long>(&v)) text += " " + std::to_string(*l);
      if (auto s = std::get_if<std::string>(&v)) text += " \"" + *s + "\"";
      if (auto a = std::get_if<trax::ByteArray>(&v)) text += " [" + std::to_string(a->size()) + "]";
    }
    std::printf("[%s] %s%s\n", name_.c_str(), std::string(e.name).c_str(), text.c_str());
  }

  // The conversation: each answer leads to the next command.
  void Next(std::string_view event, const std::vector<trax::Value>& p) {
    if (event == "AnsHotReset") {
      ctl_.UserAdd("00000012AB");
    } else if (event == "AnsUserAdd") {
      ctl_.UserNum();
    } else if (event == "AnsUserNum") {
      ctl_.GetTALogCount();
    } else if (event == "AnsGetTALogCount") {
      entries_ = std::get<Byte>(p[1]) * 256 + std::get<Byte>(p[2]);
      ReadEntry();
    } else if (event == "AnsGetTALog2" || event == "AnsGetTALog1") {
      if (event == "AnsGetTALog2" || std::get<Byte>(p[0]) != 0) ReadEntry();
    } else if (event == "NodeTimeOut" || event == "TCPClose" || event == "TCPError") {
      Finish();
    }
  }

  // Entries are numbered from 0; the first five at most.
  void ReadEntry() {
    if (next_ >= entries_ || next_ >= 5) return Finish();
    Byte ms = static_cast<Byte>(next_ >> 8), ls = static_cast<Byte>(next_ & 0xFF);
    ++next_;
    ctl_.GetTALog(ms, ls);
  }

  void Finish() {
    if (done_) return;
    done_ = true;
    ctl_.ClosePort();
    std::printf("[%s] done\n", name_.c_str());
    --*running_;
  }

  std::string name_;
  int* running_;
  trax::TRAXIUMctl ctl_;
  trax::EventAdapter sink_;
  int entries_ = 0;
  int next_ = 0;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT [HOST:PORT ...]\n", argv[0]);
    return 2;
  }
  asio::io_context io;  // one loop, default concurrency hint, for every terminal
  int running = 0;
  std::vector<std::unique_ptr<Terminal>> terminals;
  for (int i = 1; i < argc; ++i) {
    std::string target = argv[i];
    auto colon = target.rfind(':');
    trax::Long port = -1;
    if (colon != std::string::npos) {
      const char* digits = target.c_str() + colon + 1;
      auto [end, ec] = std::from_chars(digits, target.c_str() + target.size(), port);
      if (ec != std::errc{} || *end != '\0') port = -1;
    }
    if (port < 0 || port > 65535) {
      std::fprintf(stderr, "%s: not HOST:PORT with a port 0..65535\n", target.c_str());
      return 2;
    }
    terminals.push_back(std::make_unique<Terminal>(io, target, &running));
    terminals.back()->Start(target.substr(0, colon), port);
  }
  // Runs until every conversation has ended (or 30 s have passed).
  asio::steady_timer check(io);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::function<void()> poll = [&] {
    if (running == 0 || std::chrono::steady_clock::now() > deadline) return io.stop();
    check.expires_after(std::chrono::milliseconds(100));
    check.async_wait([&](std::error_code) { poll(); });
  };
  poll();
  io.run();
  return running == 0 ? 0 : 1;
}
