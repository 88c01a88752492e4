// The built quorvel-agent as a real process against the stand-in appliance
// over loopback TLS: start-up, state sync, the exit paths and their codes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "os/spawn.h"
#include "os/stop_event.h"
#include "support/appliance.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Drain {
 public:
  Drain(int fd, base::Context ctx)
      : thread_([this, fd, ctx] {
          char buf[4096];
          while (true) {
            auto n = os::ReadPipe(fd, buf, ctx);
            if (!n || *n == 0) break;
            text_.append(buf, *n);
          }
        }) {}
  std::string Take() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }
  ~Drain() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string text_;
  std::thread thread_;
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

class AgentCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto app = testsupport::Appliance::Start();
    ASSERT_TRUE(app) << app.error().message();
    appliance_ = std::move(*app).release();
  }
  static void TearDownTestSuite() {
    delete appliance_;
    appliance_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(appliance_, nullptr);
    ASSERT_TRUE(appliance_->Reset());
    char tmpl[] = "/tmp/agent_cli_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"/data", "/install", "/cwd"}) ASSERT_TRUE(base::MakeDirs(root_ + d));
    sysfs_ = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/dev";
    WriteConfig(base::Json({{"api", appliance_->BaseURL()}, {"interval", 300}, {"key", appliance_->AgentKey()}})
                    .dump());
  }
  void TearDown() override {
    for (auto& p : running_) {
      if (!p->process->HasExited()) (void)p->process->Kill();
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      (void)p->process->Wait(ctx);
      cancel();
    }
    running_.clear();
    fs::remove_all(root_);
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (const auto& e : os::Environment()) {
      if (!e.starts_with("QUORVEL_") && !e.starts_with("SSL_CERT_")) env.push_back(e);
    }
    env.push_back("QUORVEL_DATA_ROOT=" + root_ + "/data");
    env.push_back("QUORVEL_INSTALL_ROOT=" + root_ + "/install");
    env.push_back("QUORVEL_SYSFS_ROOT=" + sysfs_);
    env.push_back("SSL_CERT_FILE=" + appliance_->CAFile());
    for (const auto& e : extra_env_) env.push_back(e);
    return env;
  }
  os::SpawnOptions Opts(const std::vector<std::string>& args, bool pipes) const {
    os::SpawnOptions o;
    o.path = QUORVEL_AGENT_BIN;
    o.argv = {"quorvel-agent"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = Env();
    o.dir = root_ + "/cwd";
    o.pipe_stdout = pipes;
    o.pipe_stderr = pipes;
    return o;
  }
  RunResult Run(const std::vector<std::string>& args, std::chrono::seconds bound = 20s) {
    RunResult r;
    auto sp = os::Spawn(Opts(args, true));
    EXPECT_TRUE(sp) << (sp ? "" : sp.error().message());
    if (!sp) return r;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
    Drain out(sp->stdout_read.get(), ctx), err(sp->stderr_read.get(), ctx);
    auto st = sp->process->Wait(ctx);
    if (!st) {
      (void)sp->process->Kill();
      ADD_FAILURE() << "agent did not end within the bound";
    }
    r.out = out.Take();
    r.err = err.Take();
    cancel();
    if (st && st->exited) r.code = st->code;
    return r;
  }
  // Starts an agent (debug mode unless told otherwise) and waits until it
  // has written its agent-state file.
  os::Process* SpawnAgent(std::vector<std::string> args = {"-debug"}) {
    args.push_back("-config");
    args.push_back(ConfigPath());
    auto sp = os::Spawn(Opts(args, false));
    EXPECT_TRUE(sp);
    if (!sp) return nullptr;
    running_.push_back(std::make_unique<os::SpawnedProcess>(std::move(*sp)));
    return running_.back()->process.get();
  }
  os::Process* StartAgent(std::vector<std::string> args = {"-debug"}) {
    auto* p = SpawnAgent(std::move(args));
    if (p == nullptr) return nullptr;
    if (!WaitFor([&] { return base::FileExists(StatePath()) || p->HasExited(); }, 20s) || p->HasExited()) {
      ADD_FAILURE() << "agent did not sync; log:\n" << LogText();
      return nullptr;
    }
    return p;
  }
  int WaitExit(os::Process* p, std::chrono::seconds bound = 20s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
    auto st = p->Wait(ctx);
    cancel();
    if (!st || !st->exited) return -1;
    return st->code;
  }
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(root_ + "/data/quorvel/etc"));
    ASSERT_TRUE(base::WriteFileAtomic(ConfigPath(), text));
  }
  std::string ConfigPath() const { return root_ + "/data/quorvel/etc/config.json"; }
  std::string StatePath() const { return root_ + "/data/quorvel/data/run/agent-state.json"; }
  std::string UUIDPath() const { return root_ + "/data/quorvel/data/agent.uuid"; }
  std::string LogText() const {
    std::string all;
    const std::string dir = root_ + "/data/quorvel/log";
    if (!fs::exists(dir)) return all;
    for (const auto& e : fs::directory_iterator(dir)) all += Read(e.path());
    return all;
  }
  static std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    return r ? *r : std::string();
  }
  base::Json State() const {
    auto j = base::ParseJson(Read(StatePath()));
    return j ? *j : base::Json();
  }

  static testsupport::Appliance* appliance_;
  std::string root_, sysfs_;
  std::vector<std::string> extra_env_;
  std::vector<std::unique_ptr<os::SpawnedProcess>> running_;
};

