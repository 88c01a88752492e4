// The shared base of the components: construction, artifact names, the
// lifecycle event handler, the process environment, and its operations
// against the stand-in update server with the fake component program as the
// released executable.
#include "agent/base_component.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_components.h"
#include "base/file.h"
#include "os/env_rules.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing::ComponentFixture;
using testing::Eventually;
using namespace std::chrono_literals;

// Only the type and runner have no default. Fields outside the parameter list, such as the error
// lines, build and version, keep the event's own defaults, and tests that need them set them on
// the returned value.
procrun::Event MakeEvent(procrun::EventType type, std::string runner, std::int64_t pid = 0, std::int64_t exit_code = 0,
                         std::string error = "") {
  procrun::Event e;
  e.type = type;
  e.runner = std::move(runner);
  e.pid = pid;
  e.exit_code = exit_code;
  e.error = std::move(error);
  return e;
}

// --- construction and names -------------------------------------------------

class BaseConstructionTest : public ComponentFixture {};

// Each case spoils exactly one setting of an otherwise valid set, so the expected message shows
// which check refused it. The message for the empty name carries no component name, since there is
// none to give.
TEST_F(BaseConstructionTest, MissingSettingsFailBeforeAnythingIsMade) {
  struct Case {
    const char* what;
    std::function<void(std::string&, ComponentConfig&)> change;
    const char* error;
  } cases[] = {
      {"name", [](std::string& n, ComponentConfig&) { n.clear(); }, "a component needs a name"},
      {"components directory", [](std::string&, ComponentConfig& c) { c.components_dir.clear(); },
       "component reporter: no components directory"},
      {"updates address", [](std::string&, ComponentConfig& c) { c.updates_base_url.clear(); },
       "component reporter: no updates address"},
      {"channel", [](std::string&, ComponentConfig& c) { c.channel.clear(); }, "component reporter: no release channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "reporter";
    // Name and settings are built anew for each case; a shared copy would carry one case's cleared
    // field into the next, and an earlier check could then answer instead.
    ComponentConfig config = Config();
    c.change(name, config);
    auto made = NewBaseComponent(name, "", config, nullptr, nullptr);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
  }
  // Nothing was created on disk.
  EXPECT_TRUE(fs::is_empty(ComponentsDir()));
  // A refused setting goes back to the caller as an error only. It is not sent to the error
  // reporter, unlike a release manager that cannot be made.
  EXPECT_TRUE(reporter_->Reports().empty());
}

// The first component leaves the executable name empty and gets the prefix plus its own name,
// "quorvel-" + "reporter"; the second gives a name, which is taken as it stands without the
// prefix.
TEST_F(BaseConstructionTest, NamesAndTheClientFollowTheSettings) {
  auto a = NewBaseComponent("reporter", "", Config(), nullptr, nullptr);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Name(), "reporter");
  EXPECT_EQ((*a)->BinaryName(), "quorvel-reporter");
  EXPECT_EQ((*a)->Runner().Name(), "quorvel-reporter");
  EXPECT_EQ((*a)->Config().http_client, *client_);  // a given client is used unchanged
  EXPECT_FALSE((*a)->HasPreRestartCheck());
  EXPECT_EQ((*a)->Artifact().ActivePath(), ComponentsDir() + "/reporter/quorvel-reporter");

  // Without a client in the settings the component makes its own and keeps it in its copy of the
  // settings, which is where the test looks for it.
  ComponentConfig without = Config();
  without.http_client = nullptr;
  auto b = NewBaseComponent("tunnels", "custom-name", without, nullptr, [](const base::Context&) { return true; });
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->BinaryName(), "custom-name");
  EXPECT_NE((*b)->Config().http_client, nullptr);
  EXPECT_TRUE((*b)->HasPreRestartCheck());
  // Nothing is started by construction.
  EXPECT_FALSE((*a)->Runner().IsRunning());
  EXPECT_TRUE(Starts().empty());
}

