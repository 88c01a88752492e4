#pragma once
// Console signals of the agent process (interrupt, termination, hang-up).
//
// main blocks them first thing and starts the one task that takes them.
// Until the run is up, a signal ends the process promptly with one line and
// exit code 1: a start-up step may hang on a configuration file that never
// ends or on a dead network share, and must not keep an operator waiting.
// Once Run routes them, each signal goes to its handler instead, which
// stops the agent cleanly. The agent has no reload: a hang-up stops it like
// the other two.

#include <functional>
#include <string>

namespace cmdagent {

// Blocks the console signals (call before any thread starts) and starts
// the task that takes them. Call once.
void StartSignalTask();

// From now on each signal's name ("interrupt", "terminated", "hangup") goes
// to `handler`, called on the signal task, instead of ending the process.
void RouteSignals(std::function<void(std::string)> handler);

}  // namespace cmdagent
