#pragma once
// Sockets for transport code that creates its own (libcurl's open-socket hook)
// or must fix up those a library made.

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace os {

// A socket descriptor: a file descriptor here, a SOCKET on Windows.
using SocketHandle = std::intptr_t;

// A new socket of `family`, `type` and `protocol` (the values of the system's
// socket API) that child processes do not inherit. Fails with the system error.
base::Result<SocketHandle> OpenSocket(int family, int type, int protocol);

// The sockets the process has open now (empty when they cannot be listed).
std::vector<SocketHandle> ListSockets();

// Makes child processes not inherit `s`.
base::Status SetNoInherit(SocketHandle s);

}  // namespace os
