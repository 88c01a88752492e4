// Runs the built quorvel-agent with temporary data and install roots.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "os/spawn.h"
#include "os/stop_event.h"
#include "base/file.h"
#include "support/agent_process.h"
#include "support/local_user.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the agent from the command line without an appliance: options, instance lock, signals,
// stop event, file modes and the clean-up after kills. Every test gets its own temporary tree from
// SetUp, and its agents share the lock, the log and the data in it. StartAgent returns once the
// agent is ready for signals, and Stop ends it and gives its exit code, while Run is for processes
// that end within a bound. As one log collects the lines of several agents, tests that start more
// than one remember its length first and search only what came after.
const std::string kVersionLine =
    std::string("quorvel-agent version ") + QUORVEL_EXPECTED_VERSION + " (build " + QUORVEL_EXPECTED_BUILD_ID + ")\n";

using RunResult = testsupport::AgentRunResult;

// Holds the temporary tree and the helper that starts agents in it. The configurations used here
// name a loopback address, and no test needs an answer from it.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto agents = testsupport::AgentProcess::Create(QUORVEL_AGENT_BIN, "cli_test");
    ASSERT_TRUE(agents) << agents.error().message();
    agents_ = std::move(*agents);
    root_ = agents_->Root();
    // A machine identity: start-up needs a BIOS UUID.
    fs::copy(QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/dev", root_ + "/sysfs", fs::copy_options::recursive);
    agents_->SetSysfsRoot(root_ + "/sysfs");
  }

  // Runs the agent to its end (bounded).
  RunResult Run(const std::vector<std::string>& args, std::chrono::seconds bound = 10s) {
    RunResult r = agents_->Run(args, bound);
    // -1 stands for a process that outlived the bound. Naming that here keeps it apart from an
    // ordinary wrong exit code in the test.
    if (r.code == -1) ADD_FAILURE() << "agent did not exit within the bound: " << r.err;
    return r;
  }
  // Starts an agent that keeps running; returns once it waits for signals
  // (a signal before that ends its start with exit code 1).
  // With `sigint_ignored` it inherits SIGINT ignored, as a shell's background job does.
  // `bound` covers start-ups that retry a piece first.
  os::Process* StartAgent(bool sigint_ignored = false, std::chrono::milliseconds bound = 5s) {
    // The search below starts at this offset. Otherwise the "waiting for signals" of an agent that
    // ended earlier would pass for the new one's.
    const std::size_t log_before = LogText().size();
    os::SpawnOptions o = agents_->Options({"-config", ConfigPath()}, false);
    if (sigint_ignored) {
      o.path = "/bin/sh";
      // An ignored signal stays ignored across exec, which is how the agent inherits it. The word
      // after the script becomes $0, here the agent's path, and the rest becomes $@. As exec keeps
      // the process ID, Pid() is the agent's own, which the lock file comparison below needs.
      o.argv = {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", QUORVEL_AGENT_BIN, "-config", ConfigPath()};
    }
    os::Process* p = agents_->SpawnWith(std::move(o));
    EXPECT_NE(p, nullptr);
    if (!p) return nullptr;
    const std::string pid = std::to_string(p->Pid()) + "\n";
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
      // Both signs are required: the log line shows the agent is ready, and the PID in the lock
      // file shows that this very process holds the lock.
      if (LogText().find("waiting for signals", log_before) != std::string::npos && Read(LockPath()) == pid) return p;
      // A dead agent will not come up any more, so the loop ends early and the failure shows its
      // log.
      if (p->HasExited()) break;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "agent did not come up; log:\n" << LogText();
    return nullptr;
  }
  // Sends SIGTERM and returns the exit code (bounded).
  int Stop(os::Process* p) {
    EXPECT_TRUE(p->Terminate());
    return testsupport::AgentProcess::WaitExit(p, 10s);
  }

  void WriteConfig(const std::string& text) { ASSERT_TRUE(agents_->WriteConfig(text)); }
  std::string ConfigPath() const { return agents_->ConfigPath(); }
  std::string LockPath() const { return agents_->InstallRoot() + "/quorvel/lock/agent.lock"; }
  std::string LogDir() const { return agents_->LogDir(); }
  std::string LogText() const { return agents_->LogText(); }
  static std::string Read(const std::string& p) { return testsupport::ReadOrEmpty(p); }
  // Every path below the temporary root.
  std::set<std::string> Tree() const {
    // Only paths are collected. Comparing two such sets shows files that were created or removed,
    // but not changed contents.
    std::set<std::string> s;
    for (const auto& e : fs::recursive_directory_iterator(root_)) s.insert(e.path().string());
    return s;
  }

  std::unique_ptr<testsupport::AgentProcess> agents_;
  std::string root_;
};

