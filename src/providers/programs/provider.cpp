#include "providers/programs/provider.h"

namespace programs {

bool Provider::IsAvailable() { return true; }

base::Result<std::vector<models::Package>> Provider::ListPackages(const base::Context&) {
  return base::Fail(base::Error::Wrap(providers::ErrListingNotAvailable, kName));
}

}  // namespace programs
