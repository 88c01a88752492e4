// Starting, stopping and adopting processes.

#include <fstream>
#include <thread>

#include "base/file.h"
#include "os/env_rules.h"
#include "os/spawn.h"
#include "procrun/runner_internal.h"
#include "support/procrun_runner.h"

namespace procrun {
namespace {

using namespace std::chrono_literals;
using testing::Alive;
using testing::Eventually;
using testing::RunnerFixture;
namespace fs = std::filesystem;

// Drives real runners against a fake component process and checks what can be seen from outside:
// the runner's status, the published events, the PID file, the error reports and whether a PID is
// still alive. Tests of a plain runner spawn a child, while those on AdoptTest first start a stray
// process for the runner to find. Signals, events and exits arrive asynchronously, so positive
// checks poll or wait with a limit, and checks that nothing happens sleep briefly or close the bus
// before counting. This test and the environment tests need no process at all.
TEST(RunnerDefaults, ZeroDurationsAndAnEmptyPolicyTakeTheDefaults) {
  struct Case {
    const char* name;
    RestartPolicy given;
    RestartPolicy want;
  };
  RestartPolicy defaults;
  // The restart delay decides for the whole policy. With -1s the given 3 restarts and 10s limits
  // are discarded along with the delay, whereas with 1s even the zeros beside it are kept as
  // given.
  const Case cases[] = {
      {"all zero", {0, 0s, 0s, 0s, 30s}, defaults},
      {"negative delay", {3, -1s, 10s, 10s, 30s}, defaults},
      {"positive delay kept unchanged", {0, 1s, 0s, 0s, 30s}, {0, 1s, 0s, 0s, 30s}},
  };
  for (const auto& c : cases) {
    RunnerConfig cfg;
    cfg.name = "defaults";
    // Zero and negative both count as not set: 0s becomes 15s here, and the -1s of the grace below
    // becomes 2s.
    cfg.stop_timeout = 0s;
    cfg.startup_grace = -1s;
    cfg.restart_policy = c.given;
    auto r = NewRunner(cfg);
    const auto& eff = r->EffectiveConfig();
    EXPECT_EQ(eff.stop_timeout, 15s) << c.name;
    EXPECT_EQ(eff.startup_grace, 2s) << c.name;
    EXPECT_EQ(eff.restart_policy.max_restarts, c.want.max_restarts) << c.name;
    EXPECT_EQ(eff.restart_policy.restart_delay, c.want.restart_delay) << c.name;
    EXPECT_EQ(eff.restart_policy.max_restart_delay, c.want.max_restart_delay) << c.name;
    EXPECT_EQ(eff.restart_policy.reset_after, c.want.reset_after) << c.name;
  }
  EXPECT_EQ(defaults.restart_delay, 2s);
  EXPECT_EQ(defaults.max_restart_delay, 300s);
  EXPECT_EQ(defaults.reset_after, 600s);

  // The breaker's success threshold is fixed in the shared record itself.
  RunnerConfig cfg;
  cfg.name = "breaker";
  cfg.circuit_breaker = std::make_shared<CircuitBreakerConfig>(CircuitBreakerConfig{5, 120s, 300s, 0});
  auto r = NewRunner(cfg);
  // Read through the caller's own pointer: NewRunner changes the record that cfg shares with it,
  // so the 0 given above has become 2 for every holder of that record.
  EXPECT_EQ(cfg.circuit_breaker->success_threshold, 2);
}

TEST(RunnerEnvironment, LaterEntriesWinAndTheMarkerComesOnce) {
  // HOME keeps the second place but takes /data, the marker keeps the third place and changes from
  // 0 to 1, and EXTRA, first seen in the second list, comes last with its later value 2.
  auto env = MergeEnvironment({"PATH=/bin", "HOME=/root", "QUORVEL_MANAGED=0"},
                              {"HOME=/data", "EXTRA=1", "QUORVEL_MANAGED=1", "EXTRA=2"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/data", "QUORVEL_MANAGED=1", "EXTRA=2"}));
  EXPECT_EQ(ManagedMarkerEntry(), "QUORVEL_MANAGED=1");
}

// Names that differ in letter case are different variables here: a proxy
// given under both spellings reaches the process under both.
TEST(RunnerEnvironment, NamesDifferingInCaseAreKeptApart) {
  // The expected list below holds only where the platform tells names apart by case, so the test
  // ends here on one that does not.
  ASSERT_FALSE(os::EnvironmentNamesIgnoreCase());
  auto env = MergeEnvironment({"Home=/root", "https_proxy=http://old:1"},
                              {"HOME=/data", "HTTPS_PROXY=http://proxy:3128", "https_proxy=http://proxy:3128"});
  // Only https_proxy has an exact match in the first list and is replaced in place; HOME and
  // HTTPS_PROXY are appended as new names. Neither input has the marker, so it is added at the
  // end.
  EXPECT_EQ(env, (std::vector<std::string>{"Home=/root", "https_proxy=http://proxy:3128", "HOME=/data",
                                           "HTTPS_PROXY=http://proxy:3128", "QUORVEL_MANAGED=1"}));
}

class RunnerTest : public RunnerFixture {};

TEST_F(RunnerTest, StartGivesTheConfiguredProcessInItsOwnGroup) {
  ::setenv("QUORVEL_RUNNER_TEST_OWN", "agent", 1);
  ::setenv("QUORVEL_RUNNER_TEST_OVERRIDE", "agent", 1);
  // The first entry names the variables whose values the fake component is to record; they are
  // read back from s.env below. Each is recorded as a list of values, so a name passed twice would
  // show up as two elements.
  auto cfg = Config({"QUORVEL_FAKE_RECORD_ENV=QUORVEL_RUNNER_TEST_OWN,QUORVEL_RUNNER_TEST_OVERRIDE,"
                     "quorvel_runner_test_override,QUORVEL_MANAGED",
                     "QUORVEL_RUNNER_TEST_OVERRIDE=configured", "quorvel_runner_test_override=lower",
                     "QUORVEL_MANAGED=1"});
  cfg.args = {"--one", "two"};
  cfg.dir = dir_;
  cfg.pid_guard = testing::GuardIn(dir_ + "/run");
  auto& r = Make(cfg);
  auto started = r.Start();
  ::unsetenv("QUORVEL_RUNNER_TEST_OWN");
  ::unsetenv("QUORVEL_RUNNER_TEST_OVERRIDE");
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(r.IsRunning());
  auto starts = Starts(1);
  ASSERT_EQ(starts.size(), 1u);
  const auto& s = starts[0];
  EXPECT_EQ(s.argv0, "quorvel-fake-component");
  EXPECT_EQ(s.cwd, fs::canonical(dir_).string());
  // A process whose group ID equals its PID leads its own group. That lets a stop signal the child
  // and its descendants together without touching the agent's group.
  EXPECT_EQ(s.pgid, s.pid);
  EXPECT_EQ(s.env.at("QUORVEL_RUNNER_TEST_OWN"), std::vector<std::string>{"agent"});
  // Replaced by the configured entry of the same name; the lower-case name is another variable.
  EXPECT_EQ(s.env.at("QUORVEL_RUNNER_TEST_OVERRIDE"), std::vector<std::string>{"configured"});
  EXPECT_EQ(s.env.at("quorvel_runner_test_override"), std::vector<std::string>{"lower"});
  EXPECT_EQ(s.env.at("QUORVEL_MANAGED"), std::vector<std::string>{"1"});

  auto st = r.Status();
  EXPECT_EQ(st.state, State::kRunning);
  EXPECT_EQ(st.pid, s.pid);
  EXPECT_EQ(st.circuit_state, "closed");
  EXPECT_FALSE(st.started_at.IsZero());
  EXPECT_EQ(base::ReadFile(dir_ + "/run/quorvel-fake.pid").value_or(""), std::to_string(s.pid));
  EXPECT_FALSE(r.CgroupStats().has_value());

  // A second start while running does nothing.
  ASSERT_TRUE(r.Start().has_value());
  EXPECT_EQ(r.Status().pid, s.pid);

  ASSERT_TRUE(r.Stop("test").has_value());
  EXPECT_EQ(r.Status().state, State::kStopped);
  EXPECT_EQ(r.Status().uptime, 0ns);
  EXPECT_FALSE(Alive(s.pid));
  EXPECT_FALSE(fs::exists(dir_ + "/run/quorvel-fake.pid"));
  ASSERT_TRUE(events_->WaitFor(EventType::kStopped));
  auto evs = events_->Events();
  // Exactly two events: the second Start above published nothing, and the requested end did not
  // count as a crash.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].type, EventType::kStarted);
  EXPECT_EQ(evs[0].pid, s.pid);
  EXPECT_EQ(evs[0].from_state, State::kStarting);
  EXPECT_EQ(evs[0].to_state, State::kRunning);
  EXPECT_EQ(evs[1].type, EventType::kStopped);
  // The stop event of a spawned child carries no PID, unlike that of an adopted process, which
  // still names it.
  EXPECT_EQ(evs[1].pid, 0);
  EXPECT_EQ(evs[1].to_state, State::kStopped);
}

TEST_F(RunnerTest, StartFailuresLeaveTheRunnerFailed) {
  struct Case {
    const char* name;
    std::string binary;
    std::function<base::Status()> pre_start;
    const char* error_part;
    bool reported;
  };
  // The first three cases fail while the executable is looked up, which is returned to the caller
  // but not reported. Only the last gets as far as the pre-start check, whose failure also goes to
  // the error reporter with the step as a tag.
  const Case cases[] = {
      {"not configured", "", nullptr, "executable not found: \"\"", false},
      {"missing file", dir_ + "/nothing", nullptr, "nothing", false},
      {"directory", dir_, nullptr, "executable not found", false},
      {"pre-start check", QUORVEL_FAKE_COMPONENT, [] { return base::Status(base::Fail("no licence")); },
       "no licence", true},
  };
  for (const auto& c : cases) {
    auto cfg = Config();
    cfg.pre_start = c.pre_start;
    auto& r = Make(cfg, c.binary);
    auto st = r.Start();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << c.name << ": " << st.error().message();
    EXPECT_EQ(r.Status().state, State::kFailed) << c.name;
    EXPECT_NE(r.Status().last_error.find(c.error_part), std::string::npos) << c.name;
    EXPECT_EQ(reporter_->With("step", "pre_start").size(), c.reported ? 1u : 0u) << c.name;
    // Stop of a failed runner: stopped, nothing published.
    EXPECT_TRUE(r.Stop("test").has_value());
    EXPECT_EQ(r.Status().state, State::kStopped);
  }
  // Checked once for all four runners: none of them spawned anything, and neither the failed
  // starts nor the stops after them published an event.
  EXPECT_TRUE(Starts().empty());
  EXPECT_TRUE(events_->Events().empty());
}

// The forced kill gives the child a failed exit status. Because a stop was requested, that status
// must still lead to a stop event, with no crash event and no error report.
TEST_F(RunnerTest, ChildThatIgnoresTerminationIsKilledAfterTheStopTimeout) {
  auto cfg = Config({"QUORVEL_FAKE_IGNORE_SIGTERM=1"});
  cfg.stop_timeout = 150ms;
  auto& r = Make(cfg);
  ASSERT_TRUE(r.Start().has_value());
  int pid = Starts(1).at(0).pid;
  ASSERT_TRUE(r.Stop("test").has_value());
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(r.Status().state, State::kStopped);
  EXPECT_EQ(log_->Count("W", "did not stop within"), 1);
  ASSERT_TRUE(events_->WaitFor(EventType::kStopped));
  // The bus is closed before the counting, so that the numbers below are final.
  bus_->Close();
  EXPECT_EQ(events_->Count(EventType::kCrashed), 0);
  EXPECT_EQ(events_->Count(EventType::kStopped), 1);
  EXPECT_TRUE(reporter_->Reports().empty());
}

TEST_F(RunnerTest, StopWhileStartingStopsWhatTheStartCreates) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_pre_start = false, release = false;
  auto cfg = Config();
  // Holds the start inside its pre-start check until the test releases it, which makes the overlap
  // with Stop certain instead of a matter of timing. The 10s limit keeps a failed test from
  // hanging.
  cfg.pre_start = [&]() -> base::Status {
    std::unique_lock lk(mu);
    in_pre_start = true;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return release; });
    return base::Ok();
  };
  auto& r = Make(cfg);
  std::optional<base::Status> start_result;
  std::thread starter([&] { start_result = r.Start(); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return in_pre_start; }));
  }
  EXPECT_EQ(r.Status().state, State::kStarting);
  // Returns while the start is still blocked, since release is set only afterwards. The stop
  // therefore cannot wait for a process; it leaves a request that the start has to honour once it
  // goes on.
  EXPECT_TRUE(r.Stop("during start").has_value());
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  starter.join();
  ASSERT_TRUE(start_result.has_value());
  ASSERT_FALSE(start_result->has_value());
  // The start did spawn its child and publish it, then ended it again because of the pending stop.
  // The caller gets an error although a process existed for a moment, and the events show both the
  // start and the stop.
  EXPECT_TRUE(start_result->error().Is(ErrRunnerStopping));
  EXPECT_EQ(r.Status().state, State::kStopped);
  ASSERT_TRUE(events_->WaitFor(EventType::kStopped));
  auto evs = events_->Events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].type, EventType::kStarted);
  EXPECT_FALSE(Alive(static_cast<int>(evs[0].pid)));
}

