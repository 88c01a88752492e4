#pragma once
// Who may use a file or a directory: its owner, and whether other local
// users may read or change it. Here that is the owner's user ID and the
// permission bits; on Windows the owner and the access-control list.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace os {

// Identifies one file system object, whatever names it has.
struct FileID {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

struct FileAccess {
  enum class Kind { kFile, kDirectory, kSymlink, kOther };
  Kind kind = Kind::kOther;
  FileID id;
  std::uint32_t owner = 0;              // the owner's user ID
  bool owned_by_current_user = false;   // the owner is the process's effective user
  unsigned mode = 0;                    // permission bits

  // Other users may read the file, or list or enter the directory.
  bool OpenToOthers() const { return (mode & 077) != 0; }
  // Only the owner may use it, and the owner is the current user.
  bool PrivateToCurrentUser() const { return owned_by_current_user && !OpenToOthers(); }
  // "mode 0644, owner 1000".
  std::string Describe() const;
};

// The access of `path`, following symbolic links.
base::Result<FileAccess> GetAccess(const std::string& path);
// The access of `path` itself: a symbolic link is described, not followed.
base::Result<FileAccess> GetLinkAccess(const std::string& path);

// Gives `path` (following symbolic links) the permission bits `mode`.
base::Status SetMode(const std::string& path, unsigned mode);

// The directory cannot be made private to the current user.
extern const base::Error ErrNotPrivate;

// Makes `dir` a directory that only the current user may use (mode 0700):
// a missing one is created, with missing parents at 0755; an existing one
// of the current user that others may use is tightened to 0700 (the result
// is true then). Fails with ErrNotPrivate, wrapped with the reason, when
// the path is no directory, belongs to another user or cannot be changed.
base::Result<bool> EnsurePrivateDir(const std::string& dir);

}  // namespace os
