#pragma once
// Removal of the retired component at every start: its processes still
// running (through its PID file, then by its program's file name) and its
// files in the components directory. Nothing here fails start-up: every
// problem is logged and the agent goes on.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pieces.h"
#include "base/context.h"

namespace agent {

// The component the agent no longer supervises, and the file name its
// processes run under (without the platform's executable suffix).
inline constexpr std::string_view kRetiredComponentName = "collector";
inline constexpr std::string_view kRetiredProgramName = "quorvel-collector";

struct RetiredComponentCleanupConfig {
  std::string component_name = std::string(kRetiredComponentName);
  std::string program_name = std::string(kRetiredProgramName);
  // Directory of the PID file <component name>.pid (the run directory).
  std::string pid_dir;
  // The components directory; empty skips the removal of files.
  std::string components_dir;
  // How long ending one process tree may take.
  std::chrono::nanoseconds kill_bound = std::chrono::seconds(60);
};

class RetiredComponentCleanup final : public StartupCleanup {
 public:
  explicit RetiredComponentCleanup(RetiredComponentCleanupConfig config) : cfg_(std::move(config)) {}
  // Ends the retired program's processes, then deletes its files.
  void Run(const base::Context& ctx) override;

  // The two halves, in the order Run calls them.
  void StopRetiredProcesses(const base::Context& ctx);
  void RemoveRetiredFiles();

 private:
  void EndTree(const base::Context& ctx, std::int64_t pid);
  const RetiredComponentCleanupConfig cfg_;
};

// Whether an entry of the components directory belongs to the retired
// program `program`: its exact name, or the name followed by '.', '-' or
// '_' and more (older copies, versioned names, the executable suffix).
// A name that merely begins with the same letters is another program's.
bool IsRetiredEntry(std::string_view entry, std::string_view program);

// Whether `pid` is one the clean-up may end: a real process other than the
// first process of the system, the calling process and its ancestors.
bool MayEndProcess(std::int64_t pid, std::int64_t self, const std::vector<std::int64_t>& ancestors);

}  // namespace agent