TEST_F(RunnerTest, SecondStopWaitsForTheRunningStopAndOnlyOneInstanceRuns) {
  auto cfg = Config({"QUORVEL_FAKE_IGNORE_SIGTERM=1"});
  // The child ignores the termination signal, so the first stop stays in kStopping for about
  // 300ms, long enough for the second one to meet it there.
  cfg.stop_timeout = 300ms;
  auto& r = Make(cfg);
  ASSERT_TRUE(r.Start().has_value());
  int first = Starts(1).at(0).pid;
  std::thread stopper([&] { EXPECT_TRUE(r.Stop("first").has_value()); });
  // Without this wait the second Stop could run before the first and the test would not cover the
  // overlap.
  ASSERT_TRUE(Eventually([&] { return r.Status().state == State::kStopping; }));
  // The second stop returns only once the process is really gone.
  EXPECT_TRUE(r.Stop("second").has_value());
  EXPECT_FALSE(Alive(first));
  EXPECT_NE(r.Status().state, State::kStopping);
  stopper.join();
  ASSERT_TRUE(r.Start().has_value());
  auto starts = Starts(2);
  ASSERT_EQ(starts.size(), 2u);
  // The restart is allowed only after both stops, so at no time do two instances run: the first
  // PID is gone and the second is alive.
  EXPECT_FALSE(Alive(starts[0].pid));
  EXPECT_TRUE(Alive(starts[1].pid));
}

