// The agent with its five component kinds against the stand-in appliance:
// the server configuration switches the kinds, the update server publishes
// the fake component program as every component, and the status reports
// arrive at the appliance. The health checker is a stand-in pipe server
// whose answers the test sets.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/heartbeat.h"
#include "agent/kinds.h"
#include "agent/settings.h"
#include "base/file.h"
#include "paths/paths.h"
#include "support/agent_components.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing::ComponentFixture;
using testing::Eventually;
using testing::FakeHealthChecker;
using namespace std::chrono_literals;

// A pipe server that only answers health checks, through the test's checker.
class CheckerPipe final : public PipeServer {
 public:
  explicit CheckerPipe(std::shared_ptr<FakeHealthChecker> checker) : checker_(std::move(checker)) {}
  base::Result<ipc::HealthCheckResponse> HealthCheck(std::string_view component,
                                                     std::chrono::nanoseconds limit) override {
    return checker_->HealthCheck(component, limit);
  }
  base::Status Start() override { return base::Ok(); }
  base::Status SendToClient(std::string_view, std::string_view, base::RawJson) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

 private:
  std::shared_ptr<FakeHealthChecker> checker_;
};

const std::set<std::string> kFiveNames = {"quorvel-monitoring", "quorvel-reporter", "quorvel-tunnels",
                                          "quorvel-actions", "quorvel-observability"};

class AgentComponentsTest : public ComponentFixture {
 protected:
  void SetUp() override {
    ComponentFixture::SetUp();
    env_.Set("QUORVEL_INSTALL_ROOT", root_ + "/install");
    env_.Set("QUORVEL_SYSFS_ROOT", QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/dev");
    env_.Set("QUORVEL_UPDATES_URL", app_->BaseURL() + "/updates");
    env_.Set("QUORVEL_UPDATE_CHANNEL", "stable");  // the channel Publish uses
    for (const char* v : {"QUORVEL_VESK_POLL", "QUORVEL_CONFIG", "QUORVEL_WS_URL",
                          "QUORVEL_COMPONENT_STRAYS_DIR"}) {
      env_.Unset(v);
    }
    config_path_ = root_ + "/data/quorvel/etc/config.json";
    ASSERT_TRUE(base::MakeDirs(root_ + "/data/quorvel/etc"));
    ASSERT_TRUE(base::WriteFileAtomic(
        config_path_, base::DumpJson(base::Json{{"api", app_->BaseURL()}, {"interval", 300}, {"key", app_->AgentKey()}})));
    checker_->SetBusy(0);
  }
  void DestroyComponents() override {
    StopAgent();
    if (!HasFailure()) return;
    // The agent's log shows why.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(root_ + "/data/quorvel/log", ec)) {
      std::string text = testing::ReadAll(f.path().string());
      if (text.size() > 20000) text = text.substr(text.size() - 20000);
      ADD_FAILURE() << f.path() << ":\n" << text;
    }
  }

  AgentOptions Options() {
    AgentOptions o;
    o.state_sync_period = 100ms;
    o.reconcile_period = 100ms;
    // Reports often enough for the waits below, not so often that a
    // sanitizer build spends its time building them.
    o.heartbeat_interval = 1s;
    o.heartbeat_nudge_delay = 200ms;
    o.report_error = [](const base::Error&, const sentry::Tags&) {};
    o.components_dir = ComponentsDir();
    o.component_tuning = Config().tuning;
    o.pieces.components = NewKindFactory();
    o.pieces.pipe_server = [c = checker_](const PipeServerSettings&) { return std::make_shared<CheckerPipe>(c); };
    o.pieces.websocket = [](const WebSocketSettings&) -> std::shared_ptr<WebSocketLink> { return nullptr; };
    o.pieces.router = [](const RouterSettings&) -> std::shared_ptr<MessageRouter> { return nullptr; };
    return o;
  }

  void StartAgent() {
    auto a = Agent::New(config_path_, "9.9.9", "agent-build", true, false, true, Options());
    ASSERT_TRUE(a) << a.error().message();
    agent_ = *a;
    QV_ASSERT_OK(agent_->Initialize());
    run_ = std::thread([a = agent_] { (void)a->Run(); });
  }
  // The full stop, or the stop that leaves the component processes running.
  void StopAgent(bool keep_components = false) {
    if (!agent_) return;
    if (keep_components) {
      agent_->StopWithoutComponents();
    } else {
      agent_->Stop();
    }
    if (run_.joinable()) run_.join();
    agent_.reset();
  }

