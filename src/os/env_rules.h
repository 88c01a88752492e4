#pragma once
// How the platform treats the environment of a new process.

#include <cstddef>

namespace os {

// The longest "NAME=value" entry, in bytes, that a new process accepts in its
// environment; a longer one makes the start fail (E2BIG here). Windows
// enforces no such limit at process creation.
std::size_t MaxEnvironmentEntryBytes();

// Whether two environment names that differ only in letter case name the
// same variable (true on Windows; false here, where HTTPS_PROXY and
// https_proxy are two variables).
bool EnvironmentNamesIgnoreCase();

}  // namespace os
