#pragma once
// Hooks for tests of TLS code that uses the shared trust store.

#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace httpclient {

// Treats the root whose DER has this SHA-256 (64 hex digits) as distrusted
// for chains holding a certificate issued after `after`, wherever the root
// was found (built-in list or system store). Fails on a malformed digest.
base::Status RegisterDistrustAfter(std::string_view sha256_hex, base::Time after);

}  // namespace httpclient
