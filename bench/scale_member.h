// One of many controls on one loop, as the scale figures drive them on either platform: while
// busy, the handler of each answer sends the next link test.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "control/events.h"
#include "control/traxiumctl.h"

namespace trax::bench {

struct ScaleState {
  bool busy = false;
  long ready = 0;       // hot resets answered
  long roundTrips = 0;  // link tests answered
  long inFlight = 0;
  long failures = 0;  // time-outs, closes, errors, refused calls
};

// Link: what the bench opens, with a free function Open(TRAXIUMctl&, const Link&) of its own.
template <class Link>
class Member final : public TRAXIUMctlEvents {
 public:
  Member(std::unique_ptr<TRAXIUMctl> ctl, Link link, ScaleState& s)
      : ctl_(std::move(ctl)), link_(std::move(link)), s_(s) {
    ctl_->SetEventSink(this);
  }
  ~Member() override {
    ctl_->SetEventSink(nullptr);
    ctl_->ClosePort();
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  Byte Open() { return OpenLink(*ctl_, link_); }
  const std::string& detail() const { return ctl_->LastResultDetail(); }
  void SetUp() {
    if (ctl_->SetUpOrvantPlus(100) != 0) ++s_.failures;
  }

  void AnsHotReset() override {
    ++s_.ready;
    if (s_.busy) Next();
  }
  void AnsTestNodeLink() override {
    ++s_.roundTrips;
    --s_.inFlight;
    if (s_.busy) Next();
  }
  void NodeTimeOut() override { ++s_.failures; }
  void TCPClose() override { ++s_.failures; }
  void TCPError(Integer&, String&) override { ++s_.failures; }

 private:
  void Next() {
    ++s_.inFlight;
    if (ctl_->TestNodeLink() != 0) {
      --s_.inFlight;
      ++s_.failures;
    }
  }
  std::unique_ptr<TRAXIUMctl> ctl_;
  Link link_;
  ScaleState& s_;
};

}  // namespace trax::bench