  // The component status list of every status report so far.
  std::vector<base::Json> Reports() {
    std::vector<base::Json> out;
    auto r = app_->Requests("agent_status");
    if (!r) return out;
    for (const auto& req : *r) {
      if (req.contains("json") && req["json"].is_object()) out.push_back(req["json"]);
    }
    return out;
  }
  // The newest report that satisfies `pred`, waited for.
  base::Json WaitReport(const std::function<bool(const base::Json&)>& pred) {
    base::Json found;
    Eventually(
        [&] {
          auto all = Reports();
          for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (pred(*it)) {
              found = *it;
              return true;
            }
          }
          return false;
        },
        30s);
    return found;
  }
  static std::map<std::string, base::Json> ByName(const base::Json& report) {
    std::map<std::string, base::Json> out;
    for (const auto& s : report.value("subprocesses", base::Json::array())) out[s.value("name", "")] = s;
    return out;
  }
  static bool AllRunning(const base::Json& report, const std::string& build, std::size_t n = 5) {
    auto subs = ByName(report);
    if (subs.size() != n) return false;
    for (const auto& [name, s] : subs) {
      if (s.value("state", "") != "running" || s.value("pid", 0) <= 0 || s.value("build_id", "") != build) return false;
    }
    return true;
  }
  std::int64_t PidOf(const std::string& kind) {
    auto c = agent_->Registry()->GetComponent(kind);
    return c ? c->Status().pid : 0;
  }
  std::string BuildOf(const std::string& kind) {
    auto c = agent_->Registry()->GetComponent(kind);
    return c ? c->Status().build_id : "";
  }
  base::Status SetKinds(bool monitoring, bool observability) {
    auto r = app_->AdminJSON("POST", "/server-config/kinds",
                             base::Json{{"monitoring", monitoring}, {"observability", observability}});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  std::string config_path_;
  std::shared_ptr<Agent> agent_;
  std::thread run_;
};

TEST_F(AgentComponentsTest, FiveComponentsRunAreReportedAndFollowTheServerConfiguration) {
  QV_ASSERT_OK(SetKinds(true, true));
  Publish("b1", {});
  StartAgent();
  ASSERT_FALSE(HasFatalFailure());

  // Five processes of the five executable names, no arguments, the data
  // directory as working directory, the component environment.
  auto starts = Starts(5);
  ASSERT_EQ(starts.size(), 5u);
  std::set<std::string> names;
  for (const auto& s : starts) {
    names.insert(s.argv0);
    EXPECT_TRUE(s.args.empty()) << s.argv0;
    EXPECT_EQ(s.cwd, fs::canonical(DataDir()).string()) << s.argv0;
    auto env = [&](const char* name) {
      auto it = s.env.find(name);
      return it == s.env.end() || it->second.empty() ? std::string() : it->second[0];
    };
    EXPECT_EQ(env(kEnvAgentUUID), agent_->AgentUUID()) << s.argv0;
    EXPECT_EQ(env(kEnvApplianceURL), app_->BaseURL()) << s.argv0;
    EXPECT_EQ(env(kEnvAgentKey), app_->AgentKey()) << s.argv0;
    EXPECT_EQ(env(kEnvIPCSocket), PipePath()) << s.argv0;
    EXPECT_EQ(env(kEnvDataDir), DataDir()) << s.argv0;
    EXPECT_EQ(env(kEnvComponentsDir), ComponentsDir()) << s.argv0;
    EXPECT_EQ(env(kEnvUpdatesURL), app_->BaseURL() + "/updates") << s.argv0;
    EXPECT_EQ(env(kEnvDebug), kEnvDebugValue) << s.argv0;
    EXPECT_EQ(!env(kEnvFeatureConfig).empty(), s.argv0 != "quorvel-monitoring") << s.argv0;
  }
  EXPECT_EQ(names, kFiveNames);

  // A status report lists all five running with PIDs, versions and builds.
  auto report = WaitReport([](const base::Json& r) { return AllRunning(r, "b1"); });
  ASSERT_FALSE(report.is_null()) << "no report with five running components";
  for (const auto& [name, s] : ByName(report)) {
    EXPECT_EQ(s.value("version", ""), "1.0.b1") << name;
    EXPECT_EQ(s.value("pid", 0), PidOf(name.substr(kExecutablePrefix.size()))) << name;
  }

  // Monitoring switched off: stopped at the next reconcile.
  const auto monitoring_pid = PidOf(kMonitoringKind);
  QV_ASSERT_OK(SetKinds(false, true));
  ASSERT_TRUE(Eventually([&] { return !testsupport::Alive(monitoring_pid); }, 30s));
  report = WaitReport([](const base::Json& r) {
    auto subs = ByName(r);
    return subs.count("quorvel-monitoring") && subs["quorvel-monitoring"].value("state", "") == kDisabledState;
  });
  ASSERT_FALSE(report.is_null()) << "no report with monitoring disabled";

  // The full stop ends every component process.
  std::vector<std::int64_t> pids;
  for (const auto& n : {kReporterKind, kTunnelsKind, kActionsKind, kObservabilityKind}) pids.push_back(PidOf(n));
  StopAgent();
  for (auto pid : pids) EXPECT_TRUE(Eventually([&] { return !testsupport::Alive(pid); })) << pid;
}

