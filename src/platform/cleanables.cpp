#include "platform/cleanables.h"

#include "platform/facet.h"

namespace platform {

base::Result<std::vector<models::CleanableItem>> Cleanables::GetCleanableItems(const base::Context&) {
  return facet::NotAvailable<std::vector<models::CleanableItem>>("GetCleanableItems");
}

}  // namespace platform
