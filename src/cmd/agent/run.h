#pragma once
// The life of an agent process once its command line is parsed.

#include "cmd/agent/options.h"

namespace cmdagent {

// Runs the agent with the parsed options and returns the process exit code
// (0 normal end, 1 start-up failure or another instance running).
int Run(const Options& opts);

}  // namespace cmdagent
