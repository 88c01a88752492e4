#pragma once
// Reads of the system's configuration registry.
//
// This platform has no registry: every read fails with ErrNoRegistryValue,
// which callers treat as a value that is not there.

#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

// The key or value does not exist (or there is no registry at all).
extern const base::Error ErrNoRegistryValue;

// The string value `value` of the local-machine key `key` ("SOFTWARE\\...").
base::Result<std::string> ReadLocalMachineString(std::string_view key, std::string_view value);

}  // namespace os
