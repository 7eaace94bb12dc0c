// The events of every terminal, numbered in the order they came, for the stream clients: the
// most recent ones in memory (older ones are read back from the storage), and a wait for the
// next one. Written on the loop, read from the HTTP threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "tools/traxd/storage.h"

namespace traxd {

class EventHub {
 public:
  explicit EventHub(std::size_t keep = 10000) : keep_(keep) {}

  // The ids after those stored by an earlier run: with a stride, each id is offset modulo the
  // stride (the ids of one instance among several sharing a database).
  void StartAfter(std::int64_t last, std::int64_t stride = 1, std::int64_t offset = 0);
  // Numbers the event and keeps it; wakes the waiting readers.
  EventRow Add(EventRow row);
  // The events after `after` that are held here, at most max. False when events after `after`
  // are no longer held (the caller reads them from the storage first).
  bool Since(std::int64_t after, std::vector<EventRow>& out, std::size_t max) const;
  // Waits until an event after `after` comes, the time passes or the hub closes.
  void Wait(std::int64_t after, std::chrono::milliseconds timeout) const;
  // Ends every wait, now and later.
  void Close();
  bool Closed() const;
  std::int64_t Last() const;
  // The id of the oldest event held (Last() + 1 when none is).
  std::int64_t Oldest() const;
  // A stream client has gone (clients is counted down); wakes WaitForNoClients.
  void ClientGone();
  // After Close: waits until every stream client has ended its stream, or the time passes.
  bool WaitForNoClients(std::chrono::milliseconds timeout) const;

  std::atomic<int> clients{0};

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<EventRow> recent_;
  std::size_t keep_;
  std::int64_t last_ = 0;
  std::int64_t stride_ = 1;
  bool closed_ = false;
};

}  // namespace traxd
