#pragma once
// Names the agent's own source files share; not for other packages.

#include <string>
#include <string_view>

#include "logger/logger.h"
#include "sentry/sentry.h"

namespace agent::internal {

inline constexpr std::string_view kComponent = logger::kAgentComponentName;

// The tags of an error report of one step of the agent itself.
inline sentry::Tags StepTags(std::string_view step) {
  return {{sentry::kTagComponent, std::string(kComponent)}, {sentry::kTagStep, std::string(step)}};
}

}  // namespace agent::internal
