#pragma once
// Test helpers: temporary directories, executables copied under a chosen
// image name, child processes that are always killed and reaped, and
// whether a process is gone.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "os/proctools.h"

extern char** environ;

namespace proctest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-proc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Copies `source` (a real executable) to dir/name with mode 0755; an
// existing copy (which may be running) is reused.
inline std::string CopyExecutable(const std::string& dir, const std::string& name,
                                  const std::string& source = "/bin/sleep") {
  std::filesystem::create_directories(dir);
  const std::string dst = dir + "/" + name;
  if (std::filesystem::exists(dst)) return dst;
  std::filesystem::copy_file(source, dst);
  ::chmod(dst.c_str(), 0755);
  return dst;
}

// A child process of the test; killed and reaped on destruction.
class Child {
 public:
  Child() = default;
  Child(const std::string& path, std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0) pid_ = pid;
    // Wait until the new program runs (its executable is no longer ours).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      auto img = os::ProcessImagePath(pid_);
      if (img && *img == path) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = 0; }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      Reap();
      pid_ = o.pid_;
      o.pid_ = 0;
    }
    return *this;
  }
  ~Child() { Reap(); }
  std::int64_t pid() const { return pid_; }
  // Drops the child without touching it (after the caller reaped it).
  void Forget() { pid_ = 0; }
  // Kills (when still running) and reaps the child.
  void Reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// A process counts as gone once it no longer exists or is a zombie. Read
// straight from /proc/PID/stat, apart from the code under test.
inline bool Gone(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command may hold spaces and parentheses: the state follows the last ')'.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Polls `pred` every millisecond for at most `bound`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace proctest
