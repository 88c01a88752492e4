/*
 * Wraps a nonblocking eventfd as a wakeup handle: signalling adds one to its counter, and negative
 * handles are ignored.
 */
#include "os/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace os {

int NewWakeupHandle() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalWakeup(int handle) {
  if (handle < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(handle, &one, sizeof one);
}

void CloseWakeup(int handle) {
  if (handle >= 0) ::close(handle);
}

}  // namespace os
