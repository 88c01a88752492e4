#pragma once
// A list that may be incomplete, with the reason.

#include <optional>
#include <vector>

#include "base/error.h"

namespace providers {

// `items` holds what was collected; `error`, when set, says why the rest is
// missing. A listing whose only failure is a side step (an update listing
// whose download step failed) keeps its items together with the error.
template <class T>
struct PartialList {
  std::vector<T> items;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

}  // namespace providers
