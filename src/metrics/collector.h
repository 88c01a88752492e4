#pragma once
// The record through which the WebSocket client reads the platform facade:
// the facade itself and the previous samples that rates are computed from.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace metrics {

class Collector {
 public:
  explicit Collector(std::shared_ptr<platform::Platform> platform) : platform_(std::move(platform)) {}

  platform::Platform& Platform() const { return *platform_; }
  const std::shared_ptr<platform::Platform>& PlatformPtr() const { return platform_; }

 private:
  std::shared_ptr<platform::Platform> platform_;
  // Previous samples, keyed by disk or interface name; guarded by mu_.
  std::map<std::string, std::uint64_t> prev_disk_io_;
  std::map<std::string, std::uint64_t> prev_net_io_;
  std::chrono::system_clock::time_point prev_sample_time_{};
  // First time each process ID was seen; guarded by mu_.
  std::map<std::int64_t, std::chrono::system_clock::time_point> known_pids_;
  mutable std::mutex mu_;
};

}  // namespace metrics
