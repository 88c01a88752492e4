#pragma once
// The agent-UUID option: prints the agent UUID and a newline to standard
// output (exit code 0), or one line with the error to standard error (exit
// code 1). Creates no file, takes no lock and writes no log.

namespace cmdagent {

int PrintAgentUUID();

}  // namespace cmdagent
