/*
 * Writes files that only their owner can read or write, tightens existing ones and moves a file
 * into place. The first two open the path without following a final link, then check the type and
 * set the mode through that descriptor, so both concern the same file. For an update that readers
 * see whole, write a new file beside the target first and then call ReplaceFile.
 */
#include "os/owner_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/path.h"

namespace os {

namespace {

base::Error PathError(std::string_view what, const std::string& path, int err) {
  return base::ErrnoError(fmt::format("{} {}", what, path), err);
}

}  // namespace

base::Status WriteOwnerOnlyFile(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{}: not a regular file", path);
  // A file left from an earlier run keeps its mode through O_TRUNC.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(PathError("chmod", path, errno));
  if (auto w = base::WriteAll(fd.get(), data); !w) return base::Fail(base::Error::Wrap(w.error(), path));
  if (::fsync(fd.get()) != 0) return base::Fail(PathError("fsync", path, errno));
  // Closed by hand so that a late write error is reported; release() keeps the destructor from
  // closing the number again.
  if (::close(fd.release()) != 0) return base::Fail(PathError("close", path, errno));
  return base::Ok();
}

base::Status RestrictToOwner(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, before the type check can
  // refuse it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{}: not a regular file", path);
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(PathError("chmod", path, errno));
  return base::Ok();
}

base::Status ReplaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(PathError("rename", from, errno));
  base::UniqueFd dir(::open(base::Dir(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The sync makes the rename durable, but its result is not reported, as the new file is already
  // in place.
  if (dir) ::fsync(dir.get());
  return base::Ok();
}

}  // namespace os
