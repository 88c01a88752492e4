#pragma once
// The system services the status heartbeat watches beside the components:
// whether each one's process runs, its figures, and the version and build
// identifier of its executable.
//
// A service's process is found by the file name of its executable. Its
// version comes from the build information embedded in the executable or,
// when that gives no build identifier, from running the executable with a
// version argument: only after its size and its signature passed the check,
// bounded in time and output. What is learned about a name is kept for the
// heartbeat's lifetime, also when nothing was learned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "jobexec/jobexec.h"
#include "models/agent_status.h"

namespace agent {

// The watched services, in report order.
const std::vector<std::string>& DefaultWatchedServices();

struct SystemServicesOptions {
  // The watched process names; empty: none is watched.
  std::vector<std::string> names = DefaultWatchedServices();
  // The argument that makes a service print its version.
  std::string version_argument = "-version";
  // Longest version run, and the most output it may write (standard output
  // and standard error together) before it is killed.
  std::chrono::nanoseconds version_timeout = std::chrono::seconds(5);
  std::size_t version_max_output = 64u << 10;
  // The sizes an executable may have to be run, both included.
  std::uint64_t min_size = 1u << 20;
  std::uint64_t max_size = 100u << 20;
  // Build information of a module path holding this text (lower case) is
  // the vendor's own.
  std::string module_marker = "quorvel";
  // Version and build identifier from a version run's output; empty: the
  // run gives neither.
  std::function<std::pair<std::string, std::string>(std::string_view)> parse_version_output;
  // How the signature check runs its script.
  jobexec::Options powershell;
  // The build information readers; empty: the executable's own block
  // (procrun::ReadBuildID, procrun::ReadModulePath).
  std::function<std::string(const std::string&)> read_build_id;
  std::function<std::string(const std::string&)> read_module_path;
};

class SystemServiceWatcher {
 public:
  // `executable_dir` holds the services' executables; `component` is the
  // value of the component tag of the error reports.
  SystemServiceWatcher(SystemServicesOptions options, std::string executable_dir, std::string component);

  // One record per watched name, in list order: "running" with the figures
  // of the matching process, or "not_running".
  std::vector<models::SystemServiceStatus> Collect(const base::Time& now);

  // The cached version and build identifier of `name`, fetched on a miss.
  std::pair<std::string, std::string> GetVersion(const std::string& name);
  // Version and build identifier of the service's executable, learned afresh.
  std::pair<std::string, std::string> FetchVersion(const std::string& name);
  // (empty version, build identifier) from the embedded build information;
  // both empty when it has none or when it names a foreign module.
  std::pair<std::string, std::string> ServiceBuildInfo(const std::string& path);
  // Size and signature of the executable at `path`.
  base::Status VerifyServiceExecutable(const std::string& path);

  const SystemServicesOptions& Options() const { return opts_; }

 private:
  const SystemServicesOptions opts_;
  const std::string executable_dir_;
  const std::string component_;

  std::shared_mutex versions_mu_;
  std::map<std::string, std::pair<std::string, std::string>> versions_;  // guarded by versions_mu_
};

}  // namespace agent