// Runs the options that print and end, and the parser errors, against an empty set-up. No
// configuration is written, so none of them may depend on one.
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
  // Taken once before the loop and compared after every case, so a file left behind is reported
  // under the arguments that made it.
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
      // An empty text is found at position 0 of any output, so "" means no condition here, while
      // null asks for exactly the version line.
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.err_has == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    // -h gets the parser's list on standard error with code 0, and an option error gets the same
    // list with code 2. -help is left out because its text goes to standard output.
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
  // Where the configuration is read from, the fallback included.
  EXPECT_NE(r.out.find("<data root>/quorvel/etc/config.json, or ./config.json\n"
                       "                      when that directory does not exist"),
            std::string::npos)
      << r.out;
}

TEST_F(CliTest, UUIDOptionCreatesNoFile) {
  const auto before = Tree();
  RunResult r = Run({"-uuid"});
  // Both results are valid, as the option may or may not find a UUID to print. A failure must keep
  // standard output empty, so that a caller reading it cannot take an error text for a UUID.
  EXPECT_TRUE(r.code == 0 || r.code == 1) << r.code;
  if (r.code == 1) {
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(Tree(), before);
}

// Follows the lock through three agents: held by the first, refused to the second, free again for
// the third.
TEST_F(CliTest, SecondAgentExitsWhileFirstRuns) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  auto* first = StartAgent();
  ASSERT_NE(first, nullptr);
  const std::string first_pid = std::to_string(first->Pid()) + "\n";

  RunResult second = Run({"-config", ConfigPath()});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.out.find("quorvel-agent is already running"), std::string::npos) << second.out;
  // The refused agent must not have written its own PID into the file on its way out.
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
  EXPECT_EQ(Read(LockPath()), std::to_string(third->Pid()) + "\n");
  EXPECT_EQ(Stop(third), 0);
}

TEST_F(CliTest, AgentKilledLeavesNoLockBehind) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  auto* first = StartAgent();
  ASSERT_NE(first, nullptr);
  // A killed agent runs no clean-up code, so the lock must end with the process and not through
  // any step of its shutdown.
  ASSERT_TRUE(first->Kill());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  // The next start must wait for the real end of this process. While it still exists it may hold
  // the lock, and the new agent would be refused.
  ASSERT_TRUE(first->Wait(ctx));
  cancel();
  auto* next = StartAgent();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Stop(next), 0);
}

TEST_F(CliTest, InterruptEndsAnAgentStartedWithInterruptIgnored) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  auto* agent = StartAgent(/*sigint_ignored=*/true);
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(::kill(agent->Pid(), SIGINT), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  // If the agent left the interrupt ignored, as it inherited it, it would run on and this wait
  // would give up after 10 s.
  auto st = agent->Wait(ctx);
  cancel();
  ASSERT_TRUE(st) << "the interrupt was swallowed";
  // The exited flag matters: the agent has to handle the signal and end by itself, not be ended by
  // the signal's default action.
  EXPECT_TRUE(st->exited && st->code == 0) << st->Describe();
}

