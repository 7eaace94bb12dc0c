// A real platform with a recorder between it and the control: the integration tests of both
// platforms (Asio on Linux, the Win32 message loop on Windows) watch every notification on its
// way to the control, and the link events the control raises.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/core.h"
#include "control/events.h"
#include "control/traxiumctl.h"
#include "platform/platform.h"

namespace trax::tapped {

// Records every notification of a platform and hands it on (to the control, when there is
// one). A hook runs before the notification is handed on.
struct Recorder final : platform::Listener {
  platform::Listener* next = nullptr;

  std::vector<std::pair<int, std::string>> serial;  // (reason, bytes)
  std::string serialBytes;
  int lineErrors = 0;
  int connects = 0;
  int closes = 0;
  std::vector<std::pair<int, std::string>> errors;
  std::vector<std::string> data;
  std::string dataBytes;
  int ticks = 0;

  std::function<void(int, std::string_view)> onSerial;
  std::function<void(std::string_view)> onData;
  std::function<void()> onTick;
  std::function<void()> onClose;

  int SocketNotifications() const {
    return connects + closes + static_cast<int>(errors.size() + data.size());
  }

  void OnSerial(int reason, std::string_view bytes) override {
    serial.emplace_back(reason, std::string(bytes));
    if (reason == platform::kSerialReasonReceive) serialBytes.append(bytes);
    if (reason > 10) ++lineErrors;
    if (onSerial) onSerial(reason, bytes);
    if (next) next->OnSerial(reason, bytes);
  }
  void OnSocketConnect() override {
    ++connects;
    if (next) next->OnSocketConnect();
  }
  void OnSocketClose() override {
    ++closes;
    if (onClose) onClose();
    if (next) next->OnSocketClose();
  }
  void OnSocketError(int number, const std::string& description) override {
    errors.emplace_back(number, description);
    if (next) next->OnSocketError(number, description);
  }
  void OnSocketData(std::string_view bytes) override {
    data.emplace_back(bytes);
    dataBytes.append(bytes);
    if (onData) onData(bytes);
    if (next) next->OnSocketData(bytes);
  }
  void OnTick() override {
    ++ticks;
    if (onTick) onTick();
    if (next) next->OnTick();
  }
  void OnDatagramDropped(std::string_view bytes, const std::string& from) override {
    if (next) next->OnDatagramDropped(bytes, from);
  }
};

// A platform with a Recorder between it and its listener.
class TappedPlatform final : public platform::Platform {
 public:
  TappedPlatform(std::unique_ptr<platform::Platform> inner, std::shared_ptr<Recorder> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  ~TappedPlatform() override { inner_->SetListener(nullptr); }
  void SetListener(platform::Listener* l) override {
    rec_->next = l;
    inner_->SetListener(l ? rec_.get() : nullptr);
  }
  platform::SerialPort& Serial() override { return inner_->Serial(); }
  platform::Socket& Sock() override { return inner_->Sock(); }
  platform::Timer& Tmr() override { return inner_->Tmr(); }
  platform::MessagePump& Pump() override { return inner_->Pump(); }

 private:
  std::unique_ptr<platform::Platform> inner_;
  std::shared_ptr<Recorder> rec_;
};

// An event sink that records the link events and the hot reset's answer, with hooks.
struct LinkSink final : TRAXIUMctlEvents {
  int tcpClose = 0;
  int timeouts = 0;
  int hotResets = 0;
  std::vector<std::pair<Integer, String>> tcpErrors;
  std::function<void()> onClose;
  std::function<void(Integer)> onError;
  std::function<void()> onHotReset;
  void TCPClose() override {
    ++tcpClose;
    if (onClose) onClose();
  }
  void TCPError(Integer& number, String& description) override {
    tcpErrors.emplace_back(number, description);
    if (onError) onError(number);
  }
  void AnsHotReset() override {
    ++hotResets;
    if (onHotReset) onHotReset();
  }
  void NodeTimeOut() override { ++timeouts; }
};

// A control on a real platform, whose notifications are recorded.
struct TappedControl {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  LinkSink sink;
  std::unique_ptr<TRAXIUMctl> ctl;
  TappedControl(std::unique_ptr<platform::Platform> inner, ControlOptions options)
      : ctl(std::make_unique<TRAXIUMctl>(std::make_unique<TappedPlatform>(std::move(inner), rec),
                                         std::move(options))) {
    ctl->SetEventSink(&sink);
  }
  TRAXIUMctl* operator->() { return ctl.get(); }
  Core& core() { return ctl->core(); }
  Byte SetConfig(const char* key, Integer value) {
    String k = key;
    return ctl->SetConfigOCX(k, value);
  }
  Byte SetTcpTimeout(Integer ticks) { return SetConfig("PAR_TCP_TOUT", ticks); }
};

}  // namespace trax::tapped
