/*
 * Compares executable names, checks PID files and ends leftover processes of a component.
 * AcquireOrAdopt is the main path: EnsurePIDFileState answers first from the PID file, and when
 * that yields no live process, a search through FindPIDsByImage follows, narrowed by directory, by
 * stopped state and by the stray action. Name comparisons go through NormalizeImageName, so the
 * PID file check and the search agree on what counts as an instance. A guard remembers no process
 * between calls; what lasts is the PID file, which lets a later start find the process without a
 * search.
 */
#include "procrun/pidguard.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/ranges.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "os/file.h"
#include "os/private_dir.h"

namespace procrun {

namespace {

// A PID file holds a handful of digits; anything longer is not one.
constexpr std::size_t kMaxPIDFileBytes = 64;

using base::TrimSpace;

// The whole trimmed text must be one number: "4120\r\n" gives 4120, while "41x" fails because
// parsing stops before the end, and a value too big for 64 bits fails through `ec`. A minus sign
// is accepted, so callers must check for a positive PID themselves. `*out` may be changed even
// when the result is false.
bool ParsePID(std::string_view text, std::int64_t* out) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

std::string JoinPIDs(const std::vector<std::int64_t>& pids) { return fmt::format("{}", fmt::join(pids, ", ")); }

// Reads a small regular file without following a symbolic link in its last
// component. nullopt when the file does not exist.
base::Result<std::optional<std::string>> ReadPIDFile(const std::string& path) {
  auto content = os::ReadRegularFile(path, kMaxPIDFileBytes);
  if (!content) return base::FailWrap(content.error(), "read PID file");
  return std::move(*content);
}

// The name becomes part of the PID file's path. A slash or ".." could lead out of the PID
// directory, and a NUL would cut the path short in system calls.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// ---- matching ----

std::string NormalizeImageName(std::string_view name) {
  name = TrimSpace(name);
  // The suffix is compared before lower-casing, so "Worker.exe" becomes "worker" but "Worker.EXE"
  // becomes "worker.exe".
  if (name.ends_with(".exe")) name.remove_suffix(4);
  std::string out(name);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char may hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

namespace {
// Both arguments already normalised.
bool NormalizedMatch(std::string_view image, std::string_view name) {
  if (image == name) return true;
  // The size test comes first so that the index is in range. For "worker@1a2b" and "worker" the
  // character at index 6 is the separator, a match; for "worker2" it is '2', no match.
  return image.size() > name.size() && image.starts_with(name) && image[name.size()] == kVersionSeparator;
}
}  // namespace

bool ImageNameMatches(std::string_view image, std::string_view name) {
  const std::string n = NormalizeImageName(name);
  if (n.empty()) return true;
  return NormalizedMatch(NormalizeImageName(image), n);
}

std::vector<std::int64_t> MatchImages(const std::vector<os::ProcessEntry>& processes,
                                      const std::vector<std::string>& names) {
  std::vector<std::string> wanted;
  for (const auto& n : names) {
    std::string norm = NormalizeImageName(n);
    // A blank name is dropped and so selects no process, whereas ImageNameMatches takes a blank
    // name as matching any image.
    if (!norm.empty()) wanted.push_back(std::move(norm));
  }
  std::vector<std::int64_t> pids;
  if (wanted.empty()) return pids;
  for (const auto& p : processes) {
    const std::string image = NormalizeImageName(p.image);
    if (std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return NormalizedMatch(image, w); })) {
      pids.push_back(p.pid);
    }
  }
  return pids;
}

base::Result<std::vector<std::int64_t>> FindPIDsByImage(const std::vector<std::string>& names) {
  // Spares reading the process table when there is nothing to look for. A name like ".exe" passes
  // this test, but MatchImages drops it after normalising, so the result is still empty.
  const bool any = std::any_of(names.begin(), names.end(), [](const std::string& n) { return !TrimSpace(n).empty(); });
  if (!any) return std::vector<std::int64_t>{};
  auto processes = os::ListProcesses();
  if (!processes) return base::FailWrap(processes.error(), "list processes");
  return MatchImages(*processes, names);
}

base::Status KillProcessTree(const base::Context& ctx, std::int64_t pid, std::chrono::nanoseconds bound) {
  // The kill system call reads 0 as the caller's own process group and negative numbers as groups
  // or all processes, so such values stop here.
  if (pid <= 0) return base::Ok();
  return os::KillProcessTree(ctx, pid, bound);
}

bool ProcessExists(std::int64_t pid) { return os::ProcessExists(pid); }

base::Result<std::string> ProcessImagePath(std::int64_t pid) { return os::ProcessImagePath(pid); }

bool ProcessMatchesImage(std::int64_t pid, std::string_view name) {
  // Tested before the path is read, so that an empty name matches even a process whose executable
  // cannot be determined.
  if (NormalizeImageName(name).empty()) return true;
  auto path = os::ProcessImagePath(pid);
  if (!path) return false;
  return ImageNameMatches(base::Base(*path), name);
}

// ---- the guard ----

base::Result<PIDGuard> NewPIDGuard(std::string name, PIDGuardConfig cfg, std::shared_ptr<Logger> log) {
  if (!IsPlainFileName(name)) return base::Failf("PID guard: invalid name \"{}\"", name);
  if (TrimSpace(cfg.pid_dir).empty()) return base::Failf("PID guard {}: no PID directory", name);
  if (!log) log = NewNoopLogger();
  // Built before the return statement, which moves both `name` and `cfg` away.
  std::string path = base::JoinPath({cfg.pid_dir, name + std::string(kPIDFileSuffix)});
  return PIDGuard(std::move(name), std::move(cfg), std::move(log), std::move(path));
}

// The checks run from the text to the process: number, range, existence, image, stopped state.
// Each later one relies on the earlier ones. A rejected file gives pid 0 and alive false; `error`
// is set for a failed read alone, so a missing or stale file is no error.
PIDGuard::FileState PIDGuard::EnsurePIDFileState(const base::Context& ctx) {
  FileState none;
  auto content = ReadPIDFile(pid_file_path_);
  if (!content) {
    (void)os::RemoveFile(pid_file_path_);
    none.error = content.error();
    return none;
  }
  if (!content->has_value()) return none;  // no PID file
  const std::string& text = **content;
  std::int64_t pid = 0;
  if (!ParsePID(text, &pid)) {
    log_->Warnf("{}: PID file holds no PID ({:?}), removing it", name_, std::string(TrimSpace(text)));
    Remove();
    return none;
  }
  // "0" and "-42" parse as numbers and are caught here, before a process call sees them.
  if (pid <= 0) {
    log_->Warnf("{}: PID file holds invalid PID {}, removing it", name_, pid);
    Remove();
    return none;
  }
  if (!ProcessExists(pid)) {
    log_->Warnf("{}: process {} of the PID file is not running, removing the file", name_, pid);
    Remove();
    return none;
  }
  // The system may have given the PID to another program since the file was written. That program
  // is left running; only the file goes.
  if (!cfg_.binary_name.empty() && !ProcessMatchesImage(pid, cfg_.binary_name)) {
    log_->Warnf("{}: process {} of the PID file is not {}, removing the file", name_, pid, cfg_.binary_name);
    Remove();
    return none;
  }
  if (os::ProcessStopped(pid)) {
    // Adopted, it would look alive and never run again.
    log_->Warnf("{}: process {} of the PID file is stopped, ending it and removing the file", name_, pid);
    // Success is not logged, as the warning above has announced the kill. A failed kill is logged
    // in KillStrays and the file is removed all the same.
    KillStrays(ctx, {pid}, false);
    Remove();
    return none;
  }
  return FileState{pid, true, std::nullopt};
}

std::int64_t PIDGuard::AcquireOrAdopt(const base::Context& ctx) {
  FileState state = EnsurePIDFileState(ctx);
  // A failed read does not end the start: the search below can still find an instance by its
  // executable.
  if (state.error) log_->Warnf("{}: PID file check failed: {}", name_, *state.error);
  if (state.alive && state.pid > 0) {
    log_->Infof("{}: adopting running process {} named by its PID file", name_, state.pid);
    return state.pid;
  }
  if (cfg_.binary_name.empty()) return 0;

  auto found = FindPIDsByImage({cfg_.binary_name});
  if (!found) {
    log_->Warnf("{}: looking for running instances failed: {}", name_, found.error());
    return 0;
  }
  std::vector<std::int64_t> strays;
  const std::int64_t self = os::SelfPid();
  for (std::int64_t pid : *found) {
    if (pid != self) strays.push_back(pid);
  }

  // The search covers the whole machine, so this step drops instances that lie outside the
  // component directory. A process whose path cannot be read is dropped as well and thus neither
  // ended nor adopted.
  if (!cfg_.components_dir.empty() && !strays.empty()) {
    std::error_code ec;
    std::string dir = base::CleanPath(std::filesystem::absolute(cfg_.components_dir, ec).string());
    if (ec) dir = base::CleanPath(cfg_.components_dir);
    std::vector<std::int64_t> inside;
    for (std::int64_t pid : strays) {
      auto path = ProcessImagePath(pid);
      if (!path) {
        log_->Debugf("{}: skipping process {}: {}", name_, pid, path.error());
        continue;
      }
      // The added slash keeps sibling directories out: with "/srv/bin", "/srv/bin/worker" is
      // inside and "/srv/bin2/worker" is not. The root is used as it is, since "//" would be a
      // prefix of no normal path.
      if (*path == dir || path->starts_with(dir == "/" ? dir : dir + "/")) {
        inside.push_back(pid);
      } else {
        log_->Infof("{}: skipping process {} at {}: outside {}", name_, pid, *path, dir);
      }
    }
    strays = std::move(inside);
  }
  if (strays.empty()) return 0;

  log_->Warnf("{}: found {} stray instance(s): {}", name_, strays.size(), JoinPIDs(strays));
  std::vector<std::int64_t> stopped;
  // Moves the stopped processes into a list of their own before the stray action is asked, so the
  // action sees, and the adoption below picks from, the remaining ones only.
  std::erase_if(strays, [&](std::int64_t pid) {
    if (!os::ProcessStopped(pid)) return false;
    stopped.push_back(pid);
    return true;
  });
  if (!stopped.empty()) {
    log_->Warnf("{}: stray instance(s) {} are stopped, ending them", name_, JoinPIDs(stopped));
    KillStrays(ctx, stopped, true);
  }
  // Needed again after the split: if all strays were stopped, there is nothing to ask about, and
  // front() below requires a non-empty list.
  if (strays.empty()) return 0;
  const bool terminate = !cfg_.stray_action || cfg_.stray_action(name_, strays);
  if (terminate) {
    KillStrays(ctx, strays, true);
    return 0;
  }
  const std::int64_t adopted = strays.front();
  // A failed write does not undo the adoption; it only means that a later start cannot find this
  // process through the file.
  if (auto s = WritePID(adopted); !s) log_->Warnf("{}: writing PID file for adopted process {}: {}", name_, adopted, s.error());
  // With a single stray this list is empty and nothing is killed.
  KillStrays(ctx, std::vector<std::int64_t>(strays.begin() + 1, strays.end()), false);
  log_->Infof("{}: adopting stray process {}", name_, adopted);
  return adopted;
}

void PIDGuard::KillStrays(const base::Context& ctx, const std::vector<std::int64_t>& pids, bool log_success) {
  for (std::int64_t pid : pids) {
    // `kill_wait` applies to each process in turn, so three strays with a wait of 10 s may take 30
    // s. One failure does not keep the rest from being tried.
    if (auto s = KillProcessTree(ctx, pid, cfg_.kill_wait); !s) {
      log_->Warnf("{}: terminating stray process {} failed: {}", name_, pid, s.error());
    } else if (log_success) {
      log_->Infof("{}: terminated stray process {}", name_, pid);
    }
  }
}

base::Status PIDGuard::WritePID(std::int64_t pid) {
  if (pid <= 0) return base::Failf("{}: invalid PID {}", name_, pid);
  // Comes before the write because the directory may not exist yet, and a directory that fails the
  // check must receive no file.
  if (auto s = os::PreparePrivateDir(cfg_.pid_dir, 0700); !s) return base::FailWrap(s.error(), "PID directory");
  return base::WriteFileAtomic(pid_file_path_, fmt::format("{}", pid), 0644);
}

// The caller learns nothing of a failure, so EnsurePIDFileState reports no live process even when
// the file could not be deleted.
void PIDGuard::Remove() {
  if (auto s = os::RemoveFile(pid_file_path_); !s) {
    log_->Warnf("{}: removing PID file {}: {}", name_, pid_file_path_, s.error());
  }
}

// ---- agent start ----

void CleanupStalePIDFiles(const std::string& dir, Logger& log) {
  auto names = os::ListDir(dir);
  if (!names) return;
  for (const auto& n : *names) {
    if (!n.ends_with(kPIDFileSuffix)) continue;
    const std::string path = base::JoinPath({dir, n});
    auto info = os::Lstat(path);
    // A directory may carry the suffix too, such as "sub.pid". Lstat describes the entry itself,
    // so a symbolic link to a directory is not taken for one here.
    if (!info || info->kind == os::FileInfo::Kind::kDirectory) continue;
    auto content = ReadPIDFile(path);
    if (!content || !content->has_value()) continue;
    const std::string& text = **content;
    std::int64_t pid = 0;
    // The order matters: ParsePID fills `pid`, and the range test keeps 0 and negative numbers
    // from ProcessExists. Text that is empty or no number falls through to the removal.
    if (ParsePID(text, &pid) && pid > 0 && ProcessExists(pid)) continue;
    log.Infof("removing stale PID file {} ({:?})", n, std::string(TrimSpace(text)));
    (void)os::RemoveFile(path);
  }
}

}  // namespace procrun
