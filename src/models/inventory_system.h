#pragma once
// Records of the computer itself: operating system, kernel, processor,
// memory, fixed disks and volatile (RAM or removable) storage. Every field is
// always written, empty or not.

#include <cstdint>
#include <string>

#include "models/codec.h"

namespace models {

// The operating system.
struct System {
  std::string platform{};  // "platform": the platform's fixed name
  std::string family{};    // "family": the same fixed name
  std::string codename{};  // "codename": the full product name (caption)
  std::string version{};   // "version"
  std::string build{};     // "build"
  friend bool operator==(const System&, const System&) = default;
};

// The running kernel.
struct Kernel {
  std::string version{};  // "version"
  std::string arch{};     // "arch"
  friend bool operator==(const Kernel&, const Kernel&) = default;
};

// The processor.
struct CPU {
  std::string vendor{};      // "vendor_name"
  std::string model{};       // "model_name"
  std::int64_t cores = 0;    // "cores": logical processors
  double frequency = 0;      // "frequency": MHz
  double usage_percent = 0;  // "usage_percent"
  friend bool operator==(const CPU&, const CPU&) = default;
};

// Physical memory, in bytes.
struct Memory {
  std::uint64_t total = 0;     // "total"
  std::uint64_t used = 0;      // "used"
  std::uint64_t cached = 0;    // "cached"
  std::uint64_t buffered = 0;  // "buffered"
  friend bool operator==(const Memory&, const Memory&) = default;
};

// One fixed disk, sizes in bytes.
struct Disk {
  std::string path{};       // "path"
  std::uint64_t used = 0;   // "used": total minus free, never below 0
  std::uint64_t free = 0;   // "free"
  std::uint64_t total = 0;  // "total"
  std::string alias{};      // "alias"
  std::string fstype{};     // "fstype"
  friend bool operator==(const Disk&, const Disk&) = default;
};

// One RAM disk or removable drive.
struct Volatile {
  std::string path{};      // "path"
  std::string fstype{};    // "type": ramdisk, removable or other
  std::uint64_t size = 0;  // "size": bytes
  friend bool operator==(const Volatile&, const Volatile&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::System);
QUORVEL_CODEC_DECLARE(models::Kernel);
QUORVEL_CODEC_DECLARE(models::CPU);
QUORVEL_CODEC_DECLARE(models::Memory);
QUORVEL_CODEC_DECLARE(models::Disk);
QUORVEL_CODEC_DECLARE(models::Volatile);