// Only amd64 and 386 are renamed. arm64 and riscv64 pass through unchanged, so an architecture
// unknown to the mapping still yields a name, while an unknown system is an error.
TEST(ArtifactNames, MapTheArchitecturesAndRefuseOtherSystems) {
  struct Case {
    std::string_view os, arch, name, monitoring;
  } cases[] = {
      {"linux", "amd64", "quorvel-reporter-linux-x86_64", "quorvel-monitor-linux-x86_64"},
      {"linux", "386", "quorvel-reporter-linux-i686", "quorvel-monitor-linux-i686"},
      {"linux", "arm64", "quorvel-reporter-linux-arm64", "quorvel-monitor-linux-arm64"},
      {"windows", "amd64", "quorvel-reporter-windows-x86_64.exe", "quorvel-monitor-windows-x86_64.exe"},
      {"windows", "riscv64", "quorvel-reporter-windows-riscv64.exe", "quorvel-monitor-windows-riscv64.exe"},
  };
  for (const auto& c : cases) {
    // The fallback "?" matches no expected name, so a failed call shows as an ordinary mismatch
    // and the remaining rows are still checked.
    EXPECT_EQ(DefaultArtifactName("quorvel-reporter", c.os, c.arch).value_or("?"), c.name);
    EXPECT_EQ(MonitoringArtifactName(c.os, c.arch).value_or("?"), c.monitoring);
  }
  auto bad = DefaultArtifactName("quorvel-reporter", "darwin", "arm64");
  ASSERT_FALSE(bad);
  // The error must name the refused pair of system and architecture, as that is what tells an
  // operator why no artifact could be chosen.
  EXPECT_NE(bad.error().message().find("darwin/arm64"), std::string::npos);
  auto bad_monitoring = MonitoringArtifactName("freebsd", "amd64");
  ASSERT_FALSE(bad_monitoring);
  EXPECT_NE(bad_monitoring.error().message().find("freebsd"), std::string::npos);
}

// --- the process environment -----------------------------------------------

TEST(ComponentEnvironmentTest, EntriesInOrderWithTheOptionalOnesOnlyWhenSet) {
  // Only the four basic settings are filled in here. The managed marker appears all the same, so
  // it does not depend on a setting. Comparing whole vectors checks the order and the absence of
  // further entries together.
  ComponentConfig c;
  c.agent_uuid = "uuid";
  c.appliance_url = "https://appliance";
  c.ipc_socket = "/run/sock";
  c.data_dir = "/data";
  EXPECT_EQ(ComponentEnvironment(c, ""),
            (std::vector<std::string>{"QUORVEL_AGENT_UUID=uuid", "QUORVEL_APPLIANCE_URL=https://appliance",
                                      "QUORVEL_IPC_SOCKET=/run/sock", "QUORVEL_DATA_DIR=/data", "QUORVEL_MANAGED=1"}));

  // Now the optional settings are added. The single proxy address becomes five entries: the
  // component's own variable and the four names that HTTP libraries read.
  c.agent_key = "key";
  c.etc_dir = "/etc/q";
  c.components_dir = "/components";
  c.updates_base_url = "https://updates";
  c.proxy_url = "http://user:pw@proxy:3128";
  c.debug_mode = true;
  c.channel = "beta";  // never passed
  // The feature configuration has to stay the last entry: the size test below finds it by looking
  // at the end of the list.
  EXPECT_EQ(ComponentEnvironment(c, R"({"a":1})"),
            (std::vector<std::string>{
                "QUORVEL_AGENT_UUID=uuid", "QUORVEL_APPLIANCE_URL=https://appliance", "QUORVEL_IPC_SOCKET=/run/sock",
                "QUORVEL_DATA_DIR=/data", "QUORVEL_MANAGED=1", "QUORVEL_AGENT_KEY=key", "QUORVEL_ETC_DIR=/etc/q",
                "QUORVEL_COMPONENTS_DIR=/components", "QUORVEL_UPDATES_BASE_URL=https://updates",
                "QUORVEL_PROXY_URL=http://user:pw@proxy:3128", "HTTP_PROXY=http://user:pw@proxy:3128",
                "HTTPS_PROXY=http://user:pw@proxy:3128", "http_proxy=http://user:pw@proxy:3128",
                "https_proxy=http://user:pw@proxy:3128", "QUORVEL_DEBUG=1", R"(QUORVEL_FEATURE_CONFIG={"a":1})"}));
}

TEST(ComponentEnvironmentTest, TheFeatureConfigurationFitsOneEntryOrIsLeftOut) {
  // The platform's limit of one entry, below the 1 MiB of the design.
  const std::size_t limit = FeatureConfigLimit();
  // The platform's limit covers the whole entry, so the name and its equals sign, 23 characters
  // here, are taken off to get the room left for the value.
  EXPECT_EQ(limit, os::MaxEnvironmentEntryBytes() - std::string("QUORVEL_FEATURE_CONFIG=").size());
  EXPECT_LT(limit, kMaxFeatureConfigBytes);
  // Looks at the last entry only. When the feature configuration is left out, that place is taken
  // by some other variable and the prefix does not match.
  auto has_feature = [](const std::vector<std::string>& env) {
    return !env.empty() && env.back().starts_with("QUORVEL_FEATURE_CONFIG=");
  };
  ComponentConfig c;
  EXPECT_TRUE(has_feature(ComponentEnvironment(c, std::string(limit, 'x'))));
  // The bound is inclusive: a value of exactly the limit is passed, and one byte more drops the
  // entry as a whole. It is not cut short, since a truncated configuration would be of no use to
  // the process.
  EXPECT_FALSE(has_feature(ComponentEnvironment(c, std::string(limit + 1, 'x'))));
  // At the limit, the 23 characters of name and equals sign plus the value add up to exactly the
  // longest entry the platform takes, so no byte of room is given away.
  EXPECT_EQ(ComponentEnvironment(c, std::string(limit, 'x')).back().size(), os::MaxEnvironmentEntryBytes());
  // Where the platform has no such limit, 1 MiB is the bound.
  EXPECT_TRUE(has_feature(ComponentEnvironment(c, std::string(kMaxFeatureConfigBytes, 'x'), kMaxFeatureConfigBytes)));
  // The limit is passed in explicitly here, so the 1 MiB bound can be exercised on a platform
  // whose own limit is lower.
  EXPECT_FALSE(
      has_feature(ComponentEnvironment(c, std::string(kMaxFeatureConfigBytes + 1, 'x'), kMaxFeatureConfigBytes)));
}

