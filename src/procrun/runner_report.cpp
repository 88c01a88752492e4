// The runner's default error reporter: the process-wide error reporting.
#include "procrun/runner.h"
#include "sentry/sentry.h"

namespace procrun {

namespace {

// Passes breadcrumbs and errors straight on to the process-wide Sentry functions and keeps no
// state of its own, so one instance, built on the first call of NewSentryReporter, can serve every
// caller.
class SentryReporter final : public ErrorReporter {
 public:
  void AddBreadcrumb(std::string_view category, std::string_view message) override {
    sentry::AddBreadcrumb(category, message);
  }
  void CaptureError(const base::Error& err, const std::map<std::string, std::string>& tags) override {
    sentry::CaptureError(err, tags);
  }
};

}  // namespace

std::shared_ptr<ErrorReporter> NewSentryReporter() {
  static const std::shared_ptr<ErrorReporter> reporter = std::make_shared<SentryReporter>();
  return reporter;
}

}  // namespace procrun