TEST_F(RunnerTest, StartIsRefusedWhileStopping) {
  auto cfg = Config({"QUORVEL_FAKE_IGNORE_SIGTERM=1"});
  cfg.stop_timeout = 200ms;
  auto& r = Make(cfg);
  ASSERT_TRUE(r.Start().has_value());
  std::thread stopper([&] { EXPECT_TRUE(r.Stop("test").has_value()); });
  ASSERT_TRUE(Eventually([&] { return r.Status().state == State::kStopping; }));
  // A start does not queue behind a running stop; it fails at once with an error the caller can
  // recognise, and the stop goes on undisturbed.
  auto st = r.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrRunnerStopping));
  stopper.join();
}

TEST_F(RunnerTest, ChildEndingWithCodeZeroIsStoppedWithoutEventOrRestart) {
  auto& r = Make(Config({"QUORVEL_FAKE_TERM_EXIT_CODE=0"}));
  ASSERT_TRUE(r.Start().has_value());
  // Ends the child without a call of Stop, so the runner has to judge the exit by its code alone.
  // Code 0 is no failure, hence neither a crash nor a restart.
  EndOnItsOwn(Starts(1).at(0).pid);
  ASSERT_TRUE(Eventually([&] { return r.Status().state == State::kStopped; }));
  // Leaves time for an unwanted restart to show itself before the single start is confirmed.
  std::this_thread::sleep_for(100ms);
  bus_->Close();
  // Not even kStopped is published, as that event belongs to a requested stop.
  EXPECT_EQ(events_->Types(), std::vector<EventType>{EventType::kStarted});
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(r.Status().last_exit_code, 0);
}

