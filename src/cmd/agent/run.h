#pragma once
// The life of an agent process once its command line is parsed.

#include <chrono>
#include <functional>

#include "cmd/agent/options.h"

namespace cmdagent {

// Exit codes of the agent process.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRestart = 42;

// The bound of a full stop, and of error-report flushes at exit.
inline constexpr std::chrono::seconds kShutdownLimit{90};
inline constexpr std::chrono::seconds kFlushLimit{2};

// Test switch: a whole number of milliseconds after which a started agent
// raises its own restart request (the exit path of the appliance's restart
// action). Unset in production.
inline constexpr char kTestRestartAfterEnv[] = "QUORVEL_TEST_RESTART_AFTER_MS";
// Test switch: the first wait between WebSocket dials in whole milliseconds
// (instead of 5 s), so that tests of the built agent see a reconnect at
// once. Unset in production.
inline constexpr char kTestWebSocketReconnectEnv[] = "QUORVEL_TEST_WS_RECONNECT_MS";

// Runs the agent with the parsed options and returns the process exit code
// (0 normal end, 1 start-up failure or another instance running); some
// paths end the process themselves with 1, 42, or 0 after an abandoned stop.
int Run(const Options& opts);

// Runs `stop` on a task of its own and waits for it at most `limit`; true
// when it finished. On false the task goes on: `stop` must own (capture by
// value) whatever it uses, and the caller should end the process with
// _Exit rather than run static destructors under it.
bool ShutdownWithTimeout(std::function<void()> stop, std::chrono::nanoseconds limit);

}  // namespace cmdagent
