#!/usr/bin/env bash
# check-platform-calls.sh [SRC_DIR]
# Fails when a POSIX or Linux header or call appears in the agent's sources
# outside src/os: every platform call lives behind a neutral header there
# (src/os/x.h, implementation in src/os/posix/). Unit tests (*_test.cpp) may
# use the system directly to set up and inspect their fixtures. There is no
# allow-list: a new platform call gets its own function in src/os.
set -uo pipefail
SRC=${1:-$(cd "$(dirname "$0")/../src" && pwd)}
[ -d "$SRC" ] || { echo "check-platform-calls: no source directory $SRC" >&2; exit 2; }

headers='unistd|fcntl|signal|csignal|dirent|poll|pwd|grp|spawn|termios|dlfcn|pthread|netdb|ifaddrs|syslog|utime|libgen|sched|semaphore|mqueue|aio|sys/[a-z_/]+|arpa/[a-z_]+|netinet/[a-z_]+|linux/[a-z_]+|net/[a-z_]+'
calls='open|openat|close|read|write|pread|pwrite|readv|writev|fstat|stat|lstat|fstatat|fsync|fdatasync|rename|renameat|unlink|unlinkat|mkdir|mkdirat|rmdir|opendir|fdopendir|readdir|closedir|getpid|getppid|getuid|geteuid|getgid|getegid|kill|killpg|signal|sigaction|sigprocmask|sigwait|sigtimedwait|raise|alarm|pause|eventfd|poll|ppoll|select|epoll_create1|epoll_ctl|epoll_wait|gethostname|readlink|readlinkat|symlink|link|chmod|fchmod|chown|fchown|lchown|uname|sysconf|isatty|dup|dup2|dup3|pipe|pipe2|ftruncate|truncate|lseek|access|faccessat|realpath|umask|setsid|setpgid|getpgid|fork|vfork|execv|execve|execvp|waitpid|waitid|wait4|socket|socketpair|connect|bind|listen|accept|accept4|getsockopt|setsockopt|shutdown|sendmsg|recvmsg|localtime_r|gmtime_r|mkdtemp|mkstemp|setenv|unsetenv|putenv|prctl|flock|fcntl|ioctl|mmap|munmap|sleep|usleep|nanosleep|getrlimit|setrlimit|getrusage'
unqualified='pthread_[a-z_]+|posix_spawn[a-z_]*|eventfd|epoll_[a-z_0-9]+|gethostname|readlink|geteuid|getpid|sigaction|sigprocmask|localtime_r|gmtime_r|mkdtemp|setenv|unsetenv|fsync|prctl|waitpid'

found=$(
  find "$SRC" -path "$SRC/os" -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) \
       ! -name '*_test.cpp' -print0 |
  xargs -0 grep -nHE \
    -e "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($headers)(\.h)?>" \
    -e "(^|[^A-Za-z0-9_.>:])::($calls)[[:space:]]*\(" \
    -e "(^|[^A-Za-z0-9_.>:])($unqualified)[[:space:]]*\(" \
    -e "\"/proc/" \
    -e "\bextern char\*\* environ\b" |
  grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' 
)
if [ -n "$found" ]; then
  echo "Platform calls outside src/os (move each behind a neutral header in src/os):"
  echo "$found"
  exit 1
fi
echo "check-platform-calls: no platform call outside src/os"
