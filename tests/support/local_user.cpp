/*
 * Starts one helper process per action and reads its verdict from the helper's stdout. Do() puts
 * each started process in running_, finished or not, so a holding action lives on until the
 * destructor kills and reaps it. Unavailable() probes through the same Do(), so its helper is kept
 * there too.
 */
#include "support/local_user.h"

#include <unistd.h>

#include <chrono>

#include "base/context.h"

namespace testsupport {

using namespace std::chrono_literals;

LocalUser::~LocalUser() {
  for (auto& sp : running_) {
    if (!sp->process->HasExited()) (void)sp->process->Kill();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    (void)sp->process->Wait(ctx);
    cancel();
  }
}

std::optional<std::string> LocalUser::Unavailable() {
  if (::geteuid() != 0) return "needs root to act as another local user";
  const std::string verdict = Do({"open-read", "/"});
  if (verdict == "ok") return std::nullopt;
  return std::string("cannot act as another local user: ").append(verdict);
}

std::string LocalUser::Do(const std::vector<std::string>& action) {
  os::SpawnOptions o;
  o.path = helper_;
  o.argv = {"quorvel-test-local-user", std::to_string(kUID)};
  o.argv.insert(o.argv.end(), action.begin(), action.end());
  o.env.push_back(std::string("PATH=/usr/bin:/bin"));
  o.dir.assign(1, '/');
  o.pipe_stderr = false;
  auto sp = os::Spawn(o);
  if (!sp) return std::string("denied: cannot start the helper: ").append(sp.error().message());
  auto owned = std::make_unique<os::SpawnedProcess>(std::move(*sp));
  std::string line;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  char buf[256];
  // A read may bring only part of the line, so chunks are joined until a newline; a failed read or
  // zero bytes ends the loop with whatever has arrived.
  while (line.find('\n') == std::string::npos) {
    auto n = os::ReadPipe(owned->stdout_read.get(), buf, ctx);
    if (!n || *n == 0) break;
    line.append(buf, *n);
  }
  cancel();
  running_.push_back(std::move(owned));
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return line;
}

}  // namespace testsupport
