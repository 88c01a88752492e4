#pragma once
// Facts about this computer and this process that the agent reports or
// derives its install location from.

#include <string>

#include "base/error.h"

namespace os {

// The computer's host name as the operating system reports it.
base::Result<std::string> HostName();

// The absolute path of the running program's executable file.
base::Result<std::string> ExecutablePath();

}  // namespace os
