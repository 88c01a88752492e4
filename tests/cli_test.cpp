// Runs the built quorvel-agent with temporary data and install roots.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "os/spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kVersionLine =
    std::string("quorvel-agent version ") + QUORVEL_EXPECTED_VERSION + " (build " + QUORVEL_EXPECTED_BUILD_ID + ")\n";

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Drains one pipe on its own thread until end of stream or the deadline.
class Drain {
 public:
  Drain(int fd, base::Context ctx) : thread_([this, fd, ctx] {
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

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cli_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"/data", "/install", "/cwd"}) ASSERT_TRUE(base::MakeDirs(root_ + d));
    // A machine identity: start-up needs a BIOS UUID.
    fs::copy(QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/dev", root_ + "/sysfs", fs::copy_options::recursive);
  }
  void TearDown() override {
    for (auto& p : running_) {
      if (p->process && !p->process->HasExited()) (void)p->process->Kill();
      if (p->process) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
        (void)p->process->Wait(ctx);
        cancel();
      }
    }
    running_.clear();
    fs::remove_all(root_);
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (const auto& e : os::Environment()) {
      if (!e.starts_with("QUORVEL_")) env.push_back(e);
    }
    env.push_back("QUORVEL_DATA_ROOT=" + root_ + "/data");
    env.push_back("QUORVEL_INSTALL_ROOT=" + root_ + "/install");
    env.push_back("QUORVEL_SYSFS_ROOT=" + root_ + "/sysfs");
    return env;
  }
  os::SpawnOptions Opts(const std::vector<std::string>& args) const {
    os::SpawnOptions o;
    o.path = QUORVEL_AGENT_BIN;
    o.argv = {"quorvel-agent"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = Env();
    o.dir = root_ + "/cwd";
    return o;
  }
  // Runs the agent to its end (bounded).
  RunResult Run(const std::vector<std::string>& args, std::chrono::seconds bound = 10s) {
    RunResult r;
    auto sp = os::Spawn(Opts(args));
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
  // Starts an agent that keeps running; returns once it waits for signals.
  // With `sigint_ignored` it inherits SIGINT ignored, as a shell's background job does.
  os::SpawnedProcess* StartAgent(bool sigint_ignored = false) {
    os::SpawnOptions o = Opts({"-config", ConfigPath()});
    if (sigint_ignored) {
      o.path = "/bin/sh";
      o.argv = {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", QUORVEL_AGENT_BIN, "-config", ConfigPath()};
    }
    auto sp = os::Spawn(o);
    EXPECT_TRUE(sp);
    if (!sp) return nullptr;
    running_.push_back(std::make_unique<os::SpawnedProcess>(std::move(*sp)));
    auto* p = running_.back().get();
    const std::string pid = std::to_string(p->process->Pid()) + "\n";
    for (int i = 0; i < 500; ++i) {
      if (LogText().find("waiting for signals") != std::string::npos && Read(LockPath()) == pid) return p;
      if (p->process->HasExited()) break;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "agent did not come up; log:\n" << LogText();
    return nullptr;
  }
  // Sends SIGTERM and returns the exit code (bounded).
  int Stop(os::SpawnedProcess* p) {
    EXPECT_TRUE(p->process->Terminate());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto st = p->process->Wait(ctx);
    cancel();
    if (!st || !st->exited) return -1;
    return st->code;
  }

  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(root_ + "/data/quorvel/etc"));
    ASSERT_TRUE(base::WriteFileAtomic(ConfigPath(), text));
  }
  std::string ConfigPath() const { return root_ + "/data/quorvel/etc/config.json"; }
  std::string LockPath() const { return root_ + "/install/quorvel/lock/agent.lock"; }
  std::string LogDir() const { return root_ + "/data/quorvel/log"; }
  std::string LogText() const {
    std::string all;
    if (!fs::exists(LogDir())) return all;
    for (const auto& e : fs::directory_iterator(LogDir())) all += Read(e.path());
    return all;
  }
  static std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    return r ? *r : std::string();
  }
  // Every path below the temporary root.
  std::set<std::string> Tree() const {
    std::set<std::string> s;
    for (const auto& e : fs::recursive_directory_iterator(root_)) s.insert(e.path().string());
    return s;
  }

  std::string root_;
  std::vector<std::unique_ptr<os::SpawnedProcess>> running_;
};

TEST_F(CliTest, PrintAndExitOptionsTouchNoFile) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out_has;  // null: stdout must be exactly the version line
    const char* err_has;  // null: stderr must be empty
  } cases[] = {
      {{"-version"}, 0, nullptr, nullptr},
      {{"--version"}, 0, nullptr, nullptr},
      {{"-version=true"}, 0, nullptr, nullptr},
      {{"-version", "-help"}, 0, nullptr, nullptr},
      {{"-help", "-version"}, 0, nullptr, nullptr},
      {{"-version", "-uuid", "-debug"}, 0, nullptr, nullptr},
      {{"-help"}, 0, "-generate-config", nullptr},
      {{"-h"}, 0, "", "Usage of quorvel-agent:"},
      {{"-nosuch"}, 2, "", "flag provided but not defined: -nosuch\nUsage of quorvel-agent:"},
      {{"-config"}, 2, "", "flag needs an argument: -config"},
      {{"-debug=maybe"}, 2, "", "invalid boolean value \"maybe\" for -debug"},
      {{"-version=nope"}, 2, "", "invalid boolean value"},
  };
  const auto before = Tree();
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.out_has == nullptr) {
      EXPECT_EQ(r.out, kVersionLine);
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.err_has == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    if (c.code == 2 || c.args[0] == "-h") {
      // The parser's list names every option.
      for (const char* opt : {"-config string", "-debug", "-generate-config", "-help", "-inventory", "-once",
                              "-oneshot", "-skip-health-task", "-test-connection", "-uuid", "-version"}) {
        EXPECT_NE(r.err.find(opt), std::string::npos) << opt;
      }
    }
    EXPECT_EQ(Tree(), before);
  }
}