// Fixture for processes the runner did not spawn. Its runners use an executable placed for the
// test and a PID guard tied to the test's directory, so that only strays of this test are
// candidates for adoption.
class AdoptTest : public RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    image_ = PlaceFakeImage();
  }
  RunnerConfig AdoptConfig() {
    auto cfg = Config();
    cfg.pid_guard = testing::GuardIn(dir_ + "/run", "quorvel-fake", dir_);
    return cfg;
  }
  // The temporary stream is closed at the end of the statement, so the PID is in the file before a
  // runner can read it.
  void WritePidFile(int pid) { std::ofstream(dir_ + "/run/quorvel-fake.pid") << pid; }
  std::string image_;
};

TEST_F(AdoptTest, AdoptTakesOverTheInstanceOfThePidFileAndStopEndsIt) {
  int pid = StartStray(image_);
  ASSERT_GT(pid, 0);
  Starts(1);
  WritePidFile(pid);
  auto& r = Make(AdoptConfig(), image_);
  r.Adopt();
  auto st = r.Status();
  EXPECT_EQ(st.state, State::kRunning);
  EXPECT_EQ(st.pid, pid);
  ASSERT_TRUE(events_->WaitFor(EventType::kAdopted));
  EXPECT_EQ(events_->Events()[0].pid, pid);
  r.Adopt();  // running already: nothing happens

  ASSERT_TRUE(r.Stop("test").has_value());
  // Polled, because the runner is not the parent of an adopted process and cannot collect its exit
  // the way it does for a child.
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
  ASSERT_TRUE(events_->WaitFor(EventType::kStopped));
  auto evs = events_->Events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].pid, pid);
  EXPECT_EQ(r.Status().state, State::kStopped);
  EXPECT_FALSE(fs::exists(dir_ + "/run/quorvel-fake.pid"));
  EXPECT_EQ(Starts().size(), 1u);  // nothing spawned
}

