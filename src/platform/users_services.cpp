#include "platform/users_services.h"

#include "platform/facet.h"

namespace platform {

using facet::NotAvailable;
using facet::NotSupported;
using facet::NotSupportedStatus;

base::Result<std::vector<models::SystemUser>> UsersAndServices::GetUsers(const base::Context&) {
  return NotAvailable<std::vector<models::SystemUser>>("GetUsers");
}
base::Result<std::vector<models::Service>> UsersAndServices::GetServices(const base::Context&) {
  return NotAvailable<std::vector<models::Service>>("GetServices");
}
base::Result<bool> UsersAndServices::IsRebootRequired(const base::Context&) {
  return NotAvailable<bool>("IsRebootRequired");
}

base::Result<std::pair<std::string, bool>> UsersAndServices::GetServiceStatus(const std::string&) {
  return NotSupported<std::pair<std::string, bool>>("GetServiceStatus");
}
base::Status UsersAndServices::StartService(const std::string&) { return NotSupportedStatus("StartService"); }
base::Status UsersAndServices::StopService(const std::string&) { return NotSupportedStatus("StopService"); }
base::Status UsersAndServices::RestartService(const std::string&) { return NotSupportedStatus("RestartService"); }
base::Status UsersAndServices::EnableService(const std::string&) { return NotSupportedStatus("EnableService"); }
base::Status UsersAndServices::DisableService(const std::string&) { return NotSupportedStatus("DisableService"); }
base::Status UsersAndServices::Reboot() { return NotSupportedStatus("Reboot"); }

}  // namespace platform