// --- the lifecycle event handler -------------------------------------------

class EventHandlerTest : public ComponentFixture {
 protected:
  // The component is built but never started, so the lifecycle events come from the test itself. A
  // failed assertion in the set-up keeps the test body from running, so the tests may use the
  // pointer unchecked.
  void SetUp() override {
    ComponentFixture::SetUp();
    auto c = NewBaseComponent("reporter", "", Config(), nullptr, nullptr);
    ASSERT_TRUE(c) << c.error().message();
    c_ = std::move(*c);
  }
  // Dropping the pointer runs the component's destructor, which closes the event bus and waits for
  // the watcher.
  void DestroyComponents() override { c_.reset(); }
  // Publishes the events and waits until the handler has seen them.
  void Deliver(std::vector<procrun::Event> events) {
    for (auto& e : events) c_->EventBus()->Emit(std::move(e));
    // The marker goes in last, so its log line means the events before it were handled; this rests
    // on the bus delivering in order. The line stays in the log, so a second call within one test
    // would find it at once and not wait. Use it once per test, and never to deliver a closed
    // circuit as a tested event.
    c_->EventBus()->Emit(MakeEvent(procrun::EventType::kCircuitClosed, "marker"));
    ASSERT_TRUE(Eventually([&] { return LogText().find("circuit breaker closed") != std::string::npos; }));
  }
  std::unique_ptr<BaseComponent> c_;
};

// A crash event with a PID stands for an adopted process, which has no other reporter, so the
// handler must report it. A child's crash comes with PID 0 and is treated differently, as the next
// test shows.
TEST_F(EventHandlerTest, AnAdoptedProcessThatDisappearsIsReportedOnceWithTheLinesItsEventCarries) {
  // The runner's own tail is empty (no child ran): the lines travel with the event.
  ASSERT_TRUE(c_->Runner().RecentStderr().empty());
  procrun::Event ev = MakeEvent(procrun::EventType::kCrashed, "quorvel-reporter", 4242, -1, "adopted process 4242 is gone");
  ev.stderr_tail = {"first line", "second line"};
  Deliver({ev});
  auto reports = reporter_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error, "quorvel-reporter crashed: adopted process 4242 is gone");
  // The category is built from the component's name, "reporter" + ".stderr", with one breadcrumb
  // for each line and the order kept. The error text above uses the runner's name,
  // "quorvel-reporter", instead.
  EXPECT_EQ(reports[0].breadcrumbs,
            (std::vector<std::string>{"reporter.stderr: first line", "reporter.stderr: second line"}));
  EXPECT_EQ(reports[0].tags.at("component"), "reporter");
  EXPECT_EQ(reports[0].tags.at("step"), kStepCrashed);
  // Tag values are text, so the numbers of the event are compared in their printed form, including
  // the minus sign of the exit code.
  EXPECT_EQ(reports[0].tags.at(kTagExitCode), "-1");
  EXPECT_EQ(reports[0].tags.at(kTagPID), "4242");
  EXPECT_NE(LogText().find("quorvel-reporter: crashed (PID 4242, exit code -1): adopted process 4242 is gone"),
            std::string::npos);
}

