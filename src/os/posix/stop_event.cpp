/*
 * Implements an event that one process waits for and another sets, carried by a Unix socket whose
 * path names the event. The holder calls Create, which binds and listens, and then Wait, which
 * returns true once a client running as the same user or root sends the set command. Set is that
 * client and succeeds only on the holder's reply. Each side checks the other's user ID as the
 * kernel reports it. The socket file's identity, taken right after bind, lets the destructor tell
 * its own socket from a successor's.
 */
#include "os/stop_event.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"

namespace os {

const base::Error ErrStopEventExists{"stop event exists already"};

namespace {

constexpr std::string_view kSetCommand = "set\n";
constexpr std::string_view kSetReply = "ok\n";
// How long the holder waits for a connected client's command.
constexpr int kCommandWaitMs = 1000;

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed struct supplies: a 108-byte
  // sun_path takes at most 107 characters.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Failf("stop event path is empty or longer than {} bytes: {}", sizeof addr.sun_path - 1, path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A connected client socket, or the connect error.
base::Result<base::UniqueFd> Connect(const std::string& path) {
  sockaddr_un addr = QV_TRY(Address(path));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError("stop event socket", errno));
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError(fmt::format("connect to the stop event {}", path), errno));
  }
  return fd;
}

// Waits at most `ms` for `fd` to be readable.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    // A hangup counts as readable too; the recv that follows then reports the end of the
    // connection.
    return n > 0;
  }
}

}  // namespace

StopEvent::~StopEvent() {
  if (fd_ >= 0) ::close(fd_);
  // Only the socket this holder bound: a later holder's stays.
  if (auto now = GetLinkAccess(path_); now && now->id == id_) ::unlink(path_.c_str());
}

base::Result<std::unique_ptr<StopEvent>> StopEvent::Create(const std::string& path) {
  sockaddr_un addr = QV_TRY(Address(path));
  const std::string dir = base::Dir(path);
  if (auto st = EnsurePrivateDir(dir); !st) return base::FailWrap(st.error(), "stop event {}", path);

  if (auto existing = GetLinkAccess(path); existing) {
    struct stat sb {};
    // lstat does not follow links, so a symlink or ordinary file at this path is refused and not
    // removed.
    if (::lstat(path.c_str(), &sb) != 0 || !S_ISSOCK(sb.st_mode)) {
      return base::Failf("stop event {}: something else than a socket is in its place ({})", path,
                         existing->Describe());
    }
    // A live holder answers the connection (which sends no command, so it
    // sets nothing); a socket nobody listens on is left from a holder that
    // is gone.
    auto probe = Connect(path);
    if (probe) return base::Fail(ErrStopEventExists);
    const auto* e = probe.error().As<base::Errno>();
    // Only a refused connection shows that nobody listens. Other errors, such as a denied
    // permission, say nothing about the holder, so the socket is left alone.
    if (e == nullptr || e->value != ECONNREFUSED) return base::FailWrap(probe.error(), "stop event {}", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError(fmt::format("stop event {}: remove the stale socket", path), errno));
    }
  }

  // Non-blocking, because a client may vanish between poll and accept4, and Wait would then hang
  // in accept4 without noticing its context.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::ErrnoError("stop event socket", errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Another holder bound the path after the check above.
    if (errno == EADDRINUSE) return base::Fail(ErrStopEventExists);
    return base::Fail(base::ErrnoError(fmt::format("stop event {}: bind", path), errno));
  }
  auto bound = GetLinkAccess(path);
  if (!bound) return base::FailWrap(bound.error(), "stop event {}", path);
  // The mode is set before listen: until then connections are refused, so no client gets in under
  // the wider mode bind may have left.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::Fail(base::ErrnoError(fmt::format("stop event {}: listen", path), e));
  }
  // release() passes the descriptor to the new object, whose destructor closes it.
  return std::unique_ptr<StopEvent>(new StopEvent(path, fd.release(), bound->id));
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
    // Tested first, so a finished context wins over a client that is waiting at the same moment.
    if (fds[1].revents) return false;
    if (!(fds[0].revents & POLLIN)) continue;
    // Clients are served one at a time, and a silent one holds up the loop for at most
    // kCommandWaitMs. Each continue below closes the connection, so a rejected client gets no
    // reply.
    base::UniqueFd c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || (cred.uid != self && cred.uid != 0)) {
      continue;
    }
    if (!Readable(c.get(), kCommandWaitMs)) continue;
    char buf[16];
    ssize_t got = ::recv(c.get(), buf, sizeof buf, MSG_DONTWAIT);
    // The command must arrive whole and alone in one read: "set" without the newline, or with more
    // text after it, is ignored.
    if (got <= 0 || std::string_view(buf, static_cast<std::size_t>(got)) != kSetCommand) continue;
    (void)::send(c.get(), kSetReply.data(), kSetReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The event counts as set even if the reply could not be delivered.
    return true;
  }
}

base::Status StopEvent::Set(const std::string& path, std::chrono::milliseconds timeout) {
  // Who may hold the event: this user, root, or the owner of the event's
  // directory when nobody else may use that directory.
  const uid_t self = ::geteuid();
  std::optional<uid_t> dir_owner;
  // This lets root, for example, set an event held by user 990, provided 990 owns the directory
  // and it is closed to others.
  if (auto dir = GetAccess(base::Dir(path)); dir && dir->kind == FileAccess::Kind::kDirectory && !dir->OpenToOthers()) {
    dir_owner = dir->owner;
  }
  base::UniqueFd fd = QV_TRY(Connect(path));
  ucred cred{};
  socklen_t cl = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("stop event {}: listener credentials", path), errno));
  }
  if (cred.uid != self && cred.uid != 0 && (!dir_owner || cred.uid != *dir_owner)) {
    return base::Failf("stop event {}: the listener (process {}, user {}) is not the agent's user; not set", path,
                       cred.pid, cred.uid);
  }
  if (::send(fd.get(), kSetCommand.data(), kSetCommand.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kSetCommand.size())) {
    return base::Fail(base::ErrnoError(fmt::format("stop event {}: send", path), errno));
  }
  const int ms = static_cast<int>(std::max<std::int64_t>(0, timeout.count()));
  std::string reply;
  // One deadline covers the whole reply, however many pieces it comes in. With a timeout of zero
  // or less the command is still sent, but the loop ends at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (reply.size() < kSetReply.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd.get(), std::min<int>(ms, static_cast<int>(left.count())))) break;
    char buf[16];
    ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got <= 0) break;
    reply.append(buf, static_cast<std::size_t>(got));
  }
  // This error does not prove that the event is unset: the holder may have acted on the command
  // and its reply come late.
  if (reply != kSetReply) return base::Failf("stop event {}: the holder did not confirm", path);
  return base::Ok();
}

}  // namespace os
