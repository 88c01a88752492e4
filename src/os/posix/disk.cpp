/*
 * Asks the file system that holds a path how many bytes unprivileged users can still write.
 */
#include "os/disk.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace os {

base::Result<std::uint64_t> FreeDiskSpace(const std::string& path) {
  if (path.empty()) return base::Fail("free disk space: empty path");
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::ErrnoError("free disk space of " + path, errno));
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize; widening both
  // first keeps the product in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace os
