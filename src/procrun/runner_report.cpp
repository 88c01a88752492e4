// The runner's default error reporter: the process-wide error reporting.
#include "procrun/runner.h"
#include "sentry/sentry.h"

namespace procrun {

namespace {

class SentryReporter final : public ErrorReporter {
 public:
  void AddBreadcrumb(std::string_view category, std::string_view message) override {
#if QUORVEL_HAVE_SENTRY
    sentry::AddBreadcrumb(category, message);
#else
    (void)category;
    (void)message;
#endif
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
