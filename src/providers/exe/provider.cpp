/*
 * Hands the fixed name and the shared executor to BasicProvider.
 */
#include "providers/exe/provider.h"

#include <utility>

namespace exe {

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : BasicProvider(kName, std::move(exec)) {}

}  // namespace exe
