#pragma once
// What the facet implementations share: the answers of operations that are
// not built yet or that the platform declares without behaviour.
//
// Internal to the platform package: no other package includes it.

#include <string_view>

#include "base/error.h"
#include "platform/types.h"

namespace platform::facet {

template <class T>
base::Result<T> NotAvailable(std::string_view op) {
  return base::Fail(base::Error::Wrap(ErrNotAvailable, op));
}
inline base::Status NotAvailableStatus(std::string_view op) {
  return base::Fail(base::Error::Wrap(ErrNotAvailable, op));
}
inline CommandOutput CommandNotAvailable(std::string_view op) {
  CommandOutput out;
  out.error = base::Error::Wrap(ErrNotAvailable, op);
  return out;
}

template <class T>
base::Result<T> NotSupported(std::string_view op) {
  return base::Fail(base::Error::Wrap(ErrNotSupported, op));
}
inline base::Status NotSupportedStatus(std::string_view op) {
  return base::Fail(base::Error::Wrap(ErrNotSupported, op));
}
inline CommandOutput CommandNotSupported(std::string_view op) {
  CommandOutput out;
  out.error = base::Error::Wrap(ErrNotSupported, op);
  return out;
}

}  // namespace platform::facet
