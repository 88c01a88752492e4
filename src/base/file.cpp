#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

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

constexpr std::string_view kTempMark = ".tmp";
constexpr std::size_t kTempDigits = 16;

// `name` matches `pattern`, where one '*' stands for any text.
bool NameMatches(std::string_view pattern, std::string_view name) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  const std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

// The file name a temporary name of WriteFileAtomic stands for, or nothing.
std::optional<std::string_view> TempFileTarget(std::string_view temp) {
  if (temp.size() < 1 + 1 + kTempMark.size() + kTempDigits || temp[0] != '.') return std::nullopt;
  const std::string_view digits = temp.substr(temp.size() - kTempDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string_view rest = temp.substr(1, temp.size() - 1 - kTempDigits);
  if (!rest.ends_with(kTempMark)) return std::nullopt;
  rest.remove_suffix(kTempMark.size());
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace

std::string TempFileName(std::string_view name, std::uint64_t nonce) {
  return fmt::format(".{}{}{:016x}", name, kTempMark, nonce);
}

std::vector<std::string> RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    auto target = TempFileTarget(file);
    if (!target) continue;
    bool ours = false;
    for (const auto& n : names) ours = ours || NameMatches(n, *target);
    std::error_code sec;
    if (!ours || !fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    if (fs::remove(it->path(), sec) && !sec) removed.push_back(it->path().string());
  }
  return removed;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = Dir(path);
  std::string base = Base(path);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = JoinPath({dir, TempFileName(base, rng())});
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd && errno != EEXIST) return FailWrap(ErrnoError("create", errno), "write {}", path);
  }
  if (!fd) return Failf("write {}: no free temporary name", path);
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap(e, fmt::format("write {}", path)));
  };
  if (auto s = WriteAll(fd.get(), data); !s) return cleanup(s.error());
  if (::fchmod(fd.get(), mode) != 0) return cleanup(ErrnoError("chmod", errno));
  if (::fsync(fd.get()) != 0) return cleanup(ErrnoError("fsync", errno));
  if (::close(fd.release()) != 0) return cleanup(ErrnoError("close", errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(ErrnoError("rename", errno));
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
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

Status MakeDirs(const std::string& path, mode_t mode, mode_t parent_mode) {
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
  if (::mkdir(clean.c_str(), mode) != 0) {
    if (errno != EEXIST) return FailWrap(ErrnoError("mkdir", errno), "mkdir {}", clean);
    return Ok();  // made meanwhile by someone else: kept as it is
  }
  if (::chmod(clean.c_str(), mode) != 0) return FailWrap(ErrnoError("chmod", errno), "mkdir {}", clean);
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace base
