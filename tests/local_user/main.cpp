// quorvel-test-local-user: acts as an unprivileged local user against the
// agent's files and sockets, for the tests of what such a user can do.
//
//   quorvel-test-local-user UID ACTION ARGS...
//
// It drops to UID (group UID, no supplementary groups) first; when it
// cannot it prints "skip: <reason>" and exits 77. Then it prints one line,
// "ok" or "denied: <reason>", and either exits (0 for ok, 1 for denied) or,
// for the holding actions, keeps what it holds until it is killed.
//
// Actions:
//   hold-read-lock PATH OFFSET  open PATH read-only and hold a shared lock
//                               on the byte at OFFSET (open-file-description lock)
//   open-read PATH              open PATH for reading
//   listen PATH                 bind a Unix stream socket at PATH and listen
//                               (as UID), answering "ok\n" to every connection
//   listen-dropped PATH         the same, but PATH is bound before dropping
//                               to UID (as a process of the directory's owner
//                               that then runs as UID), so only the listen is UID's
//   connect PATH                connect to the Unix socket at PATH
//   pipe-register PATH NAME     register on the component pipe at PATH as
//                               component NAME: "ok" when the agent accepts
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Say(const char* verdict, const std::string& detail, int code) {
  if (detail.empty()) {
    std::printf("%s\n", verdict);
  } else {
    std::printf("%s: %s\n", verdict, detail.c_str());
  }
  std::fflush(stdout);
  std::exit(code);
}

[[noreturn]] void Denied(const std::string& what) { Say("denied", what + ": " + std::strerror(errno), 1); }

void Ok() {
  std::printf("ok\n");
  std::fflush(stdout);
}

[[noreturn]] void HoldForever() {
  for (;;) ::pause();
}

void Drop(unsigned uid) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
    Say("skip", std::string("cannot act as user ") + std::to_string(uid) + ": " + std::strerror(errno), 77);
  }
  if (::geteuid() != uid) Say("skip", "still not user " + std::to_string(uid), 77);
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) Say("denied", "socket path too long", 1);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

[[noreturn]] void Serve(int fd) {
  Ok();
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[64];
    (void)!::read(c, buf, sizeof buf);
    (void)!::write(c, "ok\n", 3);
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Say("denied", "usage: quorvel-test-local-user UID ACTION ARGS...", 2);
  const unsigned uid = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const std::string action = argv[2];
  const std::string path = argv[3];

  if (action == "listen-dropped") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = Address(path);
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Denied("bind");
    Drop(uid);
    if (::listen(fd, 8) != 0) Denied("listen");
    Serve(fd);
  }

  Drop(uid);
  if (action == "hold-read-lock") {
    if (argc < 5) Say("denied", "hold-read-lock needs an offset", 2);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) Denied("open");
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = std::strtoll(argv[4], nullptr, 10);
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) Denied("lock");
    Ok();
    HoldForever();
  }
  if (action == "open-read") {
    if (::open(path.c_str(), O_RDONLY) < 0) Denied("open");
    Say("ok", "", 0);
  }
  if (action == "listen") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = Address(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Denied("bind");
    if (::listen(fd, 8) != 0) Denied("listen");
    Serve(fd);
  }
  if (action == "connect") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = Address(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Denied("connect");
    Say("ok", "", 0);
  }
  if (action == "pipe-register") {
    // Registers on the component pipe at PATH as the component NAME (argv[4]);
    // "ok" when the agent accepts, "denied: ..." otherwise.
    if (argc < 5) Say("denied", "pipe-register needs a component name", 2);
    const std::string name = argv[4];
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = Address(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Denied("connect");
    const std::string body = "{\"id\":\"00000000-0000-4000-8000-000000000001\",\"type\":\"ipc_register\",\"source\":\"" +
                             name + "\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"data\":{\"name\":\"" + name +
                             "\",\"version\":\"1\",\"pid\":1,\"message_types\":[]}}";
    const unsigned n = static_cast<unsigned>(body.size());
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    // The agent may close a refused peer's connection before it reads a
    // byte: a failed send is that refusal, not a crash of the helper.
    const std::string frame = std::string(header, 4) + body;
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      if (errno == EPIPE || errno == ECONNRESET) Say("denied", "closed without an answer", 1);
      Denied("send");
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) {
      answer.append(buf, static_cast<std::size_t>(got));
      if (answer.find("\"success\":true") != std::string::npos) Say("ok", "", 0);
    }
    if (answer.empty()) Say("denied", "closed without an answer", 1);
    Say("denied", "refused", 1);
  }
  Say("denied", "unknown action " + action, 2);
}
