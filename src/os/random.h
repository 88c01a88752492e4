#pragma once
// The operating system's cryptographically secure random source.

#include <cstddef>
#include <span>

namespace os {

// Fills `out` from the system's secure random source, waiting for it to be
// seeded at boot. Ends the process when the source is unusable: callers
// must never go on with predictable bytes.
void SecureRandomBytes(std::span<std::byte> out);

}  // namespace os