// Covers two states of the lock directory: an old, readable lock file on which another user holds
// a lock, which the agent must overcome, and a directory owned by that user, which it must refuse.
TEST_F(CliTest, ALocalUserCannotKeepTheAgentFromStarting) {
  testsupport::LocalUser attacker(QUORVEL_LOCAL_USER_BIN);
  if (auto why = attacker.Unavailable()) GTEST_SKIP() << *why;
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // reachable for everybody, as /opt is
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  // The lock file as an earlier version left it, and the user's shared lock on it.
  ASSERT_EQ(::mkdir((agents_->InstallRoot() + "/quorvel").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((agents_->InstallRoot() + "/quorvel/lock").c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(LockPath(), "1\n", 0644));
  ASSERT_EQ(attacker.Do({"hold-read-lock", LockPath(), "4096"}), "ok");

  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  // The agent gets past the foreign lock by putting a new file in place of the old one. The user's
  // lock stays on the old file and no longer counts.
  EXPECT_NE(LogText().find("replaced it with a private one"), std::string::npos) << LogText();
  // The replacement must not be readable for others, or the same lock could be taken on it again.
  EXPECT_TRUE(attacker.Do({"open-read", LockPath()}).starts_with("denied"));
  EXPECT_EQ(Stop(agent), 0);

  // A lock directory the agent cannot make its own stops the start, with the reason.
  ASSERT_EQ(::chown((agents_->InstallRoot() + "/quorvel/lock").c_str(), testsupport::LocalUser::kUID,
                    testsupport::LocalUser::kUID),
            0);
  RunResult r = Run({"-config", ConfigPath()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("cannot take the instance lock: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("belongs to another user"), std::string::npos) << r.out;
}

TEST_F(CliTest, ALocalUserCannotTakeOverTheStopEvent) {
  testsupport::LocalUser attacker(QUORVEL_LOCAL_USER_BIN);
  if (auto why = attacker.Unavailable()) GTEST_SKIP() << *why;
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  // This agent exists only for what it leaves: the attempt below to listen at the path needs a run
  // directory with the modes the agent gives it.
  auto* first = StartAgent();  // makes the run directory
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(Stop(first), 0);

  const std::string path = agents_->DataRoot() + "/quorvel/data/run/agent.stop";
  EXPECT_TRUE(attacker.Do({"listen", path}).starts_with("denied"));  // cannot take its place
  const std::size_t log_before = LogText().size();
  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  // StartAgent does not look at the socket. Without this wait the other user could be denied
  // because nothing is there yet.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::is_socket(path); }, 10s));
  EXPECT_TRUE(attacker.Do({"connect", path}).starts_with("denied"));  // cannot reach it
  // The test runs as the user who owns the agent, so the same path that was denied above has to
  // work from here.
  ASSERT_TRUE(os::StopEvent::Set(path)) << LogText();
  EXPECT_EQ(testsupport::AgentProcess::WaitExit(agent, 40s), 0);
  const std::string log = LogText().substr(log_before);
  EXPECT_NE(log.find("stop event received"), std::string::npos) << log;
  // The two absent messages show that the earlier attempt to listen did not disturb this agent's
  // own stop event.
  EXPECT_EQ(log.find("has no stop event"), std::string::npos) << log;
  EXPECT_EQ(log.find("is held by another process"), std::string::npos) << log;
}

// The stop event is not essential: without it the agent has to log one error, keep running and
// still obey a signal.
TEST_F(CliTest, AnAgentThatCannotOwnItsStopEventSaysSoOnceAndRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the run directory to another user";
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  const std::string run = agents_->DataRoot() + "/quorvel/data/run";
  ASSERT_TRUE(base::MakeDirs(run, 0700));
  // The directory has to belong to the other user before the agent starts, so that the agent finds
  // it and does not make its own. Changing the owner is what needs root.
  ASSERT_EQ(::chown(run.c_str(), testsupport::LocalUser::kUID, testsupport::LocalUser::kUID), 0);
  // The pipe cannot be made there either: its three start attempts take 7 s.
  auto* agent = StartAgent(false, 30s);
  ASSERT_NE(agent, nullptr);
  const std::string line = "this agent has no stop event: ";
  ASSERT_TRUE(testsupport::WaitFor([&] { return LogText().find(line) != std::string::npos; }, 10s)) << LogText();
  const std::string log = LogText();
  const auto at = log.find(line);
  // The search goes on one character after the first match, so a repeated message would be found.
  EXPECT_EQ(log.find(line, at + 1), std::string::npos);
  // Cuts the text from the message to the end of its line. If the newline is not written yet,
  // substr stops at the end of the log.
  const std::string shown = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(shown.find("belongs to another user"), std::string::npos) << shown;
  // "[ERROR] " has 8 characters and must stand directly before the message. Checking at >= 8 first
  // keeps the unsigned subtraction from wrapping.
  EXPECT_TRUE(at >= 8 && log.compare(at - 8, 8, "[ERROR] ") == 0) << shown;
  EXPECT_FALSE(agent->HasExited());
  EXPECT_EQ(Stop(agent), 0);
}

// The default action of SIGHUP would end the process at once, so exit code 0 and the removed UUID
// file show that the agent handles it like the other signals.
TEST_F(CliTest, HangupStopsTheAgentCleanly) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(::kill(agent->Pid(), SIGHUP), 0);
  EXPECT_EQ(testsupport::AgentProcess::WaitExit(agent, 10s), 0);
  const std::string log = LogText();
  EXPECT_NE(log.find("received signal: hangup"), std::string::npos) << log;
  EXPECT_NE(log.find("shutting down"), std::string::npos) << log;
  // The full stop ran: the agent-UUID file is gone.
  EXPECT_FALSE(fs::exists(agents_->UUIDPath()));
}

TEST_F(CliTest, ASignalEndsAHangingStartPromptly) {
  // A configuration "file" that is a FIFO nobody writes: loading it never ends.
  const std::string fifo = root_ + "/cwd/config.fifo";
  // Opening a FIFO for reading blocks until somebody opens it for writing. That holds the start at
  // a known point for as long as the test needs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "hangup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log_before = LogText();
    // The function passed here runs while the process is alive, and Run then collects its exit
    // code and output. This lets the signal go out in the middle of the start.
    RunResult r = agents_->Run({"-config", fifo}, 30s, [&](os::Process& p) {
      // The signal is sent only after this agent has logged that it loads the configuration. The
      // search starts at the old length, since the previous rounds wrote the same line.
      EXPECT_TRUE(testsupport::WaitFor(
          [&] { return LogText().size() > log_before.size() && LogText().find("loading configuration from " + fifo,
                                                                               log_before.size()) != std::string::npos; },
          10s));
      EXPECT_EQ(::kill(p.Pid(), c.sig), 0);
    });
    // A start cut short counts as a failure and gives 1, whereas a signal to a running agent gives
    // 0.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string line = std::string("start-up interrupted by signal: ") + c.name;
    const auto first = r.out.find(line);
    EXPECT_NE(first, std::string::npos) << r.out;
    // The shorter text is searched for from the end of the first match, so a second notice is
    // caught even if it names another signal.
    EXPECT_EQ(r.out.find("interrupted by signal", first + line.size()), std::string::npos) << r.out;
  }
  // The instance lock ended with each of them.
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  // Three agents were stopped before they were ready. If one of them had left the lock taken, this
  // start would fail.
  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(Stop(agent), 0);
}

TEST_F(CliTest, TheNoSystemLogNoticeIsShownOncePerStart) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  RunResult r = agents_->Run({"-config", ConfigPath()}, 20s, [&](os::Process& p) {
    // The whole log can be searched here, as this is the first agent in a fresh tree.
    EXPECT_TRUE(testsupport::WaitFor([&] { return LogText().find("waiting for signals") != std::string::npos; }, 10s));
    EXPECT_TRUE(p.Terminate());
  });
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string notice = "no system log on this platform";
  const auto first = r.out.find(notice);
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(notice, first + 1), std::string::npos) << r.out;
}

TEST_F(CliTest, DirectoriesGetTheirDocumentedModesWhateverTheUmask) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  // A fresh computer: only the configuration exists, and the umask is tight.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(agents_->DataRoot().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(agents_->InstallRoot().c_str(), 0755), 0);
  os::SpawnOptions o = agents_->Options({"-config", ConfigPath()}, false);
  o.path = "/bin/sh";
  // umask 077 takes every right from group and others on creation. A directory asked for with 0755
  // would come out as 0700, so the agent can reach the modes below only by setting them itself.
  // The exec passes the umask on.
  o.argv = {"sh", "-c", "umask 077; exec \"$0\" \"$@\"", QUORVEL_AGENT_BIN, "-config", ConfigPath()};
  os::Process* agent = agents_->SpawnWith(std::move(o));
  ASSERT_NE(agent, nullptr);
  const std::string data = agents_->DataRoot() + "/quorvel";
  const std::string version = data + "/data/version";
  // The version file serves as the sign that the start has got far enough. The mode checks below
  // do not wait, so the other entries of the table must exist by then.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(version) || agent->HasExited(); }, 20s)) << LogText();
  ASSERT_FALSE(agent->HasExited()) << LogText();
  // Masking with 07777 includes the set-ID and sticky bits, so a stray one is a mismatch. A
  // missing path gives 0, which no entry of the table expects.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const struct {
    std::string path;
    unsigned mode;
  } want[] = {
      {data, 0755},
      {data + "/data", 0755},  // not the run directory's 0700: others read agent.uuid and version
      {data + "/data/run", 0700},
      {data + "/etc", 0755},
      {data + "/log", 0755},
      {agents_->InstallRoot() + "/quorvel", 0755},
      {agents_->InstallRoot() + "/quorvel/lock", 0700},
      {data + "/data/agent.uuid", 0644},
      {version, 0644},
      {data + "/etc/ca-bundle.pem", 0644},
  };
  for (const auto& w : want) EXPECT_EQ(mode(w.path), w.mode) << w.path;

  // The files written for other programs are readable for them; the private ones are not.
  testsupport::LocalUser other(QUORVEL_LOCAL_USER_BIN);
  // When the other user is unavailable only this part is left out. Skipping the whole test would
  // lose the stop below.
  if (auto why = other.Unavailable(); !why) {
    for (const std::string& f : {data + "/data/agent.uuid", version, data + "/etc/ca-bundle.pem"}) {
      EXPECT_EQ(other.Do({"open-read", f}), "ok") << f;
    }
    for (const std::string& f : {ConfigPath(), agents_->StatePath(), LockPath()}) {
      EXPECT_TRUE(other.Do({"open-read", f}).starts_with("denied")) << f;
    }
  }
  EXPECT_EQ(Stop(agent), 0);
}

