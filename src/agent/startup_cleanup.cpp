// The retired component's clean-up at start: its processes, then its files.
#include "agent/startup_cleanup.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "os/file.h"
#include "os/proctools.h"
#include "procrun/pidguard.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

// A PID file holds a handful of digits; anything longer is not one.
constexpr std::size_t kMaxPIDFileBytes = 64;
// What a warning quotes of a PID file that holds no PID.
constexpr std::size_t kMaxQuotedBytes = 32;

bool ParsePID(std::string_view text, std::int64_t* out) {
  text = base::TrimSpace(text);
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Deletes `path` and, for a directory, all its content. A symbolic link is
// removed itself and never followed, here or anywhere below.
base::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::Failf("remove {}: {}", path, ec.message());
  return base::Ok();
}

}  // namespace

bool IsRetiredEntry(std::string_view entry, std::string_view program) {
  if (program.empty() || !entry.starts_with(program)) return false;
  if (entry.size() == program.size()) return true;
  const char next = entry[program.size()];
  return next == '.' || next == '-' || next == '_';
}

bool MayEndProcess(std::int64_t pid, std::int64_t self, const std::vector<std::int64_t>& ancestors) {
  if (pid <= 1 || pid == self) return false;
  return std::find(ancestors.begin(), ancestors.end(), pid) == ancestors.end();
}

void RetiredComponentCleanup::Run(const base::Context& ctx) {
  StopRetiredProcesses(ctx);
  RemoveRetiredFiles();
}

void RetiredComponentCleanup::EndTree(const base::Context& ctx, std::int64_t pid) {
  logger::Infof("ending process {} of the retired component {} (at most {} s)", pid, cfg_.component_name,
                Seconds(cfg_.kill_bound));
  if (auto st = procrun::KillProcessTree(ctx, pid, cfg_.kill_bound); !st) {
    logger::Warnf("cannot end process {} of the retired component {}: {}", pid, cfg_.component_name, st.error());
  } else {
    logger::Infof("ended process {} of the retired component {}", pid, cfg_.component_name);
  }
}

void RetiredComponentCleanup::StopRetiredProcesses(const base::Context& ctx) {
  const std::int64_t self = os::SelfPid();
  const std::vector<std::int64_t> ancestors = os::SelfAncestors();

  // The PID file. Its PID may have been reused by any other program since
  // the file was written: only a process of the retired program is ended.
  if (!cfg_.pid_dir.empty()) {
    const std::string pid_file =
        base::JoinPath({cfg_.pid_dir, cfg_.component_name + std::string(procrun::kPIDFileSuffix)});
    auto content = os::ReadRegularFile(pid_file, kMaxPIDFileBytes);
    if (!content) {
      logger::Debugf("cannot read the PID file {} of the retired component: {}", pid_file, content.error());
    } else if (content->has_value()) {
      std::int64_t pid = 0;
      const std::string& text = **content;
      if (!ParsePID(text, &pid) || pid <= 0) {
        logger::Warnf("the PID file {} of the retired component holds no PID ({:?}); removing it", pid_file,
                      std::string(base::TrimSpace(text)).substr(0, kMaxQuotedBytes));
      } else if (!MayEndProcess(pid, self, ancestors)) {
        logger::Warnf("the PID file {} of the retired component names process {}, which is not ended", pid_file, pid);
      } else if (!procrun::ProcessExists(pid)) {
        logger::Debugf("process {} of the retired component's PID file is not running", pid);
      } else if (!procrun::ProcessMatchesImage(pid, cfg_.program_name)) {
        logger::Warnf("process {} of the PID file {} is not {}; it is left running", pid, pid_file,
                      cfg_.program_name);
      } else {
        EndTree(ctx, pid);
      }
      (void)os::RemoveFile(pid_file);
    }
  }

  // Every process still running under the retired program's file name.
  auto found = procrun::FindPIDsByImage({cfg_.program_name});
  if (!found) {
    logger::Warnf("cannot look for processes of the retired component {}: {}", cfg_.component_name, found.error());
    return;
  }
  for (std::int64_t pid : *found) {
    if (!MayEndProcess(pid, self, ancestors)) continue;
    EndTree(ctx, pid);
  }
}

void RetiredComponentCleanup::RemoveRetiredFiles() {
  if (cfg_.components_dir.empty()) return;
  const std::string& dir = cfg_.components_dir;

  // The component's own directory. A symbolic link there is removed, not followed.
  const std::string own = base::JoinPath({dir, cfg_.component_name});
  std::error_code ec;
  const auto own_status = fs::symlink_status(own, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logger::Debugf("cannot query {}: {}", own, ec.message());
  } else if (!ec && fs::exists(own_status)) {
    if (auto st = RemoveTree(own); !st) {
      logger::Warnf("cannot remove the retired component's directory {}: {}", own, st.error());
    } else {
      logger::Infof("removed the retired component's directory {}", own);
    }
  }

  // Its program and the copies named after it.
  const auto dir_status = fs::status(dir, ec);
  if (ec || !fs::exists(dir_status)) {
    if (ec && ec != std::errc::no_such_file_or_directory) logger::Debugf("cannot query {}: {}", dir, ec.message());
    return;
  }
  auto names = os::ListDir(dir);
  if (!names) {
    logger::Debugf("cannot list the components directory {}: {}", dir, names.error());
    return;
  }
  std::sort(names->begin(), names->end());
  int removed = 0;
  for (const auto& name : *names) {
    if (!IsRetiredEntry(name, cfg_.program_name)) continue;
    const std::string path = base::JoinPath({dir, name});
    if (auto st = RemoveTree(path); !st) {
      logger::Warnf("cannot remove {} of the retired component: {}", path, st.error());
      continue;
    }
    logger::Infof("removed {} of the retired component", path);
    ++removed;
  }
  if (removed > 0) logger::Infof("removed {} file(s) of the retired component from {}", removed, dir);
}

}  // namespace agent
