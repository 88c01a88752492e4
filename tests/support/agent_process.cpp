/*
 * Creates a private directory tree, builds an environment that keeps the agent inside it and on
 * loopback by default, and spawns the binary with both. Options joins the binary, arguments and
 * Env for either way of starting. Run blocks until the agent ends and returns its output, while
 * Spawn and SpawnWith keep the process in running_ for the destructor to kill and reap. Settings
 * such as extra entries or the CA file are read at spawn time, so they must be set before starting
 * an agent.
 */
#include "support/agent_process.h"

#include <algorithm>
#include <cstdlib>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/file.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drains one pipe on its own thread until end of stream or the deadline.
class Drain {
 public:
  Drain(int fd, base::Context ctx)
      : thread_([this, fd, ctx] {
          char buf[4096];
          while (true) {
            auto n = os::ReadPipe(fd, buf, ctx);
            // A failed read, including one stopped by the deadline, ends the loop like end of
            // stream, so the text may be partial.
            if (!n || *n == 0) break;
            text_.append(buf, *n);
          }
        }) {}
  // Joining first makes text_ safe to read without a lock, since the thread is its only writer.
  std::string Take() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }
  ~Drain() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Must stay declared before thread_: members are built in this order, and the thread appends to
  // text_ as soon as it starts.
  std::string text_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<AgentProcess>> AgentProcess::Create(std::string binary, std::string prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail("cannot make a temporary directory");
  std::unique_ptr<AgentProcess> p(new AgentProcess(std::move(binary), tmpl));
  // p already owns the root, so an early return here still removes the tree through the
  // destructor.
  for (const char* d : {"/data", "/install", "/cwd"}) QV_CHECK(base::MakeDirs(p->root_ + d));
  return p;
}

