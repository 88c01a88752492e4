/*
 * Provides local pipes as Unix stream sockets bound to a file system path. ListenPipe clears a
 * leftover socket, binds and returns a listener whose Accept hands out connections; ConnectPipe
 * makes the client's end. Either way the connection stores the peer's credentials when it is made
 * and works on a non-blocking socket. Read and Write try first and then poll up to a deadline,
 * whereas TryWrite does not wait. Shutdown and Close share a mutex, so that one never acts on a
 * descriptor the other has released.
 */
#include "os/local_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "os/file_access.h"

namespace os {

const base::Error ErrPipeTimeout{"pipe deadline exceeded"};
const base::Error ErrPipeClosed{"pipe closed"};

namespace {

using Steady = std::chrono::steady_clock;

// Keeps one byte for the terminating NUL: the 108 bytes of sun_path on Linux leave 107.
std::size_t SunPathBytes() { return sizeof(sockaddr_un{}.sun_path) - 1; }

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return base::Fail("pipe path is empty");
  // Refused instead of shortened, as a cut path would name a different socket.
  if (path.size() > SunPathBytes()) {
    return base::Failf("pipe path is {} bytes long, more than the {} bytes a local socket address holds: {}",
                       path.size(), SunPathBytes(), path);
  }
  // The kernel would stop at the NUL, and a leading one would select the abstract namespace
  // instead of a file.
  if (path.find('\0') != std::string::npos) return base::Fail("pipe path holds a NUL byte");
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Milliseconds for poll() until `deadline` (rounded up; -1: none).
int PollTimeout(Steady::time_point deadline) {
  if (deadline == Steady::time_point::max()) return -1;
  const auto left = deadline - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  // Rounding up keeps the last fraction from becoming a zero timeout: 1200 us + 999 us gives 2 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999)).count();
  // One day, 86400000 ms, fits an int. WaitFor polls again if the deadline lies further away.
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

// Waits until `fd` has `events` or the deadline passes (false).
base::Result<bool> WaitFor(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int timeout = PollTimeout(deadline);
    const int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("pipe poll", errno));
    }
    // Also true for a hang-up or socket error; the caller's next recv or send then tells which.
    if (n > 0) return true;
    if (timeout == 0 || Steady::now() >= deadline) return false;
  }
}

// The kernel recorded these credentials when the connection was set up, or at listen() for a
// client's peer, so they do not follow later changes. If they cannot be read, a default PipePeer
// is returned.
PipePeer PeerOf(int fd) {
  PipePeer peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return peer;
  peer.known = true;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.same_user = cred.uid == ::geteuid();
  peer.administrator = cred.uid == 0;
  return peer;
}

// The socket still blocks here, so connect waits if the listener's queue is full. ConnectPipe
// switches the mode afterwards.
base::Result<base::UniqueFd> ConnectFd(const std::string& path) {
  sockaddr_un addr = QV_TRY(Address(path));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError("pipe socket", errno));
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError(fmt::format("connect to the pipe {}", path), errno));
  }
  return fd;
}

}  // namespace

// --- connections ------------------------------------------------------------

PipeConnection::~PipeConnection() { Close(); }

// Returns 0 at the end of the stream, and also for an empty buffer. Data already there is
// delivered even if the deadline has passed.
base::Result<std::size_t> PipeConnection::Read(std::span<char> buf, Steady::time_point deadline) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A peer that closes with unread data of ours resets the connection; this counts as a normal
    // end.
    if (errno == ECONNRESET) return std::size_t{0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("pipe read", errno));
    if (!QV_TRY(WaitFor(fd_, POLLIN, deadline))) return base::Fail(ErrPipeTimeout);
  }
}

// The deadline covers the whole of `data`. After a timeout or error part of it may have been sent,
// and the result does not say how much.
base::Status PipeConnection::Write(std::string_view data, Steady::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a vanished peer would raise SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return base::Fail(ErrPipeClosed);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("pipe write", errno));
    if (!QV_TRY(WaitFor(fd_, POLLOUT, deadline))) return base::Fail(ErrPipeTimeout);
  }
  return base::Ok();
}

