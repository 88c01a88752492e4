#pragma once
// Result types and error sentinels shared by the platform interface and its
// facets.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/inventory.h"
#include "providers/command_executor.h"
#include "providers/partial_list.h"

namespace platform {

// An operation that this build of the agent does not offer yet.
extern const base::Error ErrNotAvailable;
// An operation that the platform declares but gives no behaviour.
extern const base::Error ErrNotSupported;
// GetPackages / GetUpdates before SetPackageManager.
extern const base::Error ErrNoPackageManager;

// A list that may be incomplete: `items` holds what was collected, `error`
// says why the rest is missing (the package providers' own type).
template <class T>
using PartialList = providers::PartialList<T>;

// The computer's interfaces with the DNS servers and domain shared by all.
struct NetworkInfo {
  std::vector<models::NetworkInterface> interfaces;
  std::vector<std::string> dns_servers;
  std::string domain;
};

using providers::CommandOutput;

}  // namespace platform
