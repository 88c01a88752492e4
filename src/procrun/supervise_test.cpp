// Exit watcher, output pumps, ensure-current and crash rollback.

#include <atomic>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "os/spawn.h"
#include "support/procrun_runner.h"

namespace procrun {
namespace {

using namespace std::chrono_literals;
using testing::Alive;
using testing::Eventually;
using testing::RunnerFixture;
namespace fs = std::filesystem;

// Adds a reader for the pid files of processes that the runner does not know. Each pid it finds
// goes into extra_pids_, so the fixture can end that process after the test.
class SuperviseTest : public RunnerFixture {
 protected:
  // Opens the file afresh at each try, because the child writes it some time after its start; a
  // missing or empty file leaves pid at 0 and the wait goes on. The result is 0 when the wait runs
  // out, and then nothing is recorded.
  int ReadPid(const std::string& file) {
    int pid = 0;
    Eventually([&] {
      std::ifstream(file) >> pid;
      return pid > 0;
    });
    if (pid > 0) extra_pids_.push_back(pid);
    return pid;
  }
};

// The child ends without a call of Stop(), which makes its exit code 9 a crash. The report, the
// event and RecentStderr() must then agree on the same tail, and the runner must start a second
// child by itself.
TEST_F(SuperviseTest, CrashReportCarriesTheLatestHundredStderrLinesOnce) {
  // The child prints its lines before it takes the termination signal.
  auto& r = Make(Config({"QUORVEL_FAKE_STDERR_LINES=150", "QUORVEL_FAKE_TERM_EXIT_CODE=9"}));
  ASSERT_TRUE(r.Start().has_value());
  EndOnItsOwn(Starts(1).at(0).pid);
  ASSERT_TRUE(events_->WaitFor(EventType::kCrashed));
  auto crashes = reporter_->With("component", kComponentCrash);
  ASSERT_EQ(crashes.size(), 1u);
  const auto& rep = crashes[0];
  ASSERT_EQ(rep.breadcrumbs.size(), 100u);
  // Of 150 lines the last 100 are kept: 150 - 100 + 1 = 51 is the first.
  EXPECT_EQ(rep.breadcrumbs.front(), "stderr: err 51");
  EXPECT_EQ(rep.breadcrumbs.back(), "stderr: err 150");
  EXPECT_EQ(rep.tags.at(kTagRunner), "quorvel-fake");
  EXPECT_EQ(rep.tags.at(kTagExitCode), "9");
  EXPECT_EQ(rep.tags.at(kTagUptime), "0");
  // The count is taken before the restart that this crash causes, so the first crash carries 0.
  EXPECT_EQ(rep.tags.at(kTagRestartCount), "0");
  EXPECT_EQ(rep.tags.count("step"), 0u);
  // The tail stays available to the event's handlers until the next start.
  auto tail = r.RecentStderr();
  ASSERT_EQ(tail.size(), 100u);
  EXPECT_EQ(tail.front(), "err 51");
  auto crashed = events_->Events()[1];
  EXPECT_EQ(crashed.type, EventType::kCrashed);
  EXPECT_EQ(crashed.pid, 0);
  EXPECT_EQ(crashed.exit_code, 9);
  EXPECT_EQ(crashed.error, "exit status 9");
  ASSERT_EQ(crashed.stderr_tail.size(), 100u);
  EXPECT_EQ(crashed.stderr_tail.front(), "err 51");
  EXPECT_EQ(crashed.stderr_tail.back(), "err 150");
  // The restarted child starts a new tail.
  ASSERT_TRUE(Eventually([&] {
    // Both children print the same 150 lines, so the text alone cannot tell their tails apart; the
    // second start record is what ties this check to the restarted child.
    auto t = r.RecentStderr();
    return r.IsRunning() && Starts().size() == 2 && t.size() == 100u && t.back() == "err 150";
  }));
  EXPECT_EQ(log_->Count("W", "quorvel-fake [stderr] err 150"), 2);
  ASSERT_TRUE(r.Stop("test").has_value());
}

TEST_F(SuperviseTest, OutputLinesAreLoggedAndEmptyLinesSkipped) {
  auto& r = Make(Config({"QUORVEL_FAKE_STDOUT_LINES=3", "QUORVEL_FAKE_STDERR_LINES=2", "QUORVEL_FAKE_EMPTY_LINES=4"}));
  ASSERT_TRUE(r.Start().has_value());
  EndOnItsOwn(Starts(1).at(0).pid);
  // The log is read right after this state appears, with no further wait, so both pumps must have
  // delivered their last lines before the runner reports kStopped.
  ASSERT_TRUE(Eventually([&] { return r.Status().state == State::kStopped; }));
  auto lines = log_->Lines();
  std::vector<std::string> output;
  for (const auto& l : lines)
    if (l.find("quorvel-fake [") != std::string::npos) output.push_back(l);
  // The two streams are read by separate pumps: order only holds within one.
  std::stable_sort(output.begin(), output.end(), [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
  // The sort looks at the level letter alone: 'I' comes before 'W', which puts stdout ahead of
  // stderr, and its stability keeps each stream's own order.
  EXPECT_EQ(output, (std::vector<std::string>{"I quorvel-fake [stdout] out 1", "I quorvel-fake [stdout] out 2",
                                              "I quorvel-fake [stdout] out 3", "W quorvel-fake [stderr] err 1",
                                              "W quorvel-fake [stderr] err 2"}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(r.RecentStderr(), (std::vector<std::string>{"err 1", "err 2"}));
}

TEST_F(SuperviseTest, OverlongLineIsDroppedAndTheChildKeepsRunning) {
  for (const char* stream : {"stdout", "stderr"}) {
    // 2097152 bytes is twice the limit of 1048576 named in the warning below.
    auto& r = Make(Config({"QUORVEL_FAKE_LONG_LINE_BYTES=2097152", std::string("QUORVEL_FAKE_LONG_LINE_STREAM=") + stream}));
    ASSERT_TRUE(r.Start().has_value()) << stream;
    ASSERT_TRUE(Eventually([&] { return log_->Count("", "] after-long-line") == 1; })) << stream;
    EXPECT_TRUE(r.IsRunning()) << stream;
    EXPECT_EQ(log_->Count("W", "is longer than 1048576 bytes"), 1) << stream;
    ASSERT_TRUE(r.Stop("test").has_value());
    EXPECT_EQ(events_->Count(EventType::kCrashed), 0);
    // A new logger makes the counts start from zero for the second stream; with the old one the
    // wait for one "after-long-line" would be met by the first stream's line.
    log_ = std::make_shared<testing::RecordingLogger>();
  }
}

// A grandchild inherits the write ends of the child's pipes, so end-of-file does not come when the
// child dies. The runner must therefore notice the exit by the process itself and must not wait
// for the pumps to reach the end.
TEST_F(SuperviseTest, GrandchildHoldingTheOutputNeitherHidesACrashNorBlocksAStop) {
  // Each number has a pid file of its own, so that ReadPid() cannot return a pid left by an
  // earlier case.
  auto gc_env = [&](int n) {
    return std::vector<std::string>{"QUORVEL_FAKE_GRANDCHILD=1",
                                    "QUORVEL_FAKE_GRANDCHILD_PIDFILE=" + dir_ + "/gc" + std::to_string(n)};
  };
  {
    // A crash is seen, reported and restarted while the grandchild lives.
    auto env = gc_env(1);
    env.push_back("QUORVEL_FAKE_TERM_EXIT_CODE=5");
    auto& r = Make(Config(env));
    ASSERT_TRUE(r.Start().has_value());
    int gc = ReadPid(dir_ + "/gc1");
    EndOnItsOwn(Starts(1).at(0).pid);
    ASSERT_TRUE(events_->WaitFor(EventType::kCrashed));
    EXPECT_TRUE(Alive(gc)) << gc << " " << ::testing::PrintToString(log_->Lines());
    ASSERT_TRUE(Eventually([&] { return Starts().size() == 2 && r.IsRunning(); }));
    EXPECT_EQ(reporter_->With("component", kComponentCrash).size(), 1u);
    ASSERT_TRUE(r.Stop("test").has_value());
    ::kill(gc, SIGKILL);
    // The restarted child left a grandchild of its own (TearDown ends it).
    ASSERT_TRUE(Eventually([&] { return ReadPid(dir_ + "/gc1") != gc; }));
  }
  struct Case {
    const char* name;
    bool ignore_term;
    bool grandchild_survives;
  };
  // A child that heeds SIGTERM ends alone and its grandchild lives on. One that ignores it makes
  // Stop() run into the 100 ms time-out and kill the whole group.
  const Case cases[] = {{"polite stop", false, true}, {"forced stop kills the group", true, false}};
  int n = 2;
  for (const auto& c : cases) {
    auto env = gc_env(n);
    if (c.ignore_term) env.push_back("QUORVEL_FAKE_IGNORE_SIGTERM=1");
    auto cfg = Config(env);
    cfg.stop_timeout = 100ms;
    auto& r = Make(cfg);
    ASSERT_TRUE(r.Start().has_value()) << c.name;
    int gc = ReadPid(dir_ + "/gc" + std::to_string(n++));
    ASSERT_TRUE(r.Stop("test").has_value()) << c.name;
    EXPECT_EQ(r.Status().state, State::kStopped) << c.name;
    if (c.grandchild_survives) {
      EXPECT_TRUE(Alive(gc)) << c.name;
      ::kill(gc, SIGKILL);
    } else {
      EXPECT_TRUE(Eventually([&] { return !Alive(gc); }, 2s)) << c.name;
    }
  }
  bus_->Close();
  EXPECT_EQ(events_->Count(EventType::kCrashed), 1);
  EXPECT_EQ(events_->Count(EventType::kStopped), 3);
}

// Gives the runner a pid file in dir_/run and a pre_restart hook that counts its calls in checks_
// and answers with safe_. Both are atomic because the hook can run on the runner's watch loop
// while the test changes or reads them.
class EnsureCurrentTest : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    image_ = PlaceFakeImage();
  }
  RunnerConfig GuardedConfig() {
    auto cfg = Config();
    cfg.pid_guard = testing::GuardIn(dir_ + "/run", "quorvel-fake", dir_);
    cfg.pre_restart = [this](const base::Context&) {
      ++checks_;
      return safe_.load();
    };
    return cfg;
  }
  std::string image_;
  std::atomic<bool> safe_{true};
  std::atomic<int> checks_{0};
};

TEST_F(EnsureCurrentTest, StartsWhenNothingRunsAndLeavesTheRightProcessAlone) {
  auto& r = Make(GuardedConfig(), image_);
  ASSERT_TRUE(r.EnsureCurrent(base::Context::Background(), false).has_value());
  EXPECT_TRUE(r.IsRunning());
  int pid = static_cast<int>(r.Status().pid);
  ASSERT_TRUE(r.EnsureCurrent(base::Context::Background(), false).has_value());
  EXPECT_EQ(r.Status().pid, pid);
  EXPECT_EQ(checks_, 0);
  ASSERT_TRUE(r.Stop("test").has_value());
}

TEST_F(EnsureCurrentTest, AdoptedInstanceIsReplacedAtOnceWhenSafe) {
  int old = StartStray(image_);
  ASSERT_GT(old, 0);
  // The stray's start record must be there first, so that starts[0] is the stray and starts[1] its
  // replacement.
  Starts(1);
  // The pid file is how the runner finds a process it did not start; the temporary stream closes
  // the file before the runner reads it.
  std::ofstream(dir_ + "/run/quorvel-fake.pid") << old;
  auto& r = Make(GuardedConfig(), image_);
  ASSERT_TRUE(r.EnsureCurrent(base::Context::Background(), false).has_value());
  EXPECT_TRUE(Eventually([&] { return !Alive(old); }));
  auto starts = Starts(2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(r.Status().pid, starts[1].pid);
  ASSERT_TRUE(events_->WaitFor(EventType::kStarted));
  auto types = events_->Types();
  EXPECT_EQ(types, (std::vector<EventType>{EventType::kAdopted, EventType::kReattached, EventType::kStopped,
                                           EventType::kStarted}));
  EXPECT_EQ(events_->Events()[1].pid, old);
  EXPECT_EQ(checks_, 1);
  ASSERT_TRUE(r.Stop("test").has_value());
}

TEST_F(EnsureCurrentTest, BusyProcessIsReplacedByOneWatchLoopOutlivingThePass) {
  auto& r = Make(GuardedConfig(), image_);
  ASSERT_TRUE(r.Start().has_value());
  int first = static_cast<int>(r.Status().pid);
  safe_ = false;
  {
    auto [pass, cancel] = base::WithCancel(base::Context::Background());
    ASSERT_TRUE(r.EnsureCurrent(pass, true).has_value());
    // A second request while the first is pending must not start another loop.
    ASSERT_TRUE(r.EnsureCurrent(pass, true).has_value());
    cancel();  // the reconcile pass ends; the watch loop goes on
  }
  EXPECT_EQ(r.Status().pid, first);
  ASSERT_TRUE(Eventually([&] { return checks_ >= 6; }));
  EXPECT_EQ(log_->Count("I", "replacement is postponed"), 2);
  safe_ = true;
  ASSERT_TRUE(events_->WaitFor(EventType::kReattached));
  // kReattached comes before the new process is up, as the event order in the adoption test shows,
  // so the new pid needs a wait of its own.
  ASSERT_TRUE(Eventually([&] { return r.IsRunning() && r.Status().pid != first; }));
  EXPECT_FALSE(Alive(first));
  std::this_thread::sleep_for(100ms);
  // One loop, one replacement.
  EXPECT_EQ(events_->Count(EventType::kReattached), 1);
  EXPECT_EQ(Starts().size(), 2u);
  // Nothing is pending any more.
  int checks = checks_;
  ASSERT_TRUE(r.EnsureCurrent(base::Context::Background(), false).has_value());
  EXPECT_EQ(checks_, checks);
  ASSERT_TRUE(r.Stop("test").has_value());
}

TEST_F(EnsureCurrentTest, ReplacingAProcessAdoptedFromAnotherRunnerIsNoCrashOfThatRunner) {
  // An earlier run of the agent in this process keeps its runner (with the
  // child's handle and exit watcher) when its components outlive it; the
  // next run adopts the child and replaces it.
  struct Case {
    const char* name;
    std::function<base::Status(Runner&)> replace;
  };
  const Case cases[] = {
      {"ensure-current", [](Runner& r) { return r.EnsureCurrent(base::Context::Background(), false); }},
      {"restart",
       [](Runner& r) -> base::Status {
         // Start() adopts the old process here. If it started one, the total below would be three
         // starts and not two.
         QV_CHECK(r.Start());
         return r.Restart("test");
       }},
      {"stop, then start",
       [](Runner& r) -> base::Status {
         r.Adopt();
         QV_CHECK(r.Stop("test"));
         return r.Start();
       }},
  };
  // The earlier runner holds its own child, or a process it adopted itself.
  for (const bool earlier_adopted : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (earlier_adopted ? ", adopted by the earlier runner" : ""));
      // The start record and the events pile up over the six rounds, so each round compares with
      // its own baseline.
      const std::size_t starts_before = Starts().size();
      const int crashes_before = events_->Count(EventType::kCrashed);
      const int restarts_before = events_->Count(EventType::kRestarting);
      if (earlier_adopted) {
        const int stray = StartStray(image_);
        ASSERT_GT(stray, 0);
        Starts(starts_before + 1);
        std::ofstream(dir_ + "/run/quorvel-fake.pid") << stray;
      }
      auto& earlier = Make(GuardedConfig(), image_);
      ASSERT_TRUE(earlier.Start().has_value());
      const int old = static_cast<int>(earlier.Status().pid);
      if (earlier_adopted) {
        ASSERT_EQ(old, Starts().back().pid);
      }
      auto& next = Make(GuardedConfig(), image_);
      auto st = c.replace(next);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_TRUE(Eventually([&] { return !Alive(old); }));
      const int current = static_cast<int>(next.Status().pid);
      EXPECT_TRUE(next.IsRunning());
      EXPECT_NE(current, old);
      // The earlier runner sees its child end without having stopped it.
      ASSERT_TRUE(Eventually([&] { return earlier.Status().state != State::kRunning; }));
      std::this_thread::sleep_for(100ms);  // a restart would have come within 10 ms
      EXPECT_EQ(earlier.Status().state, State::kStopped);
      EXPECT_EQ(events_->Count(EventType::kCrashed), crashes_before);
      EXPECT_EQ(events_->Count(EventType::kRestarting), restarts_before);
      EXPECT_TRUE(reporter_->With(kTagComponent, kComponentCrash).empty());
      // The old process and its replacement, no other.
      EXPECT_EQ(Starts().size(), starts_before + 2);
      // Both runners share this file; the earlier one must not remove or overwrite it when its
      // process ends.
      EXPECT_EQ(base::ReadFile(dir_ + "/run/quorvel-fake.pid").value_or(""), std::to_string(current));
      EXPECT_EQ(next.Status().pid, current);

      next.Shutdown();
      EXPECT_FALSE(Alive(current));
      std::this_thread::sleep_for(100ms);
      for (const auto& r : Starts()) EXPECT_FALSE(Alive(r.pid)) << "left behind: " << r.pid;
      EXPECT_EQ(Starts().size(), starts_before + 2);
      runners_.clear();
    }
  }
}

// The fields due and error choose the answers and the counters record the calls. NotifyCrash()
// counts before it fails, hence one notification and no rollback in the failed case. The counters
// are atomic since the bus's task raises them while the test polls.
class FakeNotifier final : public ArtifactCrashNotifier {
 public:
  bool CrashRollbackDue() override {
    ++asked;
    return due;
  }
  base::Result<std::string> NotifyCrash() override {
    ++notified;
    if (!error.empty()) return base::Fail(error);
    return build;
  }
  std::atomic<bool> due{false};
  std::atomic<int> asked{0}, notified{0};
  std::string build = "build-1";
  std::string error;
};

TEST_F(SuperviseTest, CrashRollbackOnlyWhenTheReleaseManagerSaysItIsDue) {
  // The hook runs on the bus's dispatch task beside the restart loop. A
  // handler subscribed ahead of it holds each "crashed" event until the loop
  // has restarted the component, so the hook always meets a healthy
  // restarted process: it must stop that process only for a due rollback.
  std::atomic<Runner*> current{nullptr};
  bus_->Subscribe([&](const Event& ev) {
    if (ev.type != EventType::kCrashed) return;
    Eventually([&] {
      Runner* r = current.load();
      // Two start records are the crashed child and its replacement; a null runner, set between
      // cases, lets the handler return at once.
      return r == nullptr || (r->IsRunning() && Starts().size() == 2);
    }, 5s);
  });
  struct Case {
    const char* name;
    bool due;
    std::string error;
    int notified;
    int rollbacks;
  };
  const Case cases[] = {
      {"no rollback due", false, "", 0, 0},
      {"rollback due", true, "", 1, 1},
      {"rollback failed", true, "rename failed", 1, 0},
  };
  for (const auto& c : cases) {
    auto notifier = std::make_shared<FakeNotifier>();
    notifier->due = c.due;
    notifier->error = c.error;
    std::atomic<int> rollbacks{0};
    // The first start exits at once with code 6 and the next one stays up, which gives exactly one
    // crash.
    auto cfg = Config({"QUORVEL_FAKE_EXIT_AFTER_MS=0", "QUORVEL_FAKE_EXIT_CODE=6", "QUORVEL_FAKE_FAIL_STARTS=1"});
    auto& r = Make(cfg);
    r.SetArtifactNotifier(notifier, [&] { ++rollbacks; });
    // The count of two starts below needs an empty record, so the old one goes before Start().
    fs::remove(record_);
    // Set before Start(): with a null pointer the handler would let the crash through before the
    // restart.
    current = &r;
    (void)r.Start();
    // Reports are not reset between cases, so the one case that expects a report has to come last.
    const size_t reports = c.error.empty() ? 0u : 1u;
    ASSERT_TRUE(Eventually([&] {
      return notifier->asked == 1 && notifier->notified == c.notified && rollbacks == c.rollbacks &&
             reporter_->With("step", "crash_rollback").size() == reports;
    })) << c.name;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Starts().size(), 2u) << c.name;
    // A due rollback stops the restarted process (the next start runs the
    // restored build); otherwise the restarted process is left running.
    EXPECT_EQ(r.IsRunning(), !c.due) << c.name;
    EXPECT_EQ(r.Status().state, c.due ? State::kStopped : State::kRunning) << c.name;
    EXPECT_EQ(notifier->asked, 1) << c.name;
    EXPECT_EQ(notifier->notified, c.notified) << c.name;
    EXPECT_EQ(rollbacks, c.rollbacks) << c.name;
    EXPECT_EQ(reporter_->With("step", "crash_rollback").size(), reports) << c.name;
    ASSERT_TRUE(r.Stop("test").has_value());
    // The handler must not reach a runner that the next line destroys. That line also ends the
    // callback's reference to the local rollbacks before this round does.
    current = nullptr;
    runners_.clear();
    fs::remove(record_);
  }
}

TEST_F(SuperviseTest, CrashOfAnotherRunnerOnTheBusIsIgnored) {
  auto notifier = std::make_shared<FakeNotifier>();
  // With due set, only the filter on runner and event type can keep the hook from asking.
  notifier->due = true;
  auto& r = Make(Config());
  r.SetArtifactNotifier(notifier, nullptr);
  Event ev;
  ev.type = EventType::kCrashed;
  ev.runner = "quorvel-other";
  bus_->Emit(ev);
  ev.runner = "quorvel-fake";
  ev.type = EventType::kStopped;
  bus_->Emit(ev);
  bus_->Close();
  EXPECT_EQ(notifier->asked, 0);
  EXPECT_EQ(notifier->notified, 0);
}

}  // namespace
}  // namespace procrun
