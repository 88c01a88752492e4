/*
 * Opens sockets, lists those this process holds by reading /proc/self/fd, and keeps sockets from
 * passing to executed programs.
 */
#include "os/socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace os {

base::Result<SocketHandle> OpenSocket(int family, int type, int protocol) {
  // Setting close-on-exec inside socket() leaves no gap in which another thread's fork and exec
  // could inherit the descriptor.
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  return static_cast<SocketHandle>(fd);
}

std::vector<SocketHandle> ListSockets() {
  std::vector<SocketHandle> out;
  DIR* d = ::opendir("/proc/self/fd");
  // An unreadable directory gives an empty list, which looks the same as having no sockets.
  if (!d) return out;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    // Judged by the link's text, which touches no descriptor of another thread.
    char target[64];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // A socket's link reads like "socket:[12345]"; a descriptor closed since readdir gives n < 0
    // and is skipped.
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)).substr(0, 7) != "socket:") continue;
    out.push_back(fd);
  }
  ::closedir(d);
  return out;
}

base::Status SetNoInherit(SocketHandle s) {
  int fd = static_cast<int>(s);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return base::Fail(base::ErrnoError("fcntl", errno));
  return base::Ok();
}

}  // namespace os
