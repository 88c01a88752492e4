/*
 * Fills a caller's buffer from the kernel's random source, resuming after short reads and
 * interrupted calls, and aborts the process rather than return with bytes unfilled.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace os {

void SecureRandomBytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    std::fputs("fatal: the system's secure random source failed\n", stderr);
    std::abort();
  }
}

}  // namespace os
