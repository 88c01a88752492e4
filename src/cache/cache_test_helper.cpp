// A second process for the cache tests: holds a component's lock until told
// to let go, or saves the package component over and over.
//
//   cache_test_helper hold <component> <ready file> <release file>
//   cache_test_helper write <directory> <tag> <count> <rows>
//
// The lock directory comes from QUORVEL_INSTALL_ROOT, as in the agent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cache/components.h"
#include "providers/filelock.h"

namespace {

int Hold(const std::string& component, const std::string& ready, const std::string& release) {
  auto lock = providers::AcquireFileLock(component + std::string(cache::kLockSuffix), std::chrono::seconds(30));
  if (!lock) {
    std::fprintf(stderr, "hold: %s\n", lock.error().message().c_str());
    return 1;
  }
  if (!base::WriteFileAtomic(ready, "held")) return 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!base::FileExists(release) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return lock->Release() ? 0 : 1;
}

int Write(const std::string& dir, const std::string& tag, int count, int rows) {
  for (int i = 0; i < count; ++i) {
    std::vector<models::Package> list;
    list.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      list.push_back({.name = tag + "-" + std::to_string(i), .version = std::to_string(r), .manager = "helper"});
    }
    if (auto st = cache::Packages().Save(dir, list); !st) {
      std::fprintf(stderr, "write: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "hold") return Hold(args[1], args[2], args[3]);
  if (args.size() == 5 && args[0] == "write") return Write(args[1], args[2], std::atoi(args[3].c_str()), std::atoi(args[4].c_str()));
  std::fprintf(stderr, "usage: cache_test_helper hold|write ...\n");
  return 2;
}