TEST_F(AdoptTest, AdoptWithoutInstanceLeavesTheStateAlone) {
  auto& r = Make(AdoptConfig(), image_);
  r.Adopt();
  // The state returns to kNotStarted, not to kStopped: a vain attempt to adopt must look as if it
  // had never been made.
  EXPECT_EQ(r.Status().state, State::kNotStarted);
  // Without a guard there is nothing to adopt either.
  auto& plain = Make(Config(), image_);
  plain.Adopt();
  EXPECT_EQ(plain.Status().state, State::kNotStarted);
}

TEST_F(AdoptTest, AdoptHoldsStartingWhileTheGuardDecides) {
  int stray = StartStray(image_);
  ASSERT_GT(stray, 0);
  Starts(1);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  int decisions = 0;
  auto cfg = AdoptConfig();
  // No PID file is written in this test, so the guard finds the stray by its image and has to ask
  // what to do with it. Blocking inside the callback keeps the adoption undecided while the test
  // looks at the runner.
  cfg.pid_guard->stray_action = [&](const std::string&, const std::vector<std::int64_t>&) {
    std::unique_lock lk(mu);
    asked = true;
    ++decisions;
    cv.notify_all();
    cv.wait_for(lk, 5s, [&] { return release; });
    return false;  // adopt the stray
  };
  auto& r = Make(cfg, image_);
  std::thread adopter([&] { r.Adopt(); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return asked; }));
  }
  // The adoption claims the state before it asks the guard, and this is what makes the Start below
  // return without doing anything.
  EXPECT_EQ(r.Status().state, State::kStarting);
  // A start meanwhile neither asks the guard again nor spawns a second instance.
  EXPECT_TRUE(r.Start().has_value());
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  adopter.join();
  // One question and, further down, one recorded start prove that the concurrent Start took no
  // path of its own.
  EXPECT_EQ(decisions, 1);
  EXPECT_EQ(r.Status().state, State::kRunning);
  EXPECT_EQ(r.Status().pid, stray);
  EXPECT_EQ(Starts().size(), 1u);
  ASSERT_TRUE(events_->WaitFor(EventType::kAdopted));
  ASSERT_TRUE(r.Stop("test").has_value());
  EXPECT_TRUE(Eventually([&] { return !Alive(stray); }));
  ASSERT_TRUE(events_->WaitFor(EventType::kStopped));
  EXPECT_EQ(events_->Types(), (std::vector<EventType>{EventType::kAdopted, EventType::kStopped}));
}

