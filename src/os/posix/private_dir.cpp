#include "os/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace os {

base::Status PreparePrivateDir(const std::string& dir, unsigned mode) {
  if (auto s = base::MakeDirs(dir, static_cast<mode_t>(mode)); !s) return base::FailWrap(s.error(), "create {}", dir);
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::FailWrap(base::ErrnoError("open", errno), "{}", dir);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::FailWrap(base::ErrnoError("stat", errno), "{}", dir);
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) return base::Failf("{}: owned by another user", dir);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::Failf("{}: writable by other users", dir);
  return base::Ok();
}

}  // namespace os
