#include "os/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/path.h"

namespace os {

const base::Error ErrMutexTimeout("timed out waiting for the mutex");
const base::Error ErrUnsafeLockDirectory("lock directory may be changed by another user");

namespace {

using Steady = std::chrono::steady_clock;

// The first pause between attempts and the longest one: short enough that a
// lock released by another process is picked up at once, long enough not to
// spin while a slow holder works.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{25};

base::Error Unsafe(std::string_view what, const std::string& path) {
  return base::Error::Wrap(ErrUnsafeLockDirectory, fmt::format("{} {}", what, path));
}

// A directory (or file) is safe when this user owns it and nobody else may write to it.
base::Status CheckPrivate(const struct stat& st, const std::string& path, bool want_dir) {
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return base::Fail(Unsafe(want_dir ? "not a directory:" : "not a regular file:", path));
  }
  if (st.st_uid != ::geteuid()) return base::Fail(Unsafe("owned by another user:", path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::Fail(Unsafe("writable by others:", path));
  return base::Ok();
}

base::Result<base::UniqueFd> OpenLockDirectory(const std::string& dir) {
  QV_CHECK(PrepareLockDirectory(dir));
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::FailWrap(base::ErrnoError("open", errno), "lock directory {}", dir);
  // Checked again on the open descriptor: the path may have been swapped
  // since the first look.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::FailWrap(base::ErrnoError("stat", errno), "lock directory {}", dir);
  QV_CHECK(CheckPrivate(st, dir, true));
  return fd;
}

}  // namespace

base::Status NamedMutexHold::Release() {
  if (!fd_) return base::Ok();
  int r;
  do {
    r = ::flock(fd_.get(), LOCK_UN);
  } while (r != 0 && errno == EINTR);
  int e = errno;
  fd_.reset();
  if (r != 0) return base::Fail(base::ErrnoError("unlock", e));
  return base::Ok();
}

bool ValidMutexName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

base::Status PrepareLockDirectory(const std::string& dir) {
  if (dir.empty()) return base::Fail("no lock directory");
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::FailWrap(base::ErrnoError("stat", errno), "lock directory {}", dir);
    QV_CHECK(base::MakeDirs(base::Dir(dir), 0755));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::FailWrap(base::ErrnoError("mkdir", errno), "lock directory {}", dir);
    }
    if (::lstat(dir.c_str(), &st) != 0) return base::FailWrap(base::ErrnoError("stat", errno), "lock directory {}", dir);
  }
  return CheckPrivate(st, dir, true);
}

base::Result<NamedMutexHold> AcquireNamedMutex(const base::Context& ctx, const std::string& dir,
                                               std::string_view name, std::chrono::nanoseconds timeout) {
  if (!ValidMutexName(name)) return base::Failf("mutex name {:?} is not a valid lock file name", name);
  base::UniqueFd dir_fd = QV_TRY(OpenLockDirectory(dir));
  const std::string file = fmt::format("{}.lock", name);
  const std::string path = base::JoinPath({dir, file});

  // A new descriptor for every acquisition: flock locks belong to the open
  // file, so this one conflicts with every other open, ours included.
  base::UniqueFd fd(::openat(dir_fd.get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ELOOP) return base::Fail(Unsafe("not a regular file:", path));
    return base::FailWrap(base::ErrnoError("open", errno), "mutex {}", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::FailWrap(base::ErrnoError("stat", errno), "mutex {}", path);
  QV_CHECK(CheckPrivate(st, path, false));

  const auto deadline = Steady::now() + std::max(timeout, std::chrono::nanoseconds(0));
  std::chrono::nanoseconds pause = kFirstPause;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return NamedMutexHold(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::FailWrap(base::ErrnoError("lock", errno), "mutex {}", path);
    auto now = Steady::now();
    if (now >= deadline) {
      return base::FailWrap(ErrMutexTimeout, "mutex {} (waited {} ms)", name,
                            std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    }
    if (ctx.WaitFor(std::min<std::chrono::nanoseconds>(pause, deadline - now))) {
      return base::FailWrap(*ctx.Err(), "mutex {}", name);
    }
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
  }
}

}  // namespace os
