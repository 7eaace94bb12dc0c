// An in-memory platform for unit tests: records what the control sends, lets a test deliver
// notifications and ticks by hand, and runs a hook whenever the control lets the loop run.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/core.h"
#include "control/traxiumctl.h"
#include "platform/platform.h"

namespace trax::testing {

struct FakeWire {
  platform::Listener* listener = nullptr;

  // serial
  bool serialOpen = false;
  std::string serialDevice;
  platform::SerialSettings serialSettings;
  bool failSerialOpen = false;
  std::vector<std::string> serialWrites;

  // socket
  enum class Sock { Closed, Connecting, LookingUp, Udp } sock = Sock::Closed;
  std::string host;
  std::uint16_t remotePort = 0, localPort = 0;
  int socketCloses = 0;
  bool failBind = false;
  bool bindLooksUp = false;  // Bind looks the host up first (the test reports the outcome)
  bool anySender = false;
  platform::TcpKeepAlive keepAlive{false, 0, 0, 0};  // of the last Connect
  bool failSend = false;
  std::vector<std::string> socketSends;

  // timer
  bool timerEnabled = false;

  // loop
  int runOnceCalls = 0;
  int waitOneCalls = 0;
  // Runs inside every serial write and socket send, after the bytes are recorded.
  std::function<void(std::string_view bytes)> onSend;
  // Runs inside RunOnce and WaitOne; a WaitOne without a hook delivers one tick.
  std::function<void()> onRunOnce;
  std::function<void()> onWaitOne;
  bool loopStopped = false;
  // What the control posted to the loop, run by RunPosted.
  std::deque<std::function<void()>> posted;
  // Runs what was posted, also what those handlers post in turn; returns how many ran.
  int RunPosted() {
    int n = 0;
    while (!posted.empty()) {
      auto f = std::move(posted.front());
      posted.pop_front();
      f();
      ++n;
    }
    return n;
  }

  // Everything that went out on any link, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> all = serialWrites;
    all.insert(all.end(), socketSends.begin(), socketSends.end());
    return all;
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i)
      if (timerEnabled && listener) listener->OnTick();
  }
};

class FakeSerial final : public platform::SerialPort {
 public:
  explicit FakeSerial(FakeWire& w) : w_(w) {}
  void Open(const std::string& device, const platform::SerialSettings& s) override {
    if (w_.failSerialOpen) throw std::runtime_error("no such port");
    w_.serialOpen = true;
    w_.serialDevice = device;
    w_.serialSettings = s;
  }
  bool IsOpen() const override { return w_.serialOpen; }
  void Close() override { w_.serialOpen = false; }
  void Write(std::string_view bytes) override {
    if (!w_.serialOpen) throw std::runtime_error("port closed");
    w_.serialWrites.emplace_back(bytes);
    if (w_.onSend) w_.onSend(bytes);
  }

 private:
  FakeWire& w_;
};

class FakeSocket final : public platform::Socket {
 public:
  explicit FakeSocket(FakeWire& w) : w_(w) {}
  void Close() override {
    if (w_.sock != FakeWire::Sock::Closed) ++w_.socketCloses;
    w_.sock = FakeWire::Sock::Closed;
  }
  void Connect(const std::string& host, std::uint16_t remote, std::uint16_t local,
               const platform::TcpKeepAlive& keepAlive) override {
    w_.sock = FakeWire::Sock::Connecting;
    w_.host = host, w_.remotePort = remote, w_.localPort = local;
    w_.keepAlive = keepAlive;
  }
  bool Bind(const std::string& host, std::uint16_t remote, std::uint16_t local,
            bool anySender) override {
    if (w_.failBind) throw std::runtime_error("address in use");
    w_.host = host, w_.remotePort = remote, w_.localPort = local;
    w_.anySender = anySender;
    if (w_.bindLooksUp) {
      w_.sock = FakeWire::Sock::LookingUp;
      return false;
    }
    w_.sock = FakeWire::Sock::Udp;
    return true;
  }
  void Send(std::string_view bytes) override {
    if (w_.failSend) throw std::runtime_error("send failed");
    w_.socketSends.emplace_back(bytes);
    if (w_.onSend) w_.onSend(bytes);
  }

 private:
  FakeWire& w_;
};

class FakeTimer final : public platform::Timer {
 public:
  explicit FakeTimer(FakeWire& w) : w_(w) {}
  void Start() override { w_.timerEnabled = true; }
  void Stop() override { w_.timerEnabled = false; }
  bool Enabled() const override { return w_.timerEnabled; }

 private:
  FakeWire& w_;
};

class FakePump final : public platform::MessagePump {
 public:
  explicit FakePump(FakeWire& w) : w_(w) {}
  void RunOnce() override {
    ++w_.runOnceCalls;
    if (w_.onRunOnce) w_.onRunOnce();
  }
  bool WaitOne() override {
    ++w_.waitOneCalls;
    if (w_.loopStopped) return false;
    if (w_.onWaitOne)
      w_.onWaitOne();
    else
      w_.Tick();
    return true;
  }
  void Post(std::function<void()> f) override { w_.posted.push_back(std::move(f)); }

 private:
  FakeWire& w_;
};

class FakePlatform final : public platform::Platform {
 public:
  explicit FakePlatform(std::shared_ptr<FakeWire> wire)
      : w_(std::move(wire)), serial_(*w_), socket_(*w_), timer_(*w_), pump_(*w_) {}
  ~FakePlatform() override { w_->listener = nullptr; }

  void SetListener(platform::Listener* l) override { w_->listener = l; }
  platform::SerialPort& Serial() override { return serial_; }
  platform::Socket& Sock() override { return socket_; }
  platform::Timer& Tmr() override { return timer_; }
  platform::MessagePump& Pump() override { return pump_; }

 private:
  std::shared_ptr<FakeWire> w_;
  FakeSerial serial_;
  FakeSocket socket_;
  FakeTimer timer_;
  FakePump pump_;
};

// A control on a fake platform, with its wire.
struct FakeControl {
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  std::unique_ptr<TRAXIUMctl> ctl;
  explicit FakeControl(ControlOptions options = {})
      : ctl(std::make_unique<TRAXIUMctl>(std::make_unique<FakePlatform>(wire),
                                         std::move(options))) {}
  TRAXIUMctl& operator*() { return *ctl; }
  TRAXIUMctl* operator->() { return ctl.get(); }
  Core& core() { return ctl->core(); }
};

}  // namespace trax::testing
