#pragma once
// Runs the built quorvel-agent as a real process over temporary data and
// install roots: its environment, runs to the end with captured output,
// agents left running, and the files they write. Every agent started
// through an AgentProcess is killed and reaped when it is destroyed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/spawn.h"

namespace testsupport {

// How an agent run ended and what it printed.
struct AgentRunResult {
  int code = -1;  // exit code; -1 when it did not exit (signal, bound passed)
  std::string out, err;
};

class AgentProcess {
 public:
  // Makes a fresh root below $TMPDIR or /tmp (`prefix` names it) with the data root
  // `data`, the install root `install` and the working directory `cwd`.
  // `binary` is the agent executable.
  static base::Result<std::unique_ptr<AgentProcess>> Create(std::string binary, std::string prefix);
  // Kills and reaps every agent still running, then removes the root.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  const std::string& Root() const { return root_; }
  std::string DataRoot() const { return root_ + "/data"; }
  std::string InstallRoot() const { return root_ + "/install"; }
  std::string ConfigPath() const;  // <data root>/quorvel/etc/config.json
  std::string StatePath() const;   // the agent-state file
  std::string UUIDPath() const;    // the agent-UUID file
  std::string LogDir() const;
  std::string PipePath() const;    // the component pipe

  // The firmware fixture tree (QUORVEL_SYSFS_ROOT); empty: not set.
  void SetSysfsRoot(std::string dir) { sysfs_root_ = std::move(dir); }
  // The CA file the agent trusts (SSL_CERT_FILE); empty: not set.
  void SetCAFile(std::string file) { ca_file_ = std::move(file); }
  // Further "NAME=value" entries. Without a QUORVEL_WS_URL among them the
  // agent's WebSocket base is a closed loopback port.
  std::vector<std::string>& ExtraEnv() { return extra_env_; }
  // With false the agent gets none of this process's environment, only
  // the entries below (PATH included only when an extra entry sets it).
  void SetInheritEnv(bool inherit) { inherit_env_ = inherit; }

  // This process's environment without any QUORVEL_ or SSL_CERT_ entry,
  // plus the two roots, the fixture tree, the CA file and the extra entries.
  std::vector<std::string> Env() const;

  // Writes the configuration file (creating its directory).
  base::Status WriteConfig(const std::string& text) const;

  // Runs the agent with `args` to its end, at most `bound` (then it is
  // killed and the result's code stays -1).
  AgentRunResult Run(const std::vector<std::string>& args, std::chrono::milliseconds bound);
  // The same, calling `during` with the running agent once it is spawned
  // (while its output is captured), e.g. to signal it at some point.
  AgentRunResult Run(const std::vector<std::string>& args, std::chrono::milliseconds bound,
                     const std::function<void(os::Process&)>& during);
  // Starts an agent that keeps running, standard output and error to
  // /dev/null; null when it cannot be spawned.
  os::Process* Spawn(const std::vector<std::string>& args);
  // The same for options built from Options() and then changed (e.g. a
  // wrapper program that execs the agent).
  os::Process* SpawnWith(os::SpawnOptions options);
  // How the agent is spawned with `args`: the agent binary, its arguments,
  // Env(), the working directory; `pipes` captures standard output and error.
  os::SpawnOptions Options(const std::vector<std::string>& args, bool pipes) const;
  // Waits at most `bound` for `p` to exit; its exit code, -1 otherwise.
  static int WaitExit(os::Process* p, std::chrono::milliseconds bound);

  // Every log file of the agent, concatenated.
  std::string LogText() const;

 private:
  AgentProcess(std::string binary, std::string root) : binary_(std::move(binary)), root_(std::move(root)) {}

  std::string binary_, root_;
  std::string sysfs_root_, ca_file_;
  std::vector<std::string> extra_env_;
  bool inherit_env_ = true;
  std::vector<std::unique_ptr<os::SpawnedProcess>> running_;
};

// Polls `pred` every 10 ms for at most `bound`; its last answer.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound);

// The whole file, or an empty text when it cannot be read.
std::string ReadOrEmpty(const std::string& path);

}  // namespace testsupport
