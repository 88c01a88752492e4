#include "os/stop_event.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/path.h"

namespace os {

const base::Error ErrStopEventExists{"stop event exists already"};

namespace {

base::Result<socklen_t> AbstractAddress(std::string_view name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return base::Fail("stop event name empty or too long");
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // leading NUL: abstract namespace
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

StopEvent::~StopEvent() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<StopEvent>> StopEvent::Create(std::string_view name) {
  sockaddr_un addr;
  socklen_t len = QV_TRY(AbstractAddress(name, addr));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("stop event socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return base::Fail(ErrStopEventExists);
    return base::Fail(base::ErrnoError("stop event bind", e));
  }
  if (::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("stop event listen", e));
  }
  return std::unique_ptr<StopEvent>(new StopEvent(fd));
}

bool StopEvent::Wait(const base::Context& ctx) {
  const uid_t self = ::geteuid();
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t cl = sizeof cred;
    bool allowed = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && (cred.uid == self || cred.uid == 0);
    ::close(c);
    if (allowed) return true;
  }
}

base::Status StopEvent::Set(std::string_view name) {
  sockaddr_un addr;
  socklen_t len = QV_TRY(AbstractAddress(name, addr));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("stop event socket", errno));
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  int e = errno;
  ::close(fd);
  if (r != 0) return base::Fail(base::ErrnoError("set stop event", e));
  return base::Ok();
}

std::string StopEventName(std::string_view install_root) {
  // FNV-1a 64 of the cleaned root: stable across builds and releases.
  std::string root = base::CleanPath(install_root);
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : root) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return fmt::format("quorvel-agent-stop-{:016x}", h);
}

}  // namespace os
