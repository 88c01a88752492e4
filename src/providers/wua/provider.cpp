#include "providers/wua/provider.h"

namespace wua {

bool Provider::IsAvailable() { return true; }

base::Result<std::vector<models::Update>> Provider::ListUpdates(const base::Context&) {
  return base::Fail(base::Error::Wrap(providers::ErrListingNotAvailable, kName));
}

}  // namespace wua