// Sends what fits right now, possibly only part of it; 0 means the buffer is full. The caller
// keeps the rest.
base::Result<std::size_t> PipeConnection::TryWrite(std::string_view data) {
  if (data.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    if (errno == EPIPE || errno == ECONNRESET) return base::Fail(ErrPipeClosed);
    return base::Fail(base::ErrnoError("pipe write", errno));
  }
}

// Wakes a Read or Write that waits in another thread but keeps the descriptor number reserved
// until Close.
void PipeConnection::Shutdown() {
  std::lock_guard lock(mu_);
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

// Read and Write use fd_ without the mutex, so they must have returned before this is called;
// Shutdown can bring that about.
void PipeConnection::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
  fd_ = -1;
}

base::Result<std::unique_ptr<PipeConnection>> ConnectPipe(const std::string& path) {
  base::UniqueFd fd = QV_TRY(ConnectFd(path));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Fail(base::ErrnoError("pipe socket mode", errno));
  }
  PipePeer peer = PeerOf(fd.get());
  return std::unique_ptr<PipeConnection>(new PipeConnection(fd.release(), peer));
}

// --- the listener -----------------------------------------------------------

class UnixPipeListener final : public PipeListener {
 public:
  UnixPipeListener(std::string path, int fd, FileID id) : path_(std::move(path)), fd_(fd), id_(id) {}
  ~UnixPipeListener() override {
    ::close(fd_);
    // Only the socket this listener bound: a later listener's stays.
    if (auto now = GetLinkAccess(path_); now && now->id == id_) ::unlink(path_.c_str());
  }

  base::Result<std::unique_ptr<PipeConnection>> Accept(const base::Context& ctx) override {
    for (;;) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      // Polling the context as well lets a cancellation end a wait that has no timeout.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("pipe poll", errno));
      }
      if (fds[1].revents != 0) continue;  // the context ended: reported above
      if ((fds[0].revents & POLLIN) == 0) continue;
      // The connection may vanish between poll and accept, so the listening socket is
      // non-blocking. Accepted sockets do not inherit that on Linux, hence the flags.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        // A connection that went away before it was taken, or a wake-up
        // that another accept took first.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
        return base::Fail(base::ErrnoError("pipe accept", errno));
      }
      return std::unique_ptr<PipeConnection>(new PipeConnection(c, PeerOf(c)));
    }
  }

  const std::string& Path() const override { return path_; }

 private:
  std::string path_;
  int fd_;
  FileID id_;
};

std::size_t MaxPipePathBytes() { return SunPathBytes(); }

base::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& path) {
  sockaddr_un addr = QV_TRY(Address(path));
  if (auto st = EnsurePrivateDir(base::Dir(path)); !st) return base::FailWrap(st.error(), "pipe {}", path);

  if (auto existing = GetLinkAccess(path); existing) {
    struct stat sb {};
    // lstat does not follow links, so a symbolic link to a socket is refused too.
    if (::lstat(path.c_str(), &sb) != 0 || !S_ISSOCK(sb.st_mode)) {
      return base::Failf("pipe {}: something else than a socket is in its place ({})", path, existing->Describe());
    }
    // A live listener answers; a socket that nobody listens on is left from
    // an agent that is gone.
    auto probe = ConnectFd(path);
    if (probe) return base::Failf("pipe {}: another process listens on it", path);
    const auto* e = probe.error().As<base::Errno>();
    // Only a refused connection shows that nobody listens. After any other error, such as missing
    // permission, the socket is left in place.
    if (e == nullptr || e->value != ECONNREFUSED) return base::FailWrap(probe.error(), "pipe {}", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError(fmt::format("pipe {}: remove the stale socket", path), errno));
    }
  }

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::ErrnoError("pipe socket", errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("pipe {}: bind", path), errno));
  }
  // Taken right after bind, so that the destructor can tell this socket from one bound later at
  // the same path.
  auto bound = GetLinkAccess(path);
  if (!bound) return base::FailWrap(bound.error(), "pipe {}", path);
  // The mode is set before listen: until then connects are refused, so no client gets in under the
  // wider mode that the umask allowed.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // Saved because unlink may change errno.
    const int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::ErrnoError(fmt::format("pipe {}: listen", path), err));
  }
  return std::unique_ptr<PipeListener>(new UnixPipeListener(path, fd.release(), bound->id));
}

}  // namespace os
