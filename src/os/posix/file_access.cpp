/*
 * Reads who owns a path and what its mode allows, and uses that to make sure a directory is
 * private to the effective user. Both queries go through one conversion from stat data.
 * EnsurePrivateDir creates or narrows the directory as needed and wraps each of its failures in
 * ErrNotPrivate, so callers can test for that one error.
 */
#include "os/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"

namespace os {

const base::Error ErrNotPrivate("it must be private to the agent's user");

namespace {

FileAccess FromStat(const struct stat& st) {
  FileAccess a;
  if (S_ISREG(st.st_mode)) {
    a.kind = FileAccess::Kind::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    a.kind = FileAccess::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    a.kind = FileAccess::Kind::kSymlink;
  }
  // Device and inode number together identify a file whatever name it was reached by; an inode
  // number alone repeats across file systems.
  a.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  a.owner = st.st_uid;
  a.owned_by_current_user = st.st_uid == ::geteuid();
  a.mode = st.st_mode & 07777;
  return a;
}

}  // namespace

// For example, mode 0750 and owner 1000 give "mode 0750, owner 1000".
std::string FileAccess::Describe() const { return fmt::format("mode {:04o}, owner {}", mode, owner); }

base::Result<FileAccess> GetAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(fmt::format("stat {}", path), errno));
  return FromStat(st);
}

base::Result<FileAccess> GetLinkAccess(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(fmt::format("stat {}", path), errno));
  return FromStat(st);
}

base::Status SetMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("chmod {}", path), errno));
  }
  return base::Ok();
}

// Returns true only when an existing mode had to be narrowed, and false when nothing needed
// changing.
base::Result<bool> EnsurePrivateDir(const std::string& dir) {
  auto access = GetAccess(dir);
  if (!access) {
    const auto* e = access.error().As<base::Errno>();
    // Only a missing directory leads on to creation; a failure such as a denied lookup says
    // nothing about privacy and is reported.
    if (e == nullptr || e->value != ENOENT) return base::FailWrap(ErrNotPrivate, "{}", access.error().message());
    if (auto st = base::MakeDirs(dir, 0700); !st) return base::FailWrap(ErrNotPrivate, "{}", st.error().message());
    // Looked up again because MakeDirs accepts a directory that someone else made in the meantime;
    // its kind, owner and mode must still pass the checks below.
    access = GetAccess(dir);
    if (!access) return base::FailWrap(ErrNotPrivate, "{}", access.error().message());
  }
  if (access->kind != FileAccess::Kind::kDirectory) return base::FailWrap(ErrNotPrivate, "{} is not a directory", dir);
  // Comes before the mode change: root could narrow another user's directory, but its owner could
  // open it again.
  if (!access->owned_by_current_user) {
    return base::FailWrap(ErrNotPrivate, "{} belongs to another user ({})", dir, access->Describe());
  }
  if (!access->OpenToOthers()) return false;
  if (auto st = SetMode(dir, 0700); !st) {
    return base::FailWrap(ErrNotPrivate, "{} is open to other users ({}) and cannot be changed: {}", dir,
                          access->Describe(), st.error().message());
  }
  return true;
}

}  // namespace os
