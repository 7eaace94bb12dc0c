// Records every event of a control as text, "Name" or "Name a b c", for compact expectations.
#pragma once

#include <string>
#include <vector>

#include "control/surface.h"
#include "link/frame.h"
#include "tests/support/fake_platform.h"

namespace trax::testing {

inline std::string ValueText(const Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "-"; }
    std::string operator()(Byte b) const { return std::to_string(b); }
    std::string operator()(Integer i) const { return std::to_string(i); }
    std::string operator()(Long l) const { return std::to_string(l); }
    std::string operator()(Boolean b) const { return b ? "true" : "false"; }
    std::string operator()(const String& s) const { return "'" + s + "'"; }
    std::string operator()(const ByteArray& a) const {
      // The length, then the elements up to the last one that is not 0.
      std::size_t last = a.size();
      while (last > 0 && a[last - 1] == 0) --last;
      std::string t = "[" + std::to_string(a.size()) + ":";
      for (std::size_t i = 0; i < last; ++i) t += (i ? "," : "") + std::to_string(a[i]);
      return t + "]";
    }
  } visit;
  return std::visit(visit, v);
}

class Recorder {
 public:
  Recorder()
      : adapter_([this](const EventInfo& e, std::vector<Value>& params) {
          std::string t(e.name);
          for (const Value& v : params) t += " " + ValueText(v);
          events.push_back(t);
          if (onEvent) onEvent(e, params);
        }) {}
  TRAXIUMctlEvents* sink() { return &adapter_; }
  std::vector<std::string> Take() {
    std::vector<std::string> e;
    e.swap(events);
    return e;
  }
  std::vector<std::string> events;
  std::function<void(const EventInfo&, std::vector<Value>&)> onEvent;

 private:
  EventAdapter adapter_;
};

// A control on a fake platform with its events recorded.
struct Terminal {
  FakeControl c;
  Recorder rec;
  Terminal() { c->SetEventSink(rec.sink()); }
  FakeWire& wire() { return *c.wire; }
  Core& core() { return c.core(); }
  TRAXIUMctl& ctl() { return *c; }

  // Opens a TCP link (the fake connects at once).
  void OpenTcp() {
    wire().onWaitOne = [this] { wire().listener->OnSocketConnect(); };
    if (c->OpenPortRem("127.0.0.1") != 0) throw std::runtime_error("open failed");
    wire().onWaitOne = nullptr;
  }
  void OpenUdp() {
    if (c->OpenPortUDP("127.0.0.1") != 0) throw std::runtime_error("open failed");
  }
  void OpenSerial(Byte port = 1) {
    String settings;
    if (c->OpenPortCom(port, settings) != 0) throw std::runtime_error("open failed");
  }
  // A TCP link and a model, with an empty queue.
  void Ready(Byte model = 1, Byte variant = 0) {
    OpenTcp();
    SelectModel(model, variant);
  }
  // Sets the model as a SetUp method would, without its hot reset.
  void SelectModel(Byte model, Byte variant = 0) {
    Core& s = core();
    s.Model = model;
    s.ModelVariant = variant;
    s.ResetQueue();
  }
  void Receive(std::string_view bytes) { wire().listener->OnSocketData(bytes); }
  void Tick(int n = 1) { wire().Tick(n); }
  std::vector<std::string> Sent() {
    std::vector<std::string> s = wire().Sent();
    wire().serialWrites.clear();
    wire().socketSends.clear();
    return s;
  }

  // A frame from the terminal, as text (serial and TCP).
  static std::string Frame(Byte opc, std::vector<Byte> args = {}, std::vector<Byte> ext = {}) {
    std::vector<Byte> all = args;
    all.insert(all.end(), ext.begin(), ext.end());
    return link::BuildFrame(opc, static_cast<Integer>(args.size()), all,
                            static_cast<Integer>(ext.size()), false);
  }
};

}  // namespace trax::testing
