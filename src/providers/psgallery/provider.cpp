#include "providers/psgallery/provider.h"

#include <utility>

namespace psgallery {

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : PendingPackageLister(kName, std::move(exec)) {}

}  // namespace psgallery
