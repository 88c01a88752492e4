#pragma once
// Open files and the file-system calls the agent makes beyond the base
// helpers (base/file.h): reads at an offset, appends with a data flush,
// reads that refuse a link or a special file, directory listings.
//
// A File owns its open handle; it is closed on every path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace os {

// Kind, size and modification time of a file system object.
struct FileInfo {
  enum class Kind { kFile, kDirectory, kSymlink, kOther };
  Kind kind = Kind::kOther;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
  bool regular() const { return kind == Kind::kFile; }
};

// The object at `path`, following symbolic links.
base::Result<FileInfo> Stat(const std::string& path);
// The object at `path` itself: a symbolic link is described, not followed.
base::Result<FileInfo> Lstat(const std::string& path);
// The names in `dir` ("." and ".." left out), in no particular order.
base::Result<std::vector<std::string>> ListDir(const std::string& dir);
// Removes the file (or link) at `path`; a missing one is no error.
base::Status RemoveFile(const std::string& path);

struct ReadOptions {
  // Refuse a symbolic link in the last component of the path.
  bool no_follow = false;
  // Refuse anything but a regular file (without blocking on a FIFO).
  bool regular_only = false;
};

class File {
 public:
  // Opens `path` for reading.
  static base::Result<File> OpenRead(const std::string& path, ReadOptions opts = {});
  // Creates `path` (or truncates it) for writing; `mode` applies to a new file.
  static base::Result<File> Create(const std::string& path, unsigned mode);
  // Opens `path` for appending, creating it with `mode` when missing.
  static base::Result<File> OpenAppend(const std::string& path, unsigned mode);

  File() = default;
  File(File&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return handle_ >= 0; }
  // Reads up to `n` bytes; 0 at the end of the file.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // Reads up to `n` bytes at `offset`; 0 at the end of the file.
  base::Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) const;
  // Writes all of `data`.
  base::Status WriteAll(std::string_view data);
  // Kind and size of the open file.
  base::Result<FileInfo> Info() const;
  // Gives the open file the permission bits `mode`.
  base::Status SetMode(unsigned mode);
  // Flushes data and metadata (Sync) or the data alone (DataSync) to the disk.
  base::Status Sync();
  base::Status DataSync();
  // Closes the file; an error of the close itself is returned.
  base::Status Close();

 private:
  explicit File(int handle) : handle_(handle) {}
  int handle_ = -1;
};

// Reads the whole of a small regular file without following a link in its
// last component. nullopt when the file does not exist; an error when it is
// no regular file or holds more than `max_bytes`.
base::Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t max_bytes);

// The process's current working directory.
base::Result<std::string> WorkingDirectory();

// The calendar fields of `unix_seconds` in the local time zone.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime LocalTimeOf(std::int64_t unix_seconds);

}  // namespace os
