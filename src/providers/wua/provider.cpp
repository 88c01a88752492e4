#include "providers/wua/provider.h"

#include <utility>

namespace wua {

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : PendingUpdateLister(kName, std::move(exec)) {}

}  // namespace wua
