#include "platform/hardware.h"

#include "platform/facet.h"

namespace platform {

using facet::NotAvailable;

base::Result<models::System> Hardware::GetOperatingSystem(const base::Context&) {
  return NotAvailable<models::System>("GetOperatingSystem");
}
base::Result<models::Kernel> Hardware::GetKernel(const base::Context&) {
  return NotAvailable<models::Kernel>("GetKernel");
}
base::Result<models::CPU> Hardware::GetCPU(const base::Context&) { return NotAvailable<models::CPU>("GetCPU"); }
base::Result<models::Memory> Hardware::GetMemory(const base::Context&) {
  return NotAvailable<models::Memory>("GetMemory");
}
base::Result<std::vector<models::Disk>> Hardware::GetDisks(const base::Context&) {
  return NotAvailable<std::vector<models::Disk>>("GetDisks");
}
base::Result<std::vector<models::Volatile>> Hardware::GetVolatiles(const base::Context&) {
  return NotAvailable<std::vector<models::Volatile>>("GetVolatiles");
}

}  // namespace platform
