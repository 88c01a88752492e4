/*
 * Gives tests real child processes and a way to check on them through /proc. A Child owns one pid,
 * with 0 meaning none: the constructor sets it only when the spawn succeeds, and Reap() clears it,
 * so a second Reap() does nothing. Move assignment reaps the old child before taking over the
 * other's pid.
 */
#include "support/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "os/proctools.h"

extern char** environ;

namespace testsupport {

std::string CopyExecutable(const std::string& dir, const std::string& name, const std::string& source) {
  std::filesystem::create_directories(dir);
  const std::string dst = dir + "/" + name;
  if (std::filesystem::exists(dst)) return dst;
  std::filesystem::copy_file(source, dst);
  ::chmod(dst.c_str(), 0755);
  return dst;
}

Child::Child(const std::string& path, std::vector<std::string> args) {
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

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Reap();
    pid_ = o.pid_;
    o.pid_ = 0;
  }
  return *this;
}

void Child::Reap() {
  // kill() with pid 0 would signal the test's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

bool Gone(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command may hold spaces and parentheses: the state follows the last ')'.
  auto close = line.rfind(')');
  // In "7 (a) b) Z 1" a space follows the last ')', so close + 2 lands on the state 'Z'; a line
  // too short to hold a state counts as gone.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}  // namespace testsupport
