#pragma once
// Error reporting and tracing (a small client of the error-report service's
// envelope protocol). With an empty DSN every call is a no-op.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sentry {

using Tags = std::map<std::string, std::string>;

// Reports an error with tags naming the reporting part and the failing step.
void CaptureError(const base::Error& err, const Tags& tags = {});
// Reports an unexpected failure caught by a recovery handler.
void CapturePanic(std::string_view what, const Tags& tags = {});
// Sends what is queued, waiting at most `limit`; false when time ran out.
bool Flush(std::chrono::milliseconds limit);

}  // namespace sentry
