#pragma once
// Console signals of the agent process: the interrupt and termination
// signals are blocked before any thread starts and taken synchronously;
// a broken pipe never ends the process.

#include <string>

namespace cmdagent {

// Blocks SIGINT and SIGTERM on the calling thread (threads started later
// inherit the mask) and ignores SIGPIPE. Call first thing in main.
void BlockTerminationSignals();

// Waits for SIGINT or SIGTERM and returns its name ("interrupt",
// "terminated").
std::string WaitForTerminationSignal();

}  // namespace cmdagent