AgentProcess::~AgentProcess() {
  for (auto& sp : running_) {
    if (!sp->process->HasExited()) (void)sp->process->Kill();
    // Each process gets its own 5 s to be reaped, so one slow exit does not use up another's time.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    (void)sp->process->Wait(ctx);
    cancel();
  }
  running_.clear();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string AgentProcess::ConfigPath() const { return DataRoot() + "/quorvel/etc/config.json"; }
std::string AgentProcess::StatePath() const { return DataRoot() + "/quorvel/data/run/agent-state.json"; }
std::string AgentProcess::UUIDPath() const { return DataRoot() + "/quorvel/data/agent.uuid"; }
std::string AgentProcess::LogDir() const { return DataRoot() + "/quorvel/log"; }
std::string AgentProcess::PipePath() const { return DataRoot() + "/quorvel/data/run/quorvel-agent.sock"; }

std::vector<std::string> AgentProcess::Env() const {
  std::vector<std::string> env;
  if (inherit_env_) {
    for (const auto& e : os::Environment()) {
      // Inherited settings are dropped so the developer's own setup cannot leak in; extra entries
      // are not filtered.
      if (!e.starts_with("QUORVEL_") && !e.starts_with("SSL_CERT_")) env.push_back(e);
    }
  }
  env.push_back("QUORVEL_DATA_ROOT=" + DataRoot());
  env.push_back("QUORVEL_INSTALL_ROOT=" + InstallRoot());
  if (!sysfs_root_.empty()) env.push_back("QUORVEL_SYSFS_ROOT=" + sysfs_root_);
  if (!ca_file_.empty()) env.push_back("SSL_CERT_FILE=" + ca_file_);
  // The agent dials its WebSocket base from the start: unless a test points
  // it at the stand-in appliance, a closed loopback port, never the built-in
  // address.
  bool ws_url = false;
  for (const auto& e : extra_env_) ws_url = ws_url || e.starts_with("QUORVEL_WS_URL=");
  if (!ws_url) env.push_back("QUORVEL_WS_URL=wss://127.0.0.1:9");
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  // Unless the test says otherwise: component downloads go to a closed
  // loopback port, and only this agent's own directory can hold leftover
  // component processes (never another test's fake components).
  auto given = [&](std::string_view name) {
    return std::any_of(extra_env_.begin(), extra_env_.end(), [&](const std::string& e) {
      // The size test keeps the index in range, and the '=' test rejects longer names:
      // QUORVEL_UPDATES_URL_X=1 has '_' at index 19, so it does not count as QUORVEL_UPDATES_URL.
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
  };
  if (!given("QUORVEL_UPDATES_URL")) env.push_back("QUORVEL_UPDATES_URL=https://127.0.0.1:9");
  if (!given("QUORVEL_COMPONENT_STRAYS_DIR")) env.push_back("QUORVEL_COMPONENT_STRAYS_DIR=" + root_ + "/strays");
  return env;
}

base::Status AgentProcess::WriteConfig(const std::string& text) const {
  QV_CHECK(base::MakeDirs(DataRoot() + "/quorvel/etc"));
  return base::WriteFileAtomic(ConfigPath(), text);
}

os::SpawnOptions AgentProcess::Options(const std::vector<std::string>& args, bool pipes) const {
  os::SpawnOptions o;
  o.path = binary_;
  o.argv = {"quorvel-agent"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = Env();
  o.dir = root_ + "/cwd";
  o.pipe_stdout = pipes;
  o.pipe_stderr = pipes;
  return o;
}

AgentRunResult AgentProcess::Run(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  return Run(args, bound, nullptr);
}

AgentRunResult AgentProcess::Run(const std::vector<std::string>& args, std::chrono::milliseconds bound,
                                 const std::function<void(os::Process&)>& during) {
  AgentRunResult r;
  auto sp = os::Spawn(Options(args, true));
  if (!sp) {
    r.err = sp.error().message();
    return r;
  }
  // One deadline covers the callback, the wait and both drains, so time spent in `during` shortens
  // what is left.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
  // Both pipes are read at once, since an agent blocked on a full pipe might never exit. Declared
  // after sp, the drains join before its descriptors are released.
  Drain out(sp->stdout_read.get(), ctx), err(sp->stderr_read.get(), ctx);
  if (during) during(*sp->process);
  auto st = sp->process->Wait(ctx);
  if (!st) {
    (void)sp->process->Kill();
    // The first context may already have expired, so reaping needs a fresh one.
    auto [kctx, kcancel] = base::WithTimeout(base::Context::Background(), 5s);
    (void)sp->process->Wait(kctx);
    kcancel();
  }
  // Output is collected before cancel, which could otherwise cut the reads short.
  r.out = out.Take();
  r.err = err.Take();
  cancel();
  // st is still the first wait's result, so a run killed at the bound keeps -1.
  if (st && st->exited) r.code = st->code;
  return r;
}

os::Process* AgentProcess::Spawn(const std::vector<std::string>& args) { return SpawnWith(Options(args, false)); }

os::Process* AgentProcess::SpawnWith(os::SpawnOptions options) {
  auto sp = os::Spawn(options);
  if (!sp) return nullptr;
  // The returned pointer is borrowed and stays valid until this object is destroyed, even as the
  // vector grows.
  running_.push_back(std::make_unique<os::SpawnedProcess>(std::move(*sp)));
  return running_.back()->process.get();
}

int AgentProcess::WaitExit(os::Process* p, std::chrono::milliseconds bound) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
  auto st = p->Wait(ctx);
  cancel();
  // A timeout and death by signal both give -1; a timed-out process is left running.
  if (!st || !st->exited) return -1;
  return st->code;
}

std::string AgentProcess::LogText() const {
  std::string all;
  std::error_code ec;
  if (!fs::exists(LogDir(), ec)) return all;
  // Directory order is unspecified, so text from several files may not be chronological.
  for (const auto& e : fs::directory_iterator(LogDir(), ec)) all += ReadOrEmpty(e.path());
  return all;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline catches a change during the final sleep; with a bound of 0
  // it is the only check.
  return pred();
}

std::string ReadOrEmpty(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

}  // namespace testsupport
