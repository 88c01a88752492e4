/*
 * Asks the system for the host name and the path of the running executable.
 */
#include "os/host.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

namespace os {

base::Result<std::string> HostName() {
  // Zeroed and one byte larger than offered, so the name is always terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Fail(base::ErrnoError("gethostname", errno));
  return std::string(buf);
}

base::Result<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::Fail(base::ErrnoError("read /proc/self/exe", errno));
  // readlink cuts silently, so a full buffer counts as too long.
  if (static_cast<std::size_t>(n) >= buf.size() - 1) return base::Fail("executable path too long");
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace os