// Has two halves: thirty kills at random moments, which may or may not hit a write, and a set of
// planted leftovers, which makes sure that the clean-up has something to do.
TEST_F(CliTest, KilledStartsLeaveNoTemporaryFilesAfterTheNextStart) {
  // Every start repairs the configuration (a write), and writes the CA
  // bundle, the agent-UUID, version and state files.
  const std::string needs_repair = R"({"api": "https://127.0.0.1:9", "interval": 60, "key": "test-key"})";
  WriteConfig(needs_repair);
  const auto t0 = std::chrono::steady_clock::now();
  auto* probe = StartAgent();
  ASSERT_NE(probe, nullptr);
  // The kills are spread according to how long a start takes on this computer, so this agent is
  // started only to measure it.
  const auto start_time = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(Stop(probe), 0);

  const unsigned seed = std::random_device{}();
  // Shows the seed with any failure, so that the same series of delays can be produced again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // One and a half times the measured start: if that took 200 ms, the kills fall between 0 and 300
  // ms, so some also hit an agent that has just come up.
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(start_time * 3 / 2);
  std::uniform_int_distribution<long> at(0, window.count());
  for (int i = 0; i < 30; ++i) {
    // An earlier round may have finished the repair. Writing the old text again gives this start
    // the same write to do, and removing the UUID file does so for that one.
    WriteConfig(needs_repair);
    fs::remove(agents_->UUIDPath());
    os::Process* p = agents_->Spawn({"-config", ConfigPath()});
    ASSERT_NE(p, nullptr);
    std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
    ASSERT_TRUE(p->Kill());
    // A code of 0 would mean that the agent ended normally before the kill reached it. Waiting
    // also makes sure it is gone before the next one starts.
    ASSERT_NE(testsupport::AgentProcess::WaitExit(p, 10s), 0);
  }

  // What such kills leave, for certain: one temporary file of each kind the
  // agent writes, next to files that only look alike.
  const std::string data = agents_->DataRoot() + "/quorvel";
  const std::string digits = "0123456789abcdef";
  const std::vector<std::string> planted = {
      data + "/etc/.config.json.tmp" + digits,  data + "/etc/.ca-bundle.pem.tmp" + digits,
      data + "/data/.agent.uuid.tmp" + digits, data + "/data/.version.tmp" + digits,
      data + "/data/run/.agent-state.json.tmp" + digits, data + "/data/run/.reporter.pid.tmp" + digits,
      data + "/log/.quorvel-agent-2026-01-01.log.tmp" + digits,
  };
  // The first has the exact form of a temporary name, but for a file that is not the agent's. The
  // second is in the right place but lacks the leading dot and the digits. A clean-up that matches
  // too loosely would remove one of them.
  const std::vector<std::string> lookalikes = {
      data + "/etc/.notes.txt.tmp" + digits,  // another program's
      data + "/data/version.tmp",
  };
  for (const auto& f : planted) ASSERT_TRUE(base::WriteFileAtomic(f, "left by a kill", 0600)) << f;
  for (const auto& f : lookalikes) ASSERT_TRUE(base::WriteFileAtomic(f, "not the agent's", 0600)) << f;

  auto* next = StartAgent();
  ASSERT_NE(next, nullptr);
  // Stopping the agent before it has written the version file could cut short the start whose
  // clean-up is being tested.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(data + "/data/version"); }, 10s));
  ASSERT_EQ(Stop(next), 0);
  // ".<name>.tmp" and 16 hex digits: the temporary name of an atomic write.
  auto temporary = [](const std::string& name) {
    // The shortest name is a dot, one character, ".tmp" and 16 digits, 22 in all.
    // ".version.tmp0123456789abcdef" has 28, so ".tmp" is looked for at 8 and the digits from 12.
    // Checking the length first keeps the subtractions from wrapping.
    if (name.size() < 22 || name[0] != '.' || name.compare(name.size() - 20, 4, ".tmp") != 0) return false;
    return name.find_first_not_of("0123456789abcdef", name.size() - 16) == std::string::npos;
  };
  std::vector<std::string> left;
  // Searches the whole tree and not just the planted paths, so temporary files from the random
  // kills are found as well.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    if (temporary(name) && name != ".notes.txt.tmp" + digits) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  for (const auto& f : lookalikes) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_NE(LogText().find("left by interrupted writes"), std::string::npos);
  // The configuration survived every kill whole.
  EXPECT_NE(Read(ConfigPath()).find("\"key\": \"test-key\""), std::string::npos) << Read(ConfigPath());
}

