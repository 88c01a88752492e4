#pragma once
// The fake component's end of the component pipe (see README.md).

#include <string>

namespace fake {

// When QUORVEL_IPC_SOCKET names the pipe (and QUORVEL_FAKE_PIPE is not 0),
// connects and registers on a task of its own, under QUORVEL_FAKE_PIPE_NAME
// or else `program_name` (without a "@<build>" suffix, and only when that
// is one of the three components that use the pipe), and then behaves as
// the QUORVEL_FAKE_PIPE_* variables say until the agent closes the
// connection.
void StartPipe(const std::string& program_name);

}  // namespace fake
