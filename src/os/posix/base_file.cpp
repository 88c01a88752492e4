// The system calls of the base file helpers (base/file.h): descriptors,
// atomic replace, bounded reads and directory creation. Compiled into the
// base library, which the other os libraries build on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/file.h"
#include "base/path.h"

namespace base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

namespace {

// Writes `data` to a new temporary file beside `path` (never an existing
// name, never through a link), with `mode`, flushed and closed; its name.
// On failure nothing is left behind; errors say "<verb> <path>".
Result<std::string> WriteTempBeside(const std::string& path, std::string_view data, unsigned mode,
                                    std::string_view verb) {
  const std::string dir = Dir(path);
  const std::string base = Base(path);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = JoinPath({dir, TempFileName(base, rng())});
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
    if (!fd && errno != EEXIST) return FailWrap(ErrnoError("create", errno), "{} {}", verb, path);
  }
  if (!fd) return Failf("{} {}: no free temporary name", verb, path);
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap(e, fmt::format("{} {}", verb, path)));
  };
  if (auto s = WriteAll(fd.get(), data); !s) return fail(s.error());
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(ErrnoError("chmod", errno));
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("fsync", errno));
  if (::close(fd.release()) != 0) return fail(ErrnoError("close", errno));
  return tmp;
}

// Makes a rename or link in the directory of `path` durable.
void SyncDir(const std::string& path) {
  UniqueFd d(::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = QV_TRY(WriteTempBeside(path, data, mode, "write"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return FailWrap(ErrnoError("rename", err), "write {}", path);
  }
  SyncDir(path);
  return Ok();
}

Status CreateFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = QV_TRY(WriteTempBeside(path, data, mode, "create"));
  // link() never replaces: an existing name, even a dangling link, fails it.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) return FailWrap(ErrnoError("link", err), "create {}", path);
  SyncDir(path);
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FailWrap(ErrnoError("open", errno), "read {}", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailWrap(ErrnoError("read", errno), "read {}", path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return Failf("read {}: file larger than {} bytes", path, max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status MakeDirs(const std::string& path, unsigned mode, unsigned parent_mode) {
  std::string clean = CleanPath(path);
  if (clean.empty() || clean == "." || clean == "/") return Ok();
  struct stat st;
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Failf("mkdir {}: not a directory", clean);
  }
  std::string parent = Dir(clean);
  if (parent != clean) QV_CHECK(MakeDirs(parent, parent_mode, parent_mode));
  // Created with the mode (the umask can only narrow it, so the directory is
  // never more open than asked for), then given exactly that mode.
  if (::mkdir(clean.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno != EEXIST) return FailWrap(ErrnoError("mkdir", errno), "mkdir {}", clean);
    return Ok();  // made meanwhile by someone else: kept as it is
  }
  if (::chmod(clean.c_str(), static_cast<mode_t>(mode)) != 0) return FailWrap(ErrnoError("chmod", errno), "mkdir {}", clean);
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace base
