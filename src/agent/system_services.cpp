// The watched system services: process matching, figures and versions.
#include "agent/system_services.h"

#include <fmt/format.h>

#include <mutex>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "codesign/codesign.h"
#include "logger/logger.h"
#include "os/file.h"
#include "os/job.h"
#include "os/platform_names.h"
#include "os/procstats.h"
#include "os/proctools.h"
#include "procrun/buildinfo.h"
#include "sentry/sentry.h"

namespace agent {

namespace {

constexpr std::string_view kRunningState = "running";
constexpr std::string_view kNotRunningState = "not_running";
constexpr char kTagExecutable[] = "executable";
constexpr char kTagModulePath[] = "module_path";

// A text read from a file or a process, fit for a log line or a report:
// control characters replaced, at most 200 bytes.
std::string Printable(std::string_view text) {
  std::string out;
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there, compare
  // below 0x20 and be replaced too. A longer text keeps its first 200 bytes and gets three dots,
  // so 250 bytes become 203.
  for (char c : text.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  if (text.size() > 200) out += "...";
  return out;
}

}  // namespace

// Built on the first call and never changed, so the reference stays valid. As a function-local
// object it is ready even when another static object asks for it during start-up.
const std::vector<std::string>& DefaultWatchedServices() {
  static const std::vector<std::string> names = {"quorvel-updater", "quorvel-watchdog"};
  return names;
}

SystemServiceWatcher::SystemServiceWatcher(SystemServicesOptions options, std::string executable_dir,
                                           std::string component)
    : opts_(std::move(options)), executable_dir_(std::move(executable_dir)), component_(std::move(component)) {}

std::vector<models::SystemServiceStatus> SystemServiceWatcher::Collect(const base::Time& now) {
  std::vector<models::SystemServiceStatus> out;
  if (opts_.names.empty()) return out;
  // The PID found for each watched name; the last process listed wins.
  std::map<std::string, std::int64_t, std::less<>> found;
  // A failed listing leaves `found` empty, so every watched name is then reported as not running,
  // with only a debug line to tell the difference.
  if (auto procs = os::ListProcesses(); !procs) {
    logger::Debugf("system services: cannot list the processes: {}", procs.error());
  } else {
    for (const auto& p : *procs) {
      if (p.image.empty()) continue;
      std::string_view bare = p.image;
      // Both the full file name and the name without .exe are compared, with case:
      // quorvel-updater.exe matches the watched names quorvel-updater and quorvel-updater.exe, but
      // not Quorvel-Updater.
      if (bare.ends_with(".exe")) bare.remove_suffix(4);
      for (const auto& name : opts_.names) {
        if (p.image == name || bare == name) found[name] = p.pid;
      }
    }
  }
  for (const auto& name : opts_.names) {
    models::SystemServiceStatus s;
    s.name = name;
    auto it = found.find(name);
    if (it == found.end()) {
      s.state = std::string(kNotRunningState);
      out.push_back(std::move(s));
      continue;
    }
    s.pid = static_cast<int>(it->second);
    s.state = std::string(kRunningState);
    // The process may have ended since the listing. The record then stays "running" with its PID
    // but without figures. A single figure that cannot be read is left out on its own.
    if (auto stats = os::ProcessStats::Open(it->second)) {
      const auto& h = **stats;
      if (auto cpu = h.CPUPercent()) s.cpu_percent = *cpu;
      if (auto rss = h.ResidentBytes()) s.memory_bytes = *rss;
      if (auto share = h.MemoryPercent()) s.memory_percent = *share;
      const base::Time started = h.StartTime();
      if (!started.IsZero()) {
        s.started_at = started;
        // `now` comes from the caller and can lie before the start time, so a negative uptime is
        // cut to 0.
        s.uptime_seconds =
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now.Sub(started)).count());
      }
    }
    // On a name's first pass this can check and run the executable and so take seconds; later
    // passes read the cache. A version without a build identifier is not reported.
    auto [version, build_id] = GetVersion(name);
    if (!build_id.empty()) {
      s.version = std::move(version);
      s.build_id = std::move(build_id);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::pair<std::string, std::string> SystemServiceWatcher::GetVersion(const std::string& name) {
  {
    std::shared_lock lk(versions_mu_);
    if (auto it = versions_.find(name); it != versions_.end()) return it->second;
  }
  // No lock is held during the fetch, so a slow version run does not block lookups of other names.
  // Two threads that miss together both fetch; emplace keeps the result stored first, and each
  // caller gets its own.
  auto fetched = FetchVersion(name);
  std::unique_lock lk(versions_mu_);
  versions_.emplace(name, fetched);
  return fetched;
}

std::pair<std::string, std::string> SystemServiceWatcher::FetchVersion(const std::string& name) {
  const std::string path = base::JoinPath({executable_dir_, name + std::string(os::ExecutableSuffix())});
  if (!os::Stat(path)) {
    logger::Debugf("system service {}: no executable at {}", name, path);
    return {};
  }
  // Reading the file comes first because it needs no run; a build identifier found here ends the
  // search before any signature check.
  if (auto info = ServiceBuildInfo(path); !info.second.empty()) {
    logger::Infof("system service {}: build {} (from its build information)", name, info.second);
    return info;
  }
  if (auto st = VerifyServiceExecutable(path); !st) {
    logger::Warnf("system service {}: not asked for its version: {}", name, st.error());
    return {};
  }

  os::JobCommand cmd;
  cmd.program = path;
  cmd.args = {opts_.version_argument};
  cmd.max_output = opts_.version_max_output;
  cmd.use_cgroup = opts_.powershell.use_cgroup;
  cmd.kill_grace = opts_.powershell.kill_grace;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.version_timeout);
  auto run = os::RunJob(ctx, cmd);
  // Read before cancel(), which ends the context as well. A timeout and a failing exit status can
  // both show up as wait_error, and this flag tells them apart.
  const bool expired = ctx.Done() && ctx.Err() && ctx.Err()->Is(base::ErrDeadlineExceeded);
  cancel();
  if (!run) {
    logger::Debugf("system service {}: version run failed: {}", name, run.error());
    return {};
  }
  std::string output = run->out + run->err;
  // A failing exit is tolerated if something other than white space was printed: a service that
  // prints its version and exits with 3 still gives it. After a timeout the output is dropped even
  // if it holds a version.
  if (run->wait_error) {
    if (expired) {
      logger::Debugf("system service {}: version run took longer than {} ms", name,
                     std::chrono::duration_cast<std::chrono::milliseconds>(opts_.version_timeout).count());
      return {};
    }
    if (base::TrimSpace(output).empty()) {
      logger::Debugf("system service {}: version run failed: {}", name, *run->wait_error);
      return {};
    }
  }
  if (!opts_.parse_version_output) return {};
  auto [version, build_id] = opts_.parse_version_output(output);
  if (!build_id.empty()) {
    logger::Infof("system service {}: version {}, build {}", name, Printable(version), Printable(build_id));
  }
  return {std::move(version), std::move(build_id)};
}

std::pair<std::string, std::string> SystemServiceWatcher::ServiceBuildInfo(const std::string& path) {
  const std::string build_id = opts_.read_build_id ? opts_.read_build_id(path) : procrun::ReadBuildID(path);
  if (build_id.empty()) return {};
  const std::string module = opts_.read_module_path ? opts_.read_module_path(path) : procrun::ReadModulePath(path);
  if (module.empty()) return {"", build_id};
  if (base::AsciiLower(module).find(opts_.module_marker) != std::string::npos) return {"", build_id};
  const std::string file = base::Base(path);
  // A foreign module is reported and its build identifier discarded. FetchVersion then sees an
  // empty identifier and goes on to the signature check and the version run.
  sentry::CaptureError(base::Error(fmt::format("executable {} carries the build information of the module {}",
                                               Printable(file), Printable(module))),
                       {{sentry::kTagComponent, component_},
                        {sentry::kTagStep, "system_service_build_info"},
                        {kTagExecutable, Printable(file)},
                        {kTagModulePath, Printable(module)}});
  return {};
}

base::Status SystemServiceWatcher::VerifyServiceExecutable(const std::string& path) {
  auto info = os::Stat(path);
  if (!info) return base::FailWrap(info.error(), "read {}", path);
  // The size is compared first, so a file outside the range never reaches the signature script.
  // With the default minimum, 1048575 bytes fail and 1048576 pass.
  if (info->size < opts_.min_size || info->size > opts_.max_size) {
    return base::Failf("{} has {} bytes, outside {} to {}", path, info->size, opts_.min_size, opts_.max_size);
  }
  codesign::Verification v = codesign::VerifyFile(path, codesign::kModeCompat, opts_.powershell);
  if (!v.ok()) {
    // Only a rejected signature is sent as an error report; a failed read or a wrong size reaches
    // the caller as an error alone.
    sentry::CaptureError(*v.error, {{sentry::kTagComponent, component_},
                                    {sentry::kTagStep, "system_service_signature"},
                                    {kTagExecutable, base::Base(path)}});
    return base::Fail(base::Error::Wrap(*v.error, "signature"));
  }
  return base::Ok();
}

}  // namespace agent
