#pragma once
// Child processes of tests: executables copied under a chosen image name,
// children that are always killed and reaped, whether a process is gone, and
// bounded polling.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Copies `source` (a real executable) to dir/name with mode 0755; an
// existing copy (which may be running) is reused. The copy's path.
std::string CopyExecutable(const std::string& dir, const std::string& name,
                           const std::string& source = "/bin/sleep");

// A child process of the test; killed and reaped on destruction.
class Child {
 public:
  Child() = default;
  // Starts `path` with `args` and waits (at most 5 s) until the new program
  // runs; pid() is 0 when it could not start.
  Child(const std::string& path, std::vector<std::string> args);
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = 0; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { Reap(); }
  std::int64_t pid() const { return pid_; }
  // Drops the child without touching it (after the caller reaped it).
  void Forget() { pid_ = 0; }
  // Kills (when still running) and reaps the child.
  void Reap();

 private:
  pid_t pid_ = 0;
};

// A process counts as gone once it no longer exists or is a zombie. Read
// straight from /proc/PID/stat, apart from the code under test.
bool Gone(std::int64_t pid);
// A running process, neither gone nor a zombie.
inline bool Alive(std::int64_t pid) { return pid > 0 && !Gone(pid); }

// Polls `pred` every millisecond for at most `bound`; its last answer.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace testsupport
