/*
 * Implements file access on POSIX calls: path queries, directory listing, removal, and a File
 * object that owns one descriptor. Opening functions wrap the descriptor in a File, whose
 * destructor or Close gives it back; -1 marks an object that owns nothing. ReadRegularFile builds
 * on OpenRead and Read to load a whole file under a size limit. Failures carry the errno value,
 * which lets callers tell a missing file from other errors.
 */
#include "os/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace os {

namespace {

// Shared by the path and descriptor queries so that they classify alike. Pipes, sockets and
// devices match no branch and keep the default kind.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::kSymlink;
  }
  // A negative size would turn into a huge unsigned number, so it is reported as 0.
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

}  // namespace

// Follows links, so a dangling link fails with ENOENT although the name exists.
base::Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  return InfoOf(st);
}

base::Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  return InfoOf(st);
}

// Names come back in the order the file system yields them, not sorted.
base::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open directory " + dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // The view points into the entry, which the next readdir may overwrite, so the name is copied
    // into the list at once.
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// A file that is already gone counts as removed, so the call can be repeated. For a link, the link
// goes and its target stays.
base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + path, errno));
  return base::Ok();
}

base::Result<File> File::OpenRead(const std::string& path, ReadOptions opts) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (opts.no_follow) flags |= O_NOFOLLOW;
  // Opening a pipe for reading blocks until a writer appears; nonblocking mode lets the open
  // return so that the kind check below can reject it.
  if (opts.regular_only) flags |= O_NONBLOCK;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  // Taking ownership before the checks means that each early return below closes the descriptor.
  File f(fd);
  if (opts.regular_only) {
    // Asks the open descriptor and not the path, so the answer is about the very file that will be
    // read, even if the name is replaced meanwhile.
    auto info = f.Info();
    if (!info) return base::Fail(info.error());
    if (!info->regular()) return base::Failf("{}: not a regular file", path);
  }
  return f;
}

// The mode applies only to a newly created file and is narrowed by the umask; an existing file is
// emptied but keeps its mode.
base::Result<File> File::Create(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::Fail(base::ErrnoError("create " + path, errno));
  return File(fd);
}

// O_APPEND moves every write to the current end of the file, also when another descriptor has
// extended it.
base::Result<File> File::OpenAppend(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  return File(fd);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = o.handle_;
    // The source must give up the number, or its destructor would close the descriptor that this
    // object now owns.
    o.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

// May return fewer bytes than asked for; for a nonzero request, 0 means the end of the file. A
// read interrupted by a signal before it got data is retried.
base::Result<std::size_t> File::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(handle_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
  }
}

// pread leaves the file position alone, so this can be mixed with Read.
base::Result<std::size_t> File::ReadAt(std::uint64_t offset, char* buf, std::size_t n) const {
  for (;;) {
    ssize_t r = ::pread(handle_, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
  }
}

base::Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(handle_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", errno));
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round starts at
    // the fifth with 6 left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Result<FileInfo> File::Info() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return base::Fail(base::ErrnoError("stat", errno));
  return InfoOf(st);
}

base::Status File::SetMode(unsigned mode) {
  if (::fchmod(handle_, static_cast<mode_t>(mode)) != 0) return base::Fail(base::ErrnoError("chmod", errno));
  return base::Ok();
}

base::Status File::Sync() {
  if (::fsync(handle_) != 0) return base::Fail(base::ErrnoError("flush", errno));
  return base::Ok();
}

// Unlike Sync, may leave metadata unwritten that is not needed to read the data back, such as the
// modification time.
base::Status File::DataSync() {
  if (::fdatasync(handle_) != 0) return base::Fail(base::ErrnoError("flush", errno));
  return base::Ok();
}

base::Status File::Close() {
  if (handle_ < 0) return base::Ok();
  int fd = handle_;
  // Cleared before closing, so that a later Close or the destructor cannot close a number the
  // system has since given to another file.
  handle_ = -1;
  // The descriptor is gone after close whatever it answers; EINTR is no failure.
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(base::ErrnoError("close", errno));
  return base::Ok();
}

base::Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  auto f = File::OpenRead(path, {.no_follow = true, .regular_only = true});
  if (!f) {
    // Only a missing file becomes an empty optional; a link at the path, another kind of file or a
    // denied open stays an error.
    if (const auto* e = f.error().As<base::Errno>(); e != nullptr && e->value == ENOENT) {
      return std::optional<std::string>{};
    }
    return base::Fail(f.error());
  }
  std::string out;
  // One byte more than the limit, capped at 64 KiB: with a limit of 10 the buffer holds 11, so a
  // single read can already show that the file is too large.
  std::vector<char> buf(max_bytes + 1 > 64 * 1024 ? 64 * 1024 : max_bytes + 1);
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
    if (out.size() > max_bytes) return base::Failf("{}: larger than {} bytes", path, max_bytes);
  }
  return std::optional<std::string>(std::move(out));
}

base::Result<std::string> WorkingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Fail(base::ErrnoError("getcwd", errno));
  // Cuts the buffer at the terminating NUL, since the string still has its full 4096 characters.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

LocalTime LocalTimeOf(std::int64_t unix_seconds) {
  time_t secs = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace os
