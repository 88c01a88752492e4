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

namespace os {

// Returned by LockFile::TryLockExclusive when another open file description
// holds a conflicting lock.
extern const base::Error ErrLockViolation;

class LockFile {
 public:
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens `path` for reading and writing, creating it with `mode` when it
  // is missing; an existing file keeps its content.
  static base::Result<std::unique_ptr<LockFile>> Open(const std::string& path, unsigned mode = 0644);

  // Takes an exclusive lock on `length` bytes at `offset` without waiting:
  // ErrLockViolation (exactly) when another holder has it, else the system error.
  base::Status TryLockExclusive(std::int64_t offset, std::int64_t length);
  // Releases a lock taken through this file.
  base::Status Unlock(std::int64_t offset, std::int64_t length);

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
