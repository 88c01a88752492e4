// Error reporting stand-in, linked only into builds that do not contain the
// error-reporting package (see events.cmake): every report is discarded.
#include "sentry/sentry.h"

namespace sentry {

void CaptureError(const base::Error&, const Tags&) {}
void CapturePanic(std::string_view, const Tags&) {}
bool Flush(std::chrono::milliseconds) { return true; }

}  // namespace sentry