TEST_F(CliTest, HelpTextStartsWithTheVersionAndEndsWithAnEmptyLine) {
  RunResult r = Run({"-help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with(kVersionLine)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\n")) << r.out;
  EXPECT_NE(r.out.find("\n\n", kVersionLine.size()), std::string::npos);
}

TEST_F(CliTest, UUIDOptionCreatesNoFile) {
  const auto before = Tree();
  RunResult r = Run({"-uuid"});
  EXPECT_TRUE(r.code == 0 || r.code == 1) << r.code;
  if (r.code == 1) {
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(Tree(), before);
}

TEST_F(CliTest, SecondAgentExitsWhileFirstRuns) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  auto* first = StartAgent();
  ASSERT_NE(first, nullptr);
  const std::string first_pid = std::to_string(first->process->Pid()) + "\n";

  RunResult second = Run({"-config", ConfigPath()});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.out.find("quorvel-agent is already running"), std::string::npos) << second.out;
  EXPECT_EQ(Read(LockPath()), first_pid);

  // Print-and-exit options still work and leave the lock file alone.
  const std::string log_before = LogText();
  EXPECT_EQ(Run({"-version"}).out, kVersionLine);
  EXPECT_EQ(Run({"-help"}).code, 0);
  EXPECT_EQ(Read(LockPath()), first_pid);

  EXPECT_EQ(Stop(first), 0);
  EXPECT_NE(LogText().find("received signal: terminated"), std::string::npos);
  // The file stays, with the PID of its last holder.
  EXPECT_EQ(Read(LockPath()), first_pid);

  // Once the first is gone a new agent starts and takes the lock over.
  auto* third = StartAgent();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(Read(LockPath()), std::to_string(third->process->Pid()) + "\n");
  EXPECT_EQ(Stop(third), 0);
}

TEST_F(CliTest, AgentKilledLeavesNoLockBehind) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  auto* first = StartAgent();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->process->Kill());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  ASSERT_TRUE(first->process->Wait(ctx));
  cancel();
  auto* next = StartAgent();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Stop(next), 0);
}

TEST_F(CliTest, InterruptEndsAnAgentStartedWithInterruptIgnored) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  auto* agent = StartAgent(/*sigint_ignored=*/true);
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(::kill(agent->process->Pid(), SIGINT), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto st = agent->process->Wait(ctx);
  cancel();
  ASSERT_TRUE(st) << "the interrupt was swallowed";
  EXPECT_TRUE(st->exited && st->code == 0) << st->Describe();
}

TEST_F(CliTest, StartWritesTodaysLogAndStopsOnInterrupt) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(::kill(agent->process->Pid(), SIGINT), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto st = agent->process->Wait(ctx);
  cancel();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited && st->code == 0) << st->Describe();
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(LogDir())) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].filename().string().starts_with("quorvel-agent-"));
  EXPECT_EQ(logs[0].extension(), ".log");
  struct stat sb {};
  ASSERT_EQ(::stat(logs[0].c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  const std::string log = Read(logs[0]);
  EXPECT_NE(log.find("starting"), std::string::npos);
  EXPECT_NE(log.find("received signal: interrupt"), std::string::npos);
  EXPECT_EQ(log.find("test-key"), std::string::npos);
}

TEST_F(CliTest, StartUpFailures) {
  struct Case {
    const char* name;
    const char* config;  // null: no configuration file
    const char* out_has;
  } cases[] = {
      {"missing configuration", nullptr, "configuration file not found"},
      {"placeholder key", R"({"api": "https://a", "interval": 300, "key": "REPLACE-WITH-YOUR-AGENT-KEY"})",
       "sample agent key"},
      {"broken JSON", "{", "decode configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ConfigPath());
    if (c.config) WriteConfig(c.config);
    RunResult r = Run({"-config", ConfigPath()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    if (c.config) {
      EXPECT_EQ(Read(ConfigPath()), c.config);
    }
  }
}

TEST_F(CliTest, GenerateConfigWritesTheSample) {
  const std::string path = root_ + "/cwd/sample.json";
  RunResult r = Run({"-generate-config", "-config=" + path});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Read(path),
            "{\n  \"api\": \"https://appliance.quorvel.io\",\n  \"interval\": 300,\n"
            "  \"key\": \"REPLACE-WITH-YOUR-AGENT-KEY\"\n}\n");
  // The sample never starts an agent.
  EXPECT_EQ(Run({"-config", path}).code, 1);
}

}  // namespace