TEST_F(CliTest, StartWritesTodaysLogAndStopsOnInterrupt) {
  WriteConfig(R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "test-key"})");
  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(::kill(agent->Pid(), SIGINT), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto st = agent->Wait(ctx);
  cancel();
  ASSERT_TRUE(st);
  // Unlike the test with the interrupt ignored, this agent starts with the usual signal setting.
  // Both must end with code 0.
  EXPECT_TRUE(st->exited && st->code == 0) << st->Describe();
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(LogDir())) logs.push_back(e.path());
  // Exactly one entry is allowed, so a temporary file or a second log in this directory fails the
  // test too.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].filename().string().starts_with("quorvel-agent-"));
  EXPECT_EQ(logs[0].extension(), ".log");
  struct stat sb {};
  ASSERT_EQ(::stat(logs[0].c_str(), &sb), 0);
  // The log is private to the owner, and yet the key must not appear in it, as the last check
  // shows.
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
    // The cases share one path, so the file of the previous case has to go before the one that
    // needs it missing or different.
    fs::remove(ConfigPath());
    if (c.config) WriteConfig(c.config);
    RunResult r = Run({"-config", ConfigPath()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    // A configuration that cannot be used must be left exactly as it was. The agent repairs some
    // values, but here it may not touch the user's text.
    if (c.config) {
      EXPECT_EQ(Read(ConfigPath()), c.config);
    }
  }
}

TEST_F(CliTest, GenerateConfigWritesTheSample) {
  const std::string path = root_ + "/cwd/sample.json";
  // The path is given in the -config=path form, where the other tests pass it as a separate
  // argument.
  RunResult r = Run({"-generate-config", "-config=" + path});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Read(path),
            "{\n  \"api\": \"https://appliance.quorvel.io\",\n  \"interval\": 300,\n"
            "  \"key\": \"REPLACE-WITH-YOUR-AGENT-KEY\"\n}\n");
  // The sample never starts an agent.
  EXPECT_EQ(Run({"-config", path}).code, 1);
}

}  // namespace
