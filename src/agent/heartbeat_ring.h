#pragma once
// The short history of CPU and memory samples the status heartbeat keeps
// per process: a fixed-size ring in which the newest sample overwrites the
// oldest.

#include <mutex>
#include <vector>

#include "models/agent_status.h"

namespace agent {

// Samples per process when the settings name none (zero or less).
inline constexpr int kDefaultRingSize = 12;
// The most samples per process a report may carry.
inline constexpr int kMaxRingSize = 1000;

// The capacity of a ring for the configured `size`: kDefaultRingSize for
// zero or less, at most kMaxRingSize.
constexpr int RingCapacity(int size) {
  if (size <= 0) return kDefaultRingSize;
  return size > kMaxRingSize ? kMaxRingSize : size;
}

class MetricsRing {
 public:
  // `size` at least 1.
  explicit MetricsRing(int size) : data_(static_cast<std::size_t>(size < 1 ? 1 : size)) {}

  // Adds a sample; when the ring is full, the oldest one is overwritten.
  void Push(const models::AgentMetricPoint& point) {
    std::lock_guard lk(mu_);
    data_[head_] = point;
    head_ = (head_ + 1) % data_.size();
    if (count_ < data_.size()) ++count_;
  }

  // The samples held, oldest first (empty when none).
  std::vector<models::AgentMetricPoint> All() const {
    std::lock_guard lk(mu_);
    std::vector<models::AgentMetricPoint> out;
    out.reserve(count_);
    const std::size_t size = data_.size();
    for (std::size_t i = (head_ + size - count_) % size, n = 0; n < count_; ++n, i = (i + 1) % size) {
      out.push_back(data_[i]);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<models::AgentMetricPoint> data_;  // the capacity is its size
  std::size_t head_ = 0;   // where the next sample goes
  std::size_t count_ = 0;  // samples held, at most data_.size()
};

}  // namespace agent
