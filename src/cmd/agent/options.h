#pragma once
// The agent's command-line options, the version line and the help text.

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/agent/flags.h"

namespace cmdagent {

inline constexpr std::string_view kProgramName = "quorvel-agent";
// Exactly "1" skips the health-check task (no trimming, no other forms).
inline constexpr std::string_view kSkipHealthTaskEnv = "QUORVEL_SKIP_HEALTH_TASK";

struct Options {
  bool test_connection = false;   // -test-connection
  bool generate_config = false;   // -generate-config
  bool inventory = false;         // -inventory
  bool once = false;              // -once
  bool oneshot = false;           // -oneshot (same as -once)
  std::string config_path;        // -config PATH
  bool help = false;              // -help
  bool version = false;           // -version
  bool debug = false;             // -debug
  bool skip_health_task = false;  // -skip-health-task
  bool uuid = false;              // -uuid

  bool OneShot() const { return once || oneshot; }
  // The option or QUORVEL_SKIP_HEALTH_TASK=1.
  bool SkipHealthTask() const;
};

// Defines the options on `flags`, in their fixed order, writing into `opts`.
void DefineFlags(FlagSet& flags, Options& opts);

// "quorvel-agent version <version> (build <build id>)" and a newline.
void PrintVersion(std::FILE* out);
// The version line, then the help text (groups separated by empty lines,
// ending with an empty line).
void PrintUsage(std::FILE* out);

}  // namespace cmdagent