TEST_F(AgentComponentsTest, NewReleasesAreActivatedAndAKilledComponentIsRestartedAndReported) {
  env_.Set("QUORVEL_FAKE_STDERR_LINES", "2");
  Publish("b1", {});
  StartAgent();
  ASSERT_FALSE(HasFatalFailure());
  // Monitoring and observability are off in the served configuration.
  ASSERT_TRUE(Eventually(
      [&] {
        return BuildOf(kReporterKind) == "b1" && BuildOf(kActionsKind) == "b1" && PidOf(kReporterKind) > 0 &&
               PidOf(kActionsKind) > 0 && PidOf(kTunnelsKind) > 0;
      },
      30s));
  const auto reporter_pid = PidOf(kReporterKind);
  const auto actions_pid = PidOf(kActionsKind);

  // A new release of the reporter and of the busy actions component: the
  // reporter restarts at once, the actions component keeps running.
  checker_->SetBusy(3);
  Publish("b2", {kReporterKind, kActionsKind});
  ASSERT_TRUE(Eventually([&] { return BuildOf(kReporterKind) == "b2" && PidOf(kReporterKind) > 0; }, 30s));
  EXPECT_NE(PidOf(kReporterKind), reporter_pid);
  EXPECT_FALSE(testsupport::Alive(reporter_pid));
  auto& actions = dynamic_cast<KindComponent&>(*agent_->Registry()->GetComponent(kActionsKind));
  ASSERT_TRUE(Eventually([&] { return actions.Base().PendingActivation(); }, 30s));
  // Several reconcile passes later it still runs the old build, with one watcher.
  const std::size_t calls = checker_->Calls().size();
  ASSERT_TRUE(Eventually([&] { return checker_->Calls().size() >= calls + 3; }, 30s));
  EXPECT_EQ(BuildOf(kActionsKind), "b1");
  EXPECT_EQ(PidOf(kActionsKind), actions_pid);
  EXPECT_EQ(actions.Base().UpdateWatchersStarted(), 1);
  // Idle: updated.
  checker_->SetBusy(0);
  ASSERT_TRUE(Eventually([&] { return BuildOf(kActionsKind) == "b2" && PidOf(kActionsKind) > 0; }, 30s));
  EXPECT_FALSE(testsupport::Alive(actions_pid));
  EXPECT_EQ(actions.Base().UpdateWatchersStarted(), 1);

  // A killed component: "crashed", one report with its last standard-error
  // lines, a restart, a PID change in the next status report.
  const auto tunnels_pid = PidOf(kTunnelsKind);
  ASSERT_GT(tunnels_pid, 0);
  auto& tunnels = dynamic_cast<KindComponent&>(*agent_->Registry()->GetComponent(kTunnelsKind));
  ASSERT_TRUE(Eventually([&] { return tunnels.Base().Runner().RecentStderr().size() == 2; }));
  const std::size_t reports_before = Reports().size();
  ASSERT_EQ(::kill(static_cast<pid_t>(tunnels_pid), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return PidOf(kTunnelsKind) > 0 && PidOf(kTunnelsKind) != tunnels_pid; }, 30s));
  // The reports after the kill show the process replaced: a PID change from
  // the killed process or, when a report was collected while it restarted
  // (no PID to compare then), its leaving "running" and starting again.
  const auto replaced = [&] {
    bool pid_change = false, left = false, back = false;
    const auto all = Reports();
    for (std::size_t i = reports_before; i < all.size(); ++i) {
      for (const auto& c : all[i].value("changes", base::Json::array())) {
        if (c.value("name", "") != "quorvel-tunnels") continue;
        const std::string type = c.value("change_type", "");
        if (type == kChangePID && c.value("old_value", "") == std::to_string(tunnels_pid)) pid_change = true;
        if (type != "started" && c.value("old_value", "") == "running") left = true;
        if (left && type == "started") back = true;
      }
    }
    return pid_change || (left && back);
  };
  ASSERT_TRUE(Eventually(replaced, 30s)) << "no report of the replaced process";
  std::vector<procrun::testing::RecordingReporter::Report> crashes;
  for (const auto& r : reporter_->Reports()) {
    if (r.error.find("quorvel-tunnels crashed") != std::string::npos) crashes.push_back(r);
  }
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0].breadcrumbs, (std::vector<std::string>{"stderr: err 1", "stderr: err 2"}));
  EXPECT_EQ(tunnels.Status().restart_count, 1);
}

}  // namespace
}  // namespace agent
