#include "providers/programs/provider.h"

#include <utility>

namespace programs {

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : PendingPackageLister(kName, std::move(exec)) {}

}  // namespace programs