// Thirteen events go through the handler and each leaves a log line or a report, but just one
// report may result: the one for the process that no longer responds.
TEST_F(EventHandlerTest, OnlyTheEventsThatNeedAReportAreReported) {
  using procrun::EventType;
  // Build and version are set on all of these events, so the log lines that print them, such as
  // "release b7 (version 1.7) is ready", have something to show.
  auto ev = [](EventType t, std::int64_t pid = 0, std::string error = "") {
    procrun::Event e = MakeEvent(t, "quorvel-reporter", pid, 0, std::move(error));
    e.build_id = "b7";
    e.version = "1.7";
    return e;
  };
  // A child's crash (no PID) was reported by the runner itself; circuit and
  // release failures by the parts that failed.
  procrun::Event child = ev(EventType::kCrashed, 0, "exit status 3");
  // These lines belong to an event that is not reported. They must not turn up in the later report
  // either, which is why its breadcrumbs are expected to be empty.
  child.stderr_tail = {"boom"};
  Deliver({ev(EventType::kStarted, 10), ev(EventType::kAdopted, 11), ev(EventType::kStopped, 12),
           ev(EventType::kReattached, 13), ev(EventType::kRestarting, 0, "again"), child,
           ev(EventType::kCircuitOpen, 0, "5 failures"), ev(EventType::kArtifactReady),
           ev(EventType::kArtifactFailed, 0, "digest mismatch"), ev(EventType::kUpdateFound),
           ev(EventType::kRolledBack), ev(EventType::kCrashRollback, 0, "crashed"),
           ev(EventType::kZombieDetected, 77)});
  auto reports = reporter_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error, "quorvel-reporter: process 77 no longer responds");
  EXPECT_EQ(reports[0].tags.at(kTagPID), "77");
  EXPECT_TRUE(reports[0].breadcrumbs.empty());
  const std::string log = LogText();
  // The strings are searched one by one in the whole log, so this proves that each line was
  // written but not in what order.
  for (const char* line : {"quorvel-reporter: started, PID 10", "adopted the running process 11", "stopped (PID 12)",
                           "replacing the process 13", "restarting: again", "crashed (PID 0, exit code 0): exit status 3",
                           "circuit breaker open: 5 failures", "release b7 (version 1.7) is ready",
                           "release failed: digest mismatch", "new release b7 (version 1.7) found",
                           "rolled back to build b7", "rolled back to build b7 after a crash: crashed"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// --- operations against the update server ----------------------------------

class BaseOperationsTest : public ComponentFixture {
 protected:
  // Destroys the components in one go. A test can also clear the list itself when it needs a
  // component gone before it makes the next one.
  void DestroyComponents() override { made_.clear(); }
  // An empty components directory marks the default argument, and the fixture's settings are then
  // used. A test with special settings must start from Config() and change that, or its changes
  // are replaced as a whole.
  BaseComponent& Make(const std::string& name, PreRestartCheck check = nullptr, ComponentConfig config = {}) {
    if (config.components_dir.empty()) config = Config();
    auto c = NewBaseComponent(name, "", config, nullptr, std::move(check));
    EXPECT_TRUE(c) << c.error().message();
    // The list holds pointers, so a reference returned earlier stays valid when another component
    // is added and the list grows. It ends when the list is cleared.
    made_.push_back(std::move(*c));
    return *made_.back();
  }
  std::int64_t Pid(BaseComponent& c) { return c.Runner().Status().pid; }
  std::vector<std::unique_ptr<BaseComponent>> made_;
};

// Follows one pass from the published release to the running process. What the process got is read
// from the record the fake program leaves about itself, not from the runner's view.
TEST_F(BaseOperationsTest, EnsureRunningInstallsAndStartsTheReleaseWithTheComponentEnvironment) {
  Publish("b1", {"reporter"});
  auto& c = Make("reporter");
  // The feature step runs before the runner is configured, so the very first process already has
  // this configuration in its environment.
  auto st = c.EnsureRunning(base::Context::Background(), [] { return std::optional<std::string>(R"({"k":"v"})"); });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(c.Runner().IsRunning());
  auto starts = Starts(1);
  ASSERT_EQ(starts.size(), 1u);
  const auto& s = starts[0];
  EXPECT_EQ(s.pid, Pid(c));
  EXPECT_EQ(s.argv0, "quorvel-reporter");
  EXPECT_TRUE(s.args.empty());
  // A process sees its working directory with symbolic links resolved, so the expected path has to
  // be resolved too before the two can be equal.
  EXPECT_EQ(s.cwd, fs::canonical(DataDir()).string());
  const ComponentConfig cfg = Config();
  // Gives the list of values recorded for a name. Comparing with a list of one shows that the
  // entry arrived exactly once, and an empty list stands for an absent variable.
  auto one = [&](const char* name) { return s.env.at(name); };
  using V = std::vector<std::string>;
  EXPECT_EQ(one("QUORVEL_AGENT_UUID"), V{cfg.agent_uuid});
  EXPECT_EQ(one("QUORVEL_APPLIANCE_URL"), V{cfg.appliance_url});
  EXPECT_EQ(one("QUORVEL_IPC_SOCKET"), V{cfg.ipc_socket});
  EXPECT_EQ(one("QUORVEL_DATA_DIR"), V{cfg.data_dir});
  EXPECT_EQ(one("QUORVEL_MANAGED"), V{"1"});
  EXPECT_EQ(one("QUORVEL_AGENT_KEY"), V{cfg.agent_key});
  EXPECT_EQ(one("QUORVEL_ETC_DIR"), V{cfg.etc_dir});
  EXPECT_EQ(one("QUORVEL_COMPONENTS_DIR"), V{cfg.components_dir});
  EXPECT_EQ(one("QUORVEL_UPDATES_BASE_URL"), V{cfg.updates_base_url});
  EXPECT_EQ(one("QUORVEL_FEATURE_CONFIG"), V{R"({"k":"v"})"});
  for (const char* absent : {"QUORVEL_PROXY_URL", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                             "QUORVEL_DEBUG"}) {
    EXPECT_TRUE(one(absent).empty()) << absent;
  }
  auto status = c.BaseStatus(true);
  EXPECT_EQ(status.name, "reporter");
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.version, "1.0.b1");
  EXPECT_EQ(status.build_id, "b1");
  EXPECT_EQ(status.channel, "stable");
  EXPECT_EQ(status.binary_path, ComponentsDir() + "/reporter/quorvel-reporter");
  EXPECT_EQ(status.pid, s.pid);
  EXPECT_EQ(status.process_state, procrun::State::kRunning);
  EXPECT_NE(status.uptime, "0s");
  EXPECT_EQ(status.circuit_state, "closed");
  EXPECT_EQ(c.FeatureConfig(), R"({"k":"v"})");

  // No newer release: nothing is stopped.
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  // The same PID shows that a pass without a newer release leaves the process alone, even though
  // this pass gave no feature step. The single recorded start confirms it.
  EXPECT_EQ(Pid(c), s.pid);
  EXPECT_EQ(Starts().size(), 1u);
  // A stop of a stopped process succeeds silently.
  c.StopProcess("test");
  EXPECT_FALSE(c.Runner().IsRunning());
  c.StopProcess("test again");
  EXPECT_EQ(c.BaseStatus(false).uptime, "0s");
  EXPECT_TRUE(reporter_->Reports().empty());
}

TEST_F(BaseOperationsTest, AProxyReachesTheProcessUnderEveryName) {
  Publish("b1", {"tunnels"});
  ComponentConfig cfg = Config();
  cfg.proxy_url = "http://proxy.invalid:3128";
  cfg.debug_mode = true;
  auto& c = Make("tunnels", nullptr, cfg);
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  auto starts = Starts(1);
  ASSERT_EQ(starts.size(), 1u);
  // Names differing in case are separate variables: every one arrives once.
  for (const char* name : {"QUORVEL_PROXY_URL", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    // The comparison is with a list of one value, so a name that was passed twice, or merged with
    // its other spelling, would fail.
    EXPECT_EQ(starts[0].env.at(name), std::vector<std::string>{"http://proxy.invalid:3128"}) << name;
  }
  EXPECT_EQ(starts[0].env.at("QUORVEL_DEBUG"), std::vector<std::string>{"1"});
}

TEST_F(BaseOperationsTest, AFeatureConfigurationTooLongForOneEntryIsLeftOutAndTheProcessStarts) {
  Publish("b1", {"observability"});
  auto& c = Make("observability");
  // The value is 204,811 bytes long: 204,800 filler bytes and 11 of JSON around them. That is well
  // below 1 MiB, so only the platform's limit on one entry can be what keeps it out.
  const std::string big = R"({"blob":")" + std::string(200 * 1024, 'x') + R"("})";
  auto st = c.EnsureRunning(base::Context::Background(), [&] { return std::optional<std::string>(big); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(c.Runner().IsRunning());
  auto starts = Starts(1);
  ASSERT_EQ(starts.size(), 1u);
  // The oversized configuration costs the process this one variable, not its start. Passing it on
  // would make the system refuse to start the program.
  EXPECT_TRUE(starts[0].env.at("QUORVEL_FEATURE_CONFIG").empty());
  EXPECT_NE(LogText().find("observability: the feature configuration (" + std::to_string(big.size()) + " bytes)"),
            std::string::npos);
}

TEST_F(BaseOperationsTest, WithoutAReleaseEnsureRunningFailsAndReports) {
  auto& c = Make("reporter");
  auto st = c.EnsureRunning(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_FALSE(c.Runner().IsRunning());
  auto reports = reporter_->With("step", kStepReleaseCheck);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].tags.at("component"), "reporter");
  // The total is checked besides the count for the step: the pass ends at the first failing step,
  // so no later step may add a report of its own.
  EXPECT_EQ(reporter_->Reports().size(), 1u);
}

TEST_F(BaseOperationsTest, ANewReleaseReplacesTheProcessAtOnceWithoutAPreRestartCheck) {
  Publish("b1", {"reporter"});
  auto& c = Make("reporter");
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  const auto first = Pid(c);
  Publish("b2", {"reporter"});
  // With no check to ask, the same pass downloads the release, stops the old process, activates
  // the release and starts the new one. That is why nothing is pending afterwards and no watcher
  // was needed.
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  EXPECT_TRUE(c.Runner().IsRunning());
  EXPECT_NE(Pid(c), first);
  EXPECT_FALSE(testsupport::Alive(first));
  EXPECT_EQ(c.BaseStatus(true).build_id, "b2");
  EXPECT_FALSE(c.PendingActivation());
  EXPECT_EQ(c.UpdateWatchersStarted(), 0);
}

TEST_F(BaseOperationsTest, ABusyComponentKeepsRunningWithOneWatcherUntilItMayRestart) {
  Publish("b1", {"actions"});
  // Both values are atomic because the check is called from the test's own thread during a pass
  // and from the watcher's thread between passes.
  std::atomic<bool> busy{false};
  std::atomic<int> asked{0};
  auto& c = Make("actions", [&](const base::Context& ctx) {
    asked++;
    // The caller's context has no deadline, so the one seen here was added by the component. It
    // keeps a check that hangs from holding up the pass or the watcher for ever.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return !busy.load();
  });
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  const auto first = Pid(c);
  busy = true;
  Publish("b2", {"actions"});
  // The second pass meets a release that is already pending and a watcher that is already running.
  // It must keep both as they are; a second watcher would show in the count below.
  for (int pass = 0; pass < 2; ++pass) {
    QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
    EXPECT_EQ(Pid(c), first);
    EXPECT_TRUE(c.PendingActivation());
    EXPECT_EQ(c.BaseStatus(true).build_id, "b1");
  }
  EXPECT_EQ(c.UpdateWatchersStarted(), 1);
  EXPECT_TRUE(c.UpdateWatcherRunning());
  // The watcher keeps asking; once the component is idle it activates the release.
  ASSERT_TRUE(Eventually([&] { return asked.load() >= 5; }));
  EXPECT_EQ(Pid(c), first);
  busy = false;
  // Activation comes before the start, so for a moment the new build is active while no process
  // runs. The wait therefore asks for both conditions at once.
  ASSERT_TRUE(Eventually([&] { return c.BaseStatus(true).build_id == "b2" && c.Runner().IsRunning(); }));
  EXPECT_NE(Pid(c), first);
  EXPECT_FALSE(c.PendingActivation());
  // The watcher clears its flag only as it ends, which can be a little after the new process runs,
  // so this is polled and not checked at once.
  ASSERT_TRUE(Eventually([&] { return !c.UpdateWatcherRunning(); }));
  EXPECT_EQ(c.UpdateWatchersStarted(), 1);
  EXPECT_TRUE(reporter_->Reports().empty());
}

// The check refuses every time, so the new release can only become active on a path that does not
// ask it, namely when no process is running that could be disturbed.
TEST_F(BaseOperationsTest, AWatcherThatFindsTheProcessGoneEndsAndTheNextPassActivatesWithoutAsking) {
  Publish("b1", {"tunnels"});
  std::atomic<int> asked{0};
  auto& c = Make("tunnels", [&](const base::Context&) {
    asked++;
    return false;
  });
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  Publish("b2", {"tunnels"});
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  EXPECT_TRUE(c.PendingActivation());
  c.StopProcess("test");
  ASSERT_TRUE(Eventually([&] { return !c.UpdateWatcherRunning(); }));
  EXPECT_TRUE(c.PendingActivation());
  EXPECT_EQ(c.BaseStatus(true).build_id, "b1");
  // The count is taken after the watcher has ended; a watcher still running could raise it and
  // hide whether the pass itself asked.
  const int before = asked.load();
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  EXPECT_EQ(asked.load(), before);
  EXPECT_EQ(c.BaseStatus(true).build_id, "b2");
  EXPECT_TRUE(c.Runner().IsRunning());
}

TEST_F(BaseOperationsTest, CheckUpdateFetchesTheManifestEvenWithinTheCacheTime) {
  Publish("b1", {"reporter"});
  ComponentConfig cfg = Config();
  // With an hour of cache time the second pass must be answered from the manifest already held, so
  // it cannot learn of the new release. Only the explicit update check goes past the cache.
  cfg.tuning.manifest_cache_time = 1h;
  auto& c = Make("reporter", nullptr, cfg);
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  const int fetched = ManifestRequests();
  Publish("b2", {"reporter"});
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  EXPECT_EQ(ManifestRequests(), fetched);
  EXPECT_EQ(c.BaseStatus(true).build_id, "b1");
  QV_ASSERT_OK(c.CheckUpdate(base::Context::Background()));
  // One request more is expected, not merely a newer build: the check fetches the manifest once
  // and the following ensure-running works with that result.
  EXPECT_EQ(ManifestRequests(), fetched + 1);
  EXPECT_EQ(c.BaseStatus(true).build_id, "b2");
}

// Three restarts are made in turn: without a pending release, with one that can be activated, and
// with one whose file has gone.
TEST_F(BaseOperationsTest, RestartActivatesAPendingReleaseAndAFailedActivationClearsIt) {
  Publish("b1", {"actions"});
  std::atomic<bool> busy{false};
  auto& c = Make("actions", [&](const base::Context&) { return !busy.load(); });
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  auto first = Pid(c);
  // Without a pending release a restart is a stop and a start.
  QV_ASSERT_OK(c.Restart("test"));
  EXPECT_NE(Pid(c), first);
  EXPECT_FALSE(testsupport::Alive(first));

  busy = true;
  Publish("b2", {"actions"});
  // The component counts as busy from here until after the failed restart, so the watcher cannot
  // activate anything by itself and the activation below is the restart's own doing.
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  ASSERT_TRUE(c.PendingActivation());
  // The restart does not ask the check: it is an explicit request.
  QV_ASSERT_OK(c.Restart("test"));
  EXPECT_EQ(c.BaseStatus(true).build_id, "b2");
  EXPECT_TRUE(c.Runner().IsRunning());
  EXPECT_FALSE(c.PendingActivation());

  Publish("b3", {"actions"});
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  ASSERT_TRUE(c.PendingActivation());
  // A pending release is already downloaded, and activation needs that file. Removing it makes the
  // activation fail after the process has been stopped.
  fs::remove(c.Artifact().VersionedPath("b3"));
  auto st = c.Restart("test");
  ASSERT_FALSE(st);
  // The pending mark must go with the failure. If it stayed, the next pass would skip the release
  // check and try the missing file again instead of fetching the release anew.
  EXPECT_FALSE(c.PendingActivation());
  EXPECT_EQ(reporter_->With("step", kStepActivate).size(), 1u);
  // The stopped component stays stopped until the next pass, which looks for
  // the release anew and starts it.
  EXPECT_FALSE(c.Runner().IsRunning());
  EXPECT_EQ(c.BaseStatus(true).build_id, "b2");
  busy = false;
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  EXPECT_TRUE(c.Runner().IsRunning());
  EXPECT_EQ(c.BaseStatus(true).build_id, "b3");
}

TEST_F(BaseOperationsTest, AKilledProcessIsReportedOnceWithItsLastErrorLinesAndRestarted) {
  // The variable has to be set before the process starts, as a running process no longer sees
  // changes to its parent's environment.
  env_.Set("QUORVEL_FAKE_STDERR_LINES", "3");
  Publish("b1", {"tunnels"});
  auto& c = Make("tunnels");
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  const auto first = Pid(c);
  // All three lines must have reached the runner before the kill, or the report would carry fewer
  // breadcrumbs than expected.
  ASSERT_TRUE(Eventually([&] { return c.Runner().RecentStderr().size() == 3; }));
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // Nothing calls ensure-running here, so the new process is the runner's own restart. The PID is
  // compared as well because the old process may still count as running just after the signal.
  ASSERT_TRUE(Eventually([&] { return c.Runner().IsRunning() && Pid(c) != first; }));
  ASSERT_TRUE(Eventually([&] { return LogText().find("quorvel-tunnels: crashed") != std::string::npos; }));
  EXPECT_EQ(c.BaseStatus(true).restart_count, 1);
  // Let the bus deliver everything queued, then count.
  c.EventBus()->Emit(MakeEvent(procrun::EventType::kCircuitClosed, "marker"));
  ASSERT_TRUE(Eventually([&] { return LogText().find("circuit breaker closed") != std::string::npos; }));
  auto reports = reporter_->Reports();
  // The runner reports the crash of its own child and the event handler only logs it, so a second
  // report would mean that both had sent one.
  ASSERT_EQ(reports.size(), 1u) << (reports.empty() ? std::string("none") : reports.back().error);
  EXPECT_NE(reports[0].error.find("quorvel-tunnels crashed"), std::string::npos) << reports[0].error;
  // The category is plain "stderr", not "tunnels.stderr" as the component's handler would write
  // it, which shows that the report came from the runner.
  EXPECT_EQ(reports[0].breadcrumbs, (std::vector<std::string>{"stderr: err 1", "stderr: err 2", "stderr: err 3"}));
}

TEST_F(BaseOperationsTest, SwitchingOffStopsAProcessAnEarlierRunLeftBehind) {
  Publish("b1", {"observability"});
  {
    // Installs the executable; its own process is stopped again.
    auto& installer = Make("observability");
    QV_ASSERT_OK(installer.EnsureRunning(base::Context::Background()));
    installer.StopProcess("test");
    // Destroys the installer, so the next component starts with no knowledge of a process and can
    // find the one left behind only through the PID file or the executable.
    made_.clear();
  }
  const std::string exe = ComponentsDir() + "/observability/quorvel-observability";
  const std::string pid_file = root_ + "/data/quorvel/data/run/quorvel-observability.pid";
  for (bool with_pid_file : {true, false}) {
    SCOPED_TRACE(with_pid_file ? "named by the PID file" : "a stray");
    // What an earlier agent run left running: the component's executable,
    // named by its PID file or not.
    testsupport::Child left(exe, {});
    ASSERT_GT(left.pid(), 0);
    // The file must be there before the switch-off, which is what decides between the two ways:
    // with it the process is adopted, without it the process is a stray.
    if (with_pid_file) {
      ASSERT_TRUE(base::WriteFileAtomic(pid_file, std::to_string(left.pid())));
    }
    auto& c = Make("observability");
    EXPECT_FALSE(c.Runner().IsRunning());
    // An empty value means that the question was never asked, which a plain false could not tell
    // apart from "asked while nothing ran".
    std::optional<bool> saw_running;
    c.SwitchOff("switched off", [&](bool running) {
      saw_running = running;
      // Asks for a stop only when a process was adopted. For the stray the answer is no, and it
      // must end all the same, because taking over already ends it.
      return running;
    });
    // Adopted and stopped, or ended as a stray before it could be adopted.
    ASSERT_TRUE(saw_running.has_value());
    EXPECT_EQ(*saw_running, with_pid_file);
    EXPECT_TRUE(Eventually([&] { return !testsupport::Alive(left.pid()); }));
    EXPECT_FALSE(c.Runner().IsRunning());
    EXPECT_FALSE(fs::exists(pid_file));
    made_.clear();
  }
}

TEST_F(BaseOperationsTest, StopComponentEndsEverythingAndLaterOperationsFail) {
  Publish("b1", {"reporter"});
  auto& c = Make("reporter");
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  const auto pid = Pid(c);
  c.StopComponent();
  // Checked without waiting, so the process has to be gone by the time the call returns.
  EXPECT_FALSE(testsupport::Alive(pid));
  EXPECT_FALSE(c.EnsureRunning(base::Context::Background()));
  EXPECT_FALSE(c.StartProcess());
  EXPECT_FALSE(c.Restart("test"));
  EXPECT_FALSE(c.Runner().IsRunning());
  // The one recorded start is from the first pass: the refused operations failed before any
  // process was started.
  EXPECT_EQ(Starts().size(), 1u);
}

// A crash inside the rollback window restores the previous build; the
// runner is then reconfigured on the bus's task. That reconfiguration reads
// the feature configuration, which a reconcile writes on its own task: it
// waits for the reconcile under way (a data race otherwise, which the
// ThreadSanitizer build reports).
TEST_F(BaseOperationsTest, ACrashRollbackReconfiguresTheRunnerAfterTheReconcileUnderWay) {
  Publish("b1", {"reporter"});
  ComponentConfig cfg = Config();
  // The window is far longer than the test runs, so the kill below surely falls inside it and
  // counts against the new build.
  cfg.tuning.rollback_window = 10min;
  auto& c = Make("reporter", nullptr, cfg);
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background(), [] { return std::optional<std::string>("{\"pass\":1}"); }));
  Publish("b2", {"reporter"});
  QV_ASSERT_OK(c.EnsureRunning(base::Context::Background()));
  ASSERT_EQ(c.BaseStatus(true).build_id, "b2");

  // A reconcile that writes its feature configuration just as the rollback
  // (logged by the runner right before it reconfigures) is done.
  std::atomic<bool> entered{false};
  // The pass needs a thread of its own: its feature step waits for the rollback while holding the
  // operation lock, and the rollback begins only when this thread kills the process.
  std::thread reconcile([&] {
    (void)c.EnsureRunning(base::Context::Background(), [&] {
      entered = true;
      // The line break in the searched text picks the runner's own line, which ends there. The
      // handler's line goes on with a colon and the reason, and it may come at another moment.
      EXPECT_TRUE(Eventually([&] { return LogText().find("rolled back to build b1 after a crash\n") != std::string::npos; }));
      return std::optional<std::string>("{\"pass\":2}");
    });
  });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // The kill comes only after the feature step was entered, so the lock is held for certain when
  // the rollback wants to reconfigure the runner.
  ASSERT_EQ(::kill(static_cast<pid_t>(Pid(c)), SIGKILL), 0);
  // The thread uses local variables of this test by reference, so it has to end before they do.
  reconcile.join();
  // The restored build runs again (started by the restart or the next pass).
  ASSERT_TRUE(Eventually([&] {
    (void)c.EnsureRunning(base::Context::Background());
    return c.BaseStatus(true).build_id == "b1" && c.Runner().IsRunning();
  }));
  // The server still offers b2, and the passes above would install it again if the rollback had
  // not put it on the list of rejected builds.
  EXPECT_EQ(c.Artifact().RejectedBuildIDs(), std::vector<std::string>{"b2"});
  // The configuration from the pass under way is the one that remains; the rollback's
  // reconfiguration only reads the value and must not bring back the earlier one.
  EXPECT_EQ(c.FeatureConfig(), "{\"pass\":2}");
}

}  // namespace
}  // namespace agent
