#include "os/env_rules.h"

#include <unistd.h>

namespace os {

std::size_t MaxEnvironmentEntryBytes() {
  // The kernel refuses a single argument or environment string longer than
  // MAX_ARG_STRLEN (32 pages) including its terminating NUL.
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  return static_cast<std::size_t>(page) * 32 - 1;
}

bool EnvironmentNamesIgnoreCase() { return false; }

}  // namespace os
