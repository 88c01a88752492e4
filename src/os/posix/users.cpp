#include "os/users.h"

#include <pwd.h>
#include <sys/types.h>

#include <cerrno>
#include <mutex>

namespace os {

const char kProfileDirFormat[] = "/home/{}";
const char kAccountShell[] = "/bin/sh";

namespace {

constexpr uid_t kFirstRegularUID = 1000;
constexpr uid_t kNobodyUID = 65534;

// The database cursor is one per process.
std::mutex g_cursor;

}  // namespace

base::Result<std::vector<std::string>> LocalAccountNames() {
  std::lock_guard lk(g_cursor);
  std::vector<std::string> names;
  ::setpwent();
  char buf[16384];
  passwd pw;
  passwd* got = nullptr;
  int err = 0;
  // An account database of a million entries is beyond any computer this
  // agent manages; the bound keeps a looping name service from hanging it.
  for (int i = 0; i < 1000000; ++i) {
    err = ::getpwent_r(&pw, buf, sizeof buf, &got);
    if (err != 0 || got == nullptr) break;
    if (got->pw_uid == 0 || (got->pw_uid >= kFirstRegularUID && got->pw_uid < kNobodyUID)) {
      if (got->pw_name) names.emplace_back(got->pw_name);
    }
  }
  ::endpwent();
  if (err != 0 && err != ENOENT) return base::Fail(base::ErrnoError("read the account database", err));
  return names;
}

}  // namespace os
