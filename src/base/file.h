#pragma once
// File helpers: atomic replace and bounded reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Replaces `path` with `data` atomically: a temporary file in the same
// directory is written, fsynced, given `mode`, renamed over `path`, and the
// directory is fsynced. Readers see the old or the new content, never a mix.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Creates `path` with `data` and `mode` only when nothing is there yet,
// atomically: the content is written, fsynced and given its mode under a
// temporary name, then linked to `path` in one step, so a reader never sees
// a half-written file and two writers at once never both succeed. Fails,
// changing nothing, when `path` exists (a dangling symbolic link included):
// the error carries Errno EEXIST.
Status CreateFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// The temporary name WriteFileAtomic gives the new content of a file named
// `name` before the rename: ".<name>.tmp" and 16 hex digits of `nonce`.
std::string TempFileName(std::string_view name, std::uint64_t nonce);

// Removes what WriteFileAtomic leaves behind when the process is killed in
// the middle of a write: plain files in `dir` with the temporary name of a
// file whose name matches one of `names` (each a file name, or a pattern
// with one '*' standing for any text, as in "*.pid"). Anything else, links
// and directories included, is kept. Call it only where no other writer of
// those files runs. Returns the paths removed.
std::vector<std::string> RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& names);

// Reads a whole file; fails when it is larger than `max_bytes`.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = 64u << 20);

// Creates the directory `path` with `mode`, and its missing parents with
// `parent_mode`; each directory made gets exactly its mode, whatever the
// umask. Existing directories are kept as they are.
Status MakeDirs(const std::string& path, unsigned mode = 0755, unsigned parent_mode = 0755);

bool FileExists(const std::string& path);

// RAII owner of a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
Status WriteAll(int fd, std::string_view data);

}  // namespace base
