// quorvel-fake-component: a stand-in for a managed component program.
//
// Its behaviour is chosen through QUORVEL_FAKE_* environment variables (see
// README.md in this directory) so that tests can make it run, crash, print,
// ignore termination or leave a grandchild behind. It never runs longer than
// QUORVEL_FAKE_MAX_LIFETIME_MS, so a failed test leaves nothing running for long.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_component/pipe.h"

namespace {

std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v ? v : def;
}

long EnvInt(const char* name, long def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0') ? n : def;
}

void WriteAllFd(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Appends one JSON line describing this start to the record file and returns
// how many starts the file holds now (this one included).
long RecordStart(const std::string& path, int argc, char** argv) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  long count = 1;
  {
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n') ++count;
  }
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  std::string line = "{\"start_unix_ms\":" + std::to_string(ts.tv_sec * 1000L + ts.tv_nsec / 1000000L) +
                     ",\"pid\":" + std::to_string(::getpid()) + ",\"pgid\":" + std::to_string(::getpgrp()) +
                     ",\"argv0\":\"" + JsonEscape(argv[0]) + "\",\"args\":[";
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? "," : "") + "\"" + JsonEscape(argv[i]) + "\"";
  line += "],\"cwd\":\"" + JsonEscape(cwd) + "\",\"env\":{";
  bool first = true;
  for (const auto& name : Split(Env("QUORVEL_FAKE_RECORD_ENV"), ',')) {
    // Every occurrence is listed, so a test can see duplicates.
    std::string prefix = name + "=";
    std::string values;
    int occurrences = 0;
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) {
        if (occurrences++ > 0) values += ",";
        values += "\"" + JsonEscape(*e + prefix.size()) + "\"";
      }
    }
    if (!first) line += ",";
    first = false;
    line += "\"" + JsonEscape(name) + "\":[" + values + "]";
  }
  line += "}}\n";
  WriteAllFd(fd, line);
  ::close(fd);
  return count;
}

void PrintLines(int fd, long n, const std::string& prefix) {
  for (long i = 1; i <= n; ++i) WriteAllFd(fd, prefix + " " + std::to_string(i) + "\n");
}

int StreamFd(const std::string& name) { return name == "stderr" ? 2 : 1; }

void SleepMs(long ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A grandchild that keeps the inherited output streams open and sleeps.
void StartGrandchild() {
  long ms = EnvInt("QUORVEL_FAKE_GRANDCHILD_MS", 30000);
  pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) {
      std::string file = Env("QUORVEL_FAKE_GRANDCHILD_PIDFILE");
      if (!file.empty()) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          WriteAllFd(fd, std::to_string(pid));
          ::close(fd);
        }
      }
    }
    return;
  }
  // The grandchild: default dispositions, then sleep holding fds 1 and 2.
  ::signal(SIGTERM, SIG_DFL);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
  SleepMs(ms);
  ::_exit(0);
}

}  // namespace

int Run(int argc, char** argv) {
  const long max_lifetime = EnvInt("QUORVEL_FAKE_MAX_LIFETIME_MS", 120000);
  const bool ignore_term = Env("QUORVEL_FAKE_IGNORE_SIGTERM") == "1";

  // SIGTERM is taken synchronously unless it is to be ignored.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (ignore_term) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
  }

  long starts = 0;
  std::string record = Env("QUORVEL_FAKE_RECORD");
  if (!record.empty()) starts = RecordStart(record, argc, argv);

  if (Env("QUORVEL_FAKE_GRANDCHILD") == "1") StartGrandchild();
  {
    std::string program = argv[0];
    if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
    fake::StartPipe(program);
  }

  PrintLines(1, EnvInt("QUORVEL_FAKE_STDOUT_LINES", 0), Env("QUORVEL_FAKE_LINE_PREFIX", "out"));
  PrintLines(2, EnvInt("QUORVEL_FAKE_STDERR_LINES", 0), Env("QUORVEL_FAKE_LINE_PREFIX", "err"));
  if (long n = EnvInt("QUORVEL_FAKE_EMPTY_LINES", 0); n > 0) {
    for (long i = 0; i < n; ++i) {
      WriteAllFd(1, "\n");
      WriteAllFd(2, "\r\n");
    }
  }
  if (long n = EnvInt("QUORVEL_FAKE_LONG_LINE_BYTES", 0); n > 0) {
    int fd = StreamFd(Env("QUORVEL_FAKE_LONG_LINE_STREAM", "stdout"));
    WriteAllFd(fd, std::string(static_cast<size_t>(n), 'x') + "\n");
    WriteAllFd(fd, "after-long-line\n");
  }

  // Exit on its own: after QUORVEL_FAKE_EXIT_AFTER_MS, with QUORVEL_FAKE_EXIT_CODE,
  // but only for the first QUORVEL_FAKE_FAIL_STARTS starts when that is set.
  long exit_after = EnvInt("QUORVEL_FAKE_EXIT_AFTER_MS", -1);
  long fail_starts = EnvInt("QUORVEL_FAKE_FAIL_STARTS", -1);
  if (fail_starts >= 0 && starts > fail_starts) exit_after = -1;
  const int exit_code = static_cast<int>(EnvInt("QUORVEL_FAKE_EXIT_CODE", 0));

  auto begin = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  };
  for (;;) {
    long limit = max_lifetime;
    if (exit_after >= 0 && exit_after < limit) limit = exit_after;
    long left = limit - static_cast<long>(elapsed_ms());
    if (left <= 0) break;
    if (ignore_term) {
      SleepMs(left < 50 ? left : 50);
      continue;
    }
    timespec ts{left / 1000, (left % 1000) * 1000000L};
    int sig = ::sigtimedwait(&term, nullptr, &ts);
    if (sig == SIGTERM) return static_cast<int>(EnvInt("QUORVEL_FAKE_TERM_EXIT_CODE", 0));
  }
  if (exit_after >= 0 && elapsed_ms() >= exit_after) return exit_code;
  return 0;
}

int main(int argc, char** argv) {
  const int code = Run(argc, argv);
  // The pipe task may still run: end without tearing down what it uses.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}
