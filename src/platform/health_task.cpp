#include "platform/health_task.h"

#include "platform/facet.h"

namespace platform {

base::Status HealthTask::SetupHealthCheckTask(const std::string&) {
  return facet::NotAvailableStatus("SetupHealthCheckTask");
}

}  // namespace platform