testsupport::Appliance* AgentCliTest::appliance_ = nullptr;

TEST_F(AgentCliTest, SyncsItsStateAndEndsOnTerminationSignals) {
  const base::Json server = {{"tenant_uuid", "tenant-42"}, {"report_interval", 300}};
  ASSERT_TRUE(appliance_->SetData("server_config", server));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fs::remove(StatePath());
    auto* agent = StartAgent();
    ASSERT_NE(agent, nullptr);
    const std::string uuid = Read(UUIDPath());
    ASSERT_EQ(uuid.size(), 37u) << uuid;
    EXPECT_EQ(State(), base::Json({{"uuid", uuid.substr(0, 36)}, {"tenant_uuid", "tenant-42"},
                                   {"report_mode", "normal"}}));
    struct stat sb {};
    ASSERT_EQ(::stat(StatePath().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    // The fetch carried the credential and the agent UUID.
    auto reqs = appliance_->Requests("server_config");
    ASSERT_TRUE(reqs);
    ASSERT_FALSE(reqs->empty());
    const auto& headers = reqs->back()["headers"];
    bool bearer = false;
    for (const auto& [k, v] : headers.items()) {
      if (k == "Authorization" || k == "authorization") bearer = v == "Bearer " + appliance_->AgentKey();
    }
    EXPECT_TRUE(bearer) << headers.dump();
    EXPECT_EQ(reqs->back()["status"], 200);
    // The version file.
    EXPECT_NE(Read(root_ + "/data/quorvel/data/version").find("("), std::string::npos);

    ASSERT_EQ(::kill(agent->Pid(), sig), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitExit(agent), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_FALSE(base::FileExists(UUIDPath()));
    EXPECT_NE(LogText().find("received signal: "), std::string::npos);
    EXPECT_EQ(LogText().find(appliance_->AgentKey()), std::string::npos);
  }
}

TEST_F(AgentCliTest, AFailingApplianceGivesTheFallbackModeAndKeepsTheTenant) {
  ASSERT_TRUE(appliance_->SetData("server_config", base::Json({{"tenant_uuid", "tenant-7"}})));
  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(State()["tenant_uuid"], "tenant-7");
  ASSERT_TRUE(agent->Terminate());
  ASSERT_EQ(WaitExit(agent), 0);

  const base::Json before = State();
  const std::string uuid = before["uuid"];

  // Every fetch now fails; the next agent keeps running on the old tenant.
  ASSERT_TRUE(appliance_->Script("server_config", base::Json::array({{{"status", 404}, {"times", 1000}}})));
  auto* second = SpawnAgent();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(WaitFor([&] { return State()["report_mode"] == "fallback" || second->HasExited(); }, 60s))
      << LogText();
  EXPECT_FALSE(second->HasExited());
  EXPECT_EQ(State(), base::Json({{"uuid", uuid}, {"tenant_uuid", "tenant-7"}, {"report_mode", "fallback"}}));
  ASSERT_TRUE(second->Terminate());
  EXPECT_EQ(WaitExit(second), 0);
}

TEST_F(AgentCliTest, StopEventEndsTheAgentAndLeavesTheUUIDFile) {
  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  const std::string name = os::StopEventName(root_ + "/install");
  ASSERT_TRUE(WaitFor([&] { return bool(os::StopEvent::Set(name)); }, 10s));
  EXPECT_EQ(WaitExit(agent, 40s), 0);
  EXPECT_TRUE(base::FileExists(UUIDPath()));
  EXPECT_NE(LogText().find("stop event received"), std::string::npos);
}

TEST_F(AgentCliTest, RestartRequestExitsWith42) {
  extra_env_.push_back("QUORVEL_TEST_RESTART_AFTER_MS=300");
  auto* agent = SpawnAgent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(WaitExit(agent), 42);
  EXPECT_FALSE(base::FileExists(UUIDPath()));
  EXPECT_NE(LogText().find("restart requested"), std::string::npos);
}

TEST_F(AgentCliTest, SecondAgentExitsWhileTheFirstRuns) {
  auto* first = StartAgent();
  ASSERT_NE(first, nullptr);
  RunResult second = Run({"-debug", "-config", ConfigPath()});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.out.find("quorvel-agent is already running"), std::string::npos) << second.out;
  EXPECT_FALSE(first->HasExited());
  ASSERT_TRUE(first->Terminate());
  EXPECT_EQ(WaitExit(first), 0);
}

TEST_F(AgentCliTest, FailedStartUpsExitWith1AndOptionErrorsWith2) {
  struct Case {
    const char* name;
    const char* config;   // null: the working configuration; "" : none
    const char* sysfs;    // null: the development fixture
    const char* env;      // extra environment entry
    std::vector<std::string> args;
    int code;
    const char* out_has;  // in standard output (the log is echoed there)
  } cases[] = {
      {"no BIOS UUID", nullptr, "empty", nullptr, {"-debug"}, 1, "agent UUID"},
      {"missing configuration", "", nullptr, nullptr, {"-debug"}, 1, "configuration file not found"},
      {"invalid configuration", "{", nullptr, nullptr, {"-debug"}, 1, "decode configuration"},
      {"plain HTTP updates address", nullptr, nullptr, "QUORVEL_UPDATES_URL=http://example.test", {"-debug"}, 1,
       "plain HTTP"},
      {"unknown option", nullptr, nullptr, nullptr, {"-no-such-option"}, 2, ""},
      {"option without its value", nullptr, nullptr, nullptr, {"-config"}, 2, ""},
  };
  const std::string good = Read(ConfigPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ConfigPath());
    if (c.config == nullptr) {
      WriteConfig(good);
    } else if (*c.config != '\0') {
      WriteConfig(c.config);
    }
    sysfs_ = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/" + (c.sysfs ? c.sysfs : "dev");
    extra_env_.clear();
    if (c.env) extra_env_.push_back(c.env);
    std::vector<std::string> args = c.args;
    if (c.code != 2) {
      args.push_back("-config");
      args.push_back(ConfigPath());
    }
    RunResult r = Run(args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    if (c.code == 2) {
      EXPECT_NE(r.err.find("Usage of quorvel-agent"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(base::FileExists(UUIDPath()));
  }
}

}  // namespace
