// The controls that one loop's 100 ms tick drives (the Asio and the Win32 platform each run
// one such list a loop). A tick walks the list in the order the controls were started; a
// control's tick may start or stop controls, and may run the loop so that ticks nest: one
// started meanwhile waits for the next tick, one stopped leaves a hole that is filled once the
// last walk is over.
#pragma once

#include <cstddef>
#include <vector>

namespace trax::platform {

class TickClient {
 public:
  virtual void Tick() = 0;

 protected:
  ~TickClient() = default;

 private:
  friend class TickList;
  std::size_t slot_ = 0;
};

class TickList {
 public:
  // True when c is the only live client (the loop's timer must start).
  bool Add(TickClient* c) {
    c->slot_ = clients_.size();
    clients_.push_back(c);
    return ++live_ == 1;
  }
  // True when c was the last live client (the loop's timer may stop); false also for a client
  // that is not in the list.
  bool Remove(TickClient* c) {
    const std::size_t slot = c->slot_;
    if (slot >= clients_.size() || clients_[slot] != c) return false;
    --live_;
    if (walking_ > 0) {
      clients_[slot] = nullptr;
      holes_ = true;
    } else {
      clients_[slot] = clients_.back();
      clients_[slot]->slot_ = slot;
      clients_.pop_back();
    }
    return live_ == 0;
  }
  // Forgets every client (the loop goes away): a later Remove of any of them does nothing.
  void Clear() {
    for (TickClient* c : clients_)
      if (c) c->slot_ = static_cast<std::size_t>(-1);
    clients_.clear();
    live_ = 0;
  }
  bool empty() const { return live_ == 0; }

  // Ticks every client that was started before this walk.
  void Walk() {
    ++walking_;
    const std::size_t n = clients_.size();
    for (std::size_t i = 0; i < n && i < clients_.size(); ++i) {
      if (TickClient* c = clients_[i]) {
        try {
          c->Tick();
        } catch (...) {
          // That control loses this tick; the others still get theirs.
        }
      }
    }
    if (--walking_ == 0 && holes_) {
      holes_ = false;
      std::size_t out = 0;
      for (TickClient* c : clients_)
        if (c) {
          c->slot_ = out;
          clients_[out++] = c;
        }
      clients_.resize(out);
    }
  }

 private:
  std::vector<TickClient*> clients_;
  std::size_t live_ = 0;
  int walking_ = 0;
  bool holes_ = false;
};

}  // namespace trax::platform
