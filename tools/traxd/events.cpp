#include "tools/traxd/events.h"

namespace traxd {

void EventHub::StartAfter(std::int64_t last, std::int64_t stride, std::int64_t offset) {
  std::lock_guard lock(m_);
  stride_ = stride < 1 ? 1 : stride;
  // The first id is above last and offset modulo the stride; each next one a stride further.
  last_ = (last / stride_) * stride_ + offset % stride_;
}

EventRow EventHub::Add(EventRow row) {
  {
    std::lock_guard lock(m_);
    row.id = last_ += stride_;
    recent_.push_back(row);
    while (recent_.size() > keep_) recent_.pop_front();
  }
  cv_.notify_all();
  return row;
}

bool EventHub::Since(std::int64_t after, std::vector<EventRow>& out, std::size_t max) const {
  std::lock_guard lock(m_);
  if (after >= last_) return true;
  if (recent_.empty() || recent_.front().id > after + stride_) return false;
  // The ids held are a stride apart: the first one after `after` is at a known place.
  auto first = static_cast<std::size_t>((after - recent_.front().id) / stride_ + 1);
  if (after < recent_.front().id) first = 0;
  for (std::size_t i = first; i < recent_.size() && out.size() < max; ++i)
    out.push_back(recent_[i]);
  return true;
}

void EventHub::Wait(std::int64_t after, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || last_ > after; });
}

void EventHub::Close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventHub::Closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

std::int64_t EventHub::Last() const {
  std::lock_guard lock(m_);
  return last_;
}

std::int64_t EventHub::Oldest() const {
  std::lock_guard lock(m_);
  return recent_.empty() ? last_ + 1 : recent_.front().id;
}

void EventHub::ClientGone() {
  {
    std::lock_guard lock(m_);
    --clients;
  }
  cv_.notify_all();
}

bool EventHub::WaitForNoClients(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return clients.load() <= 0; });
}

}  // namespace traxd
