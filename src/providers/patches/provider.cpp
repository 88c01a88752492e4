#include "providers/patches/provider.h"

#include <utility>

namespace patches {

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : PendingPackageLister(kName, std::move(exec)) {}

}  // namespace patches
