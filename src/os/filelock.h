#pragma once
// Byte-range locks on an open file.
//
// A LockFile is one open file description (read-write, close-on-exec). Its
// locks belong to that description: another open of the same file, in this
// process or any other, conflicts with them, and they end when the file is
// closed or the process ends, however it ends.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/file_access.h"

namespace os {

// Returned by LockFile::TryLockExclusive when another open file description
// holds a conflicting lock.
extern const base::Error ErrLockViolation;
// Returned by LockFile::ExchangeWith where the file system cannot swap two
// names in one step.
extern const base::Error ErrExchangeUnsupported;

// The kind of lock another holder has on a byte range.
enum class LockHolder { kNone, kShared, kExclusive };

class LockFile {
 public:
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens `path` for reading and writing, creating it with `mode` when it
  // is missing; an existing file keeps its content. A symbolic link at
  // `path` is not followed: the open fails.
  static base::Result<std::unique_ptr<LockFile>> Open(const std::string& path, unsigned mode = 0600);
  // Creates a new file with exactly `mode` under a fresh temporary name in
  // the directory of `path` (".<name>.tmp<16 hex digits>").
  static base::Result<std::unique_ptr<LockFile>> CreateBeside(const std::string& path, unsigned mode);

  // Takes an exclusive lock on `length` bytes at `offset` without waiting:
  // ErrLockViolation (exactly) when another holder has it, else the system error.
  base::Status TryLockExclusive(std::int64_t offset, std::int64_t length);
  // Releases a lock taken through this file.
  base::Status Unlock(std::int64_t offset, std::int64_t length);
  // The strongest lock that another open file description holds on the
  // range and that keeps this one from locking it exclusively.
  base::Result<LockHolder> Holder(std::int64_t offset, std::int64_t length);

  // Owner, permission bits and identity of the open file.
  base::Result<FileAccess> Access();
  // Swaps, in one step, the names of this file and of `target`: this file
  // becomes `target` (Path() follows it) and whatever `target` named now
  // bears this file's former name, which is returned. Nobody ever sees
  // `target` missing. ErrExchangeUnsupported where the file system cannot.
  base::Result<std::string> ExchangeWith(const std::string& target);
  // Renames this file over `target`, replacing what was there.
  base::Status RenameTo(const std::string& target);

  // Sets the file's length.
  base::Status Truncate(std::int64_t size);
  // Moves the file position.
  base::Status Seek(std::int64_t offset);
  // Writes all of `data` at the file position.
  base::Status Write(std::string_view data);
  // Flushes the file to disk.
  base::Status Sync();
  // Closes the file, which also ends its locks. Idempotent.
  void Close();

  const std::string& Path() const { return path_; }

 private:
  LockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace os
