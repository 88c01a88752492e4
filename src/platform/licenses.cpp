#include "platform/licenses.h"

#include "platform/facet.h"

namespace platform {

base::Result<std::vector<models::License>> Licenses::GetLicenses(const base::Context&) {
  return facet::NotAvailable<std::vector<models::License>>("GetLicenses");
}

}  // namespace platform