TEST_F(AdoptTest, DisappearanceOfAnAdoptedProcessIsACrash) {
  int pid = StartStray(image_);
  ASSERT_GT(pid, 0);
  Starts(1);
  WritePidFile(pid);
  auto cfg = AdoptConfig();
  // With a long delay the runner is still in kFailed when the status is read; a quick restart
  // would already have replaced it.
  cfg.restart_policy.restart_delay = 5s;  // the loop's attempt stays pending
  auto& r = Make(cfg, image_);
  ASSERT_TRUE(r.Start().has_value());  // adopts
  EXPECT_EQ(r.Status().pid, pid);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(events_->WaitFor(EventType::kRestarting));
  auto st = r.Status();
  EXPECT_EQ(st.state, State::kFailed);
  // The exit status of a process that is not a child cannot be collected, so -1 stands for
  // unknown.
  EXPECT_EQ(st.last_exit_code, -1);
  auto evs = events_->Events();
  // In order: the adoption, the crash, and the announcement of a restart.
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs[1].type, EventType::kCrashed);
  EXPECT_EQ(evs[1].pid, pid);
  EXPECT_EQ(evs[1].exit_code, -1);
  EXPECT_NE(evs[1].error.find(std::to_string(pid)), std::string::npos);
  // Not reported here (the agent core's handler reports adopted crashes).
  EXPECT_TRUE(reporter_->Reports().empty());
}

// Differs from the adoption tests in that no PID file names the stray and no stray action is set.
// The guard then has the stray ended, and the start goes on to spawn its own child.
TEST_F(AdoptTest, StrayOfTheImageIsEndedAndAChildStarted) {
  int stray = StartStray(image_);
  ASSERT_GT(stray, 0);
  Starts(1);
  auto& r = Make(AdoptConfig(), image_);
  ASSERT_TRUE(r.Start().has_value());
  EXPECT_TRUE(Eventually([&] { return !Alive(stray); }));
  auto starts = Starts(2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(r.Status().pid, starts[1].pid);
  // The file must name the new child, for a later run of the agent would look there for an
  // instance to adopt.
  EXPECT_EQ(base::ReadFile(dir_ + "/run/quorvel-fake.pid").value_or(""), std::to_string(starts[1].pid));
  ASSERT_TRUE(r.Stop("test").has_value());
}

TEST_F(RunnerTest, ShutdownEndsTheProcessAndNoCrashRestartsIt) {
  auto cfg = Config();
  auto& r = Make(cfg);
  ASSERT_TRUE(r.Start().has_value());
  int pid = Starts(1).at(0).pid;
  r.Shutdown();
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(r.IsRunning());
  // A start after shutdown runs, but its crash is not restarted.
  r.Configure(QUORVEL_FAKE_COMPONENT, {}, Config({"QUORVEL_FAKE_TERM_EXIT_CODE=2"}).env, "");
  ASSERT_TRUE(r.Start().has_value());
  // The new configuration makes the fake component exit with code 2, so this end is a real crash.
  // It is published as one, but the restarter is not called once the runner has been shut down.
  EndOnItsOwn(Starts(2).at(1).pid);
  ASSERT_TRUE(events_->WaitFor(EventType::kCrashed));
  EXPECT_EQ(events_->Events().back().exit_code, 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_->Count(EventType::kRestarting), 0);
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(RunnerTest, DestroyingARunnerLeavesNoProcess) {
  auto cfg = Config({"QUORVEL_FAKE_IGNORE_SIGTERM=1", "QUORVEL_FAKE_GRANDCHILD=1",
                     "QUORVEL_FAKE_GRANDCHILD_PIDFILE=" + dir_ + "/gc.pid"});
  cfg.stop_timeout = 100ms;
  Make(cfg);
  auto started = runners_.back()->Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  int pid = Starts(1).at(0).pid;
  // Destroys the runner while its child is still running. The child ignores the termination
  // signal, so the destructor has to go through the 100ms timeout to the kill, and the next line
  // expects it to have waited for the end.
  runners_.clear();
  EXPECT_FALSE(Alive(pid));
  int gc = 0;
  std::ifstream(dir_ + "/gc.pid") >> gc;
  extra_pids_.push_back(gc);
  // The stop killed the child's whole group, the grandchild with it.
  EXPECT_TRUE(Eventually([&] { return !Alive(gc); }, 2s));
}

}  // namespace
}  // namespace procrun
