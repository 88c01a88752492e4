/*
 * Builds the provider from its fixed name and a command executor.
 */
#include "providers/msiexec/provider.h"

#include <utility>

namespace msiexec {

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : BasicProvider(kName, std::move(exec)) {}

}  // namespace msiexec
