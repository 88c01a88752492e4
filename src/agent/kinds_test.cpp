// The five component kinds: their feature configurations, the actions and
// tunnels health checks over a fake checker, and their enablement rules
// against the stand-in update server with the fake component program as
// every released executable.
#include "agent/kinds.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "support/agent_components.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing::ComponentFixture;
using testing::Eventually;
using testing::FakeHealthChecker;
using namespace std::chrono_literals;

base::OrderedJson Parse(const std::string& text) {
  auto j = base::ParseOrderedJson(text);
  // Not fatal: a text that does not parse marks the test as failed, and the empty value returned
  // lets the remaining checks run instead of dereferencing nothing.
  EXPECT_TRUE(j) << text;
  return j ? *j : base::OrderedJson();
}

std::vector<std::string> Keys(const base::OrderedJson& j) {
  // Kept in the order of the document and not sorted, because the tests compare the order of the
  // keys as well as their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// --- feature configurations ------------------------------------------------

TEST(FeatureConfigTest, KeysAndOmittedMembers) {
  // Compares whole texts, which pins key order, spacing and omissions at once. The actions case
  // passes a proxy and expects it to be absent; the reporter case expects neither group_uuid,
  // data_path nor debug_mode.
  struct Case {
    const char* what;
    std::string json;
    std::string want;
  } cases[] = {
      {"actions", ActionsFeatureConfig({"/data", "http://proxy:3128", nullptr}), R"({"data_path":"/data"})"},
      {"actions without a data path", ActionsFeatureConfig({}), "{}"},
      {"tunnels", TunnelsFeatureConfig({"http://proxy:3128", nullptr}), R"({"proxy_url":"http://proxy:3128"})"},
      {"tunnels without a proxy", TunnelsFeatureConfig({}), "{}"},
      {"reporter without group and data path", ReporterFeatureConfig({"key-1", "b-9", "", ""}),
       R"({"agent_key":"key-1","agent_build_id":"b-9","features":{"collect_packages":true,"collect_updates":true,)"
       R"("collect_services":true,"collect_containers":true,"collect_docker_images":true,"collect_licenses":true,)"
       R"("collect_arp_table":true,"collect_security_posture":true}})"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, since all cases share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.json, c.want);
  }
  // The counterpart to the omitting case: with group and data path set, both appear between the
  // build ID and the features.
  auto full = Parse(ReporterFeatureConfig({"k", "b", "g-1", "/data"}));
  EXPECT_EQ(Keys(full), (std::vector<std::string>{"agent_key", "agent_build_id", "group_uuid", "data_path", "features"}));
  EXPECT_EQ(full["group_uuid"], "g-1");
  EXPECT_EQ(full["data_path"], "/data");
}

TEST(FeatureConfigTest, ObservabilityCarriesBothSwitchesAndTheFixedSettings) {
  // Different values for the two switches, so an accidental swap would be noticed.
  auto j = Parse(ObservabilityFeatureConfig(false, true));
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"topology", "process_tracking", "topology_enabled", "proctrack_enabled"}));
  EXPECT_EQ(j["topology_enabled"], false);
  EXPECT_EQ(j["proctrack_enabled"], true);
  const auto& t = j["topology"];
  // Every topology key in order, with exclude_services missing because its list is empty.
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"enabled", "enable_ebpf", "max_edges", "aggregation_window_seconds",
                                               "latency_alert_threshold_ms", "error_rate_alert_threshold",
                                               "min_attempts_for_alert", "alert_cooldown_seconds",
                                               "max_origin_causality_per_edge", "enable_origin_causality",
                                               "enable_dependency_detection", "enable_edge_expiry",
                                               "stale_edge_seconds", "min_edge_bytes"}));
  for (const char* sw : {"enabled", "enable_ebpf", "enable_origin_causality", "enable_dependency_detection"}) {
    EXPECT_EQ(t[sw], true) << sw;
  }
  const auto& p = j["process_tracking"];
  // track_all_exits is missing here because it is false and goes through the omitting setter.
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"enabled", "batch_size", "flush_interval_seconds",
                                               "max_events_per_minute", "exclude_processes", "include_causality"}));
  EXPECT_EQ(p["exclude_processes"].size(), 13u);
  // The same fixed objects whichever switch is set.
  auto other = Parse(ObservabilityFeatureConfig(true, false));
  // Compares the nested objects as wholes, so a setting that came to depend on a switch would fail
  // here.
  EXPECT_EQ(other["topology"], j["topology"]);
  EXPECT_EQ(other["process_tracking"], j["process_tracking"]);
  EXPECT_EQ(other["topology_enabled"], true);
  EXPECT_EQ(other["proctrack_enabled"], false);
}

// --- the actions and tunnels health checks --------------------------------

class HealthCheckTest : public ::testing::Test {
 protected:
  // By default the process counts as running, which is the strict case: a failed check must then
  // refuse the restart.
  bool Ask(const base::Context& ctx, const BusyCount& busy, bool running = true,
           std::chrono::nanoseconds limit = 5s) {
    // The accessor holds its own copy of the shared pointer. The declared return type converts the
    // fake to the interface the accessor has to return.
    HealthCheckerAccessor get = [c = checker_]() -> std::shared_ptr<HealthChecker> { return c; };
    return HealthCheckAllowsRestart(ctx, "quorvel-actions", get, limit, [running] { return running; }, busy);
  }
  // Static, so it converts to a BusyCount without an object.
  static double Tasks(const ipc::HealthCheckResponse& r) { return ActionsBusyCount(r); }
  std::shared_ptr<FakeHealthChecker> checker_ = std::make_shared<FakeHealthChecker>();
};

TEST_F(HealthCheckTest, WithoutACheckerTheComponentCountsAsBusy) {
  auto ctx = base::Context::Background();
  // Two ways of having no checker: no accessor at all, and below an accessor that returns null.
  // Each is refused before the running function would be asked.
  EXPECT_FALSE(HealthCheckAllowsRestart(ctx, "quorvel-actions", nullptr, 5s, [] { return true; }, Tasks));
  HealthCheckerAccessor none = []() -> std::shared_ptr<HealthChecker> { return nullptr; };
  EXPECT_FALSE(HealthCheckAllowsRestart(ctx, "quorvel-actions", none, 5s, [] { return true; }, Tasks));
}

TEST_F(HealthCheckTest, AnswersFailuresAndLimits) {
  auto bg = base::Context::Background();
  // The fake's setting holds until the next Set call, so each pair of lines is one step of the
  // sequence.
  checker_->SetBusy(0);
  EXPECT_TRUE(Ask(bg, Tasks));
  checker_->SetBusy(1);
  EXPECT_FALSE(Ask(bg, Tasks));
  // A failing check: busy while the process runs, safe when it does not.
  checker_->SetFailing();
  EXPECT_FALSE(Ask(bg, Tasks, true));
  EXPECT_TRUE(Ask(bg, Tasks, false));
  auto calls = checker_->Calls();
  // One recorded call per question so far: idle, busy and two failures. Failed checks are recorded
  // as well, which the indexes further down rely on.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].component, "quorvel-actions");
  // The background context has no deadline, so the full limit reaches the checker.
  EXPECT_EQ(calls[0].limit, 5s);

  // A caller with 2 s left gives the check 2 s at most.
  auto [short_ctx, cancel] = base::WithTimeout(bg, 2s);
  checker_->SetBusy(0);
  // The process counts as running by default, so true here means the fake answered idle again and
  // no longer fails.
  EXPECT_TRUE(Ask(short_ctx, Tasks));
  cancel();
  calls = checker_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  // The limit is the smaller of 5 s and what remains of the 2 s, so it cannot exceed 2 s. The
  // lower bound shows that the remaining time was passed on and not some very short value, while
  // leaving room for a slow machine.
  EXPECT_LE(calls[4].limit, 2s);
  EXPECT_GT(calls[4].limit, 1s);

  // No time left: busy, without asking.
  auto [gone, cancel_gone] = base::WithTimeout(bg, 1ns);
  // Waits until the context reports its end, so that the next question certainly meets an expired
  // one.
  ASSERT_TRUE(Eventually([&] { return gone.Err().has_value(); }));
  // The process is given as not running, for which a failed check would have allowed the restart.
  // False therefore shows that the expired context decides first.
  EXPECT_FALSE(Ask(gone, Tasks, false));
  cancel_gone();
  // Still five calls: the checker was not asked.
  EXPECT_EQ(checker_->Calls().size(), 5u);
}

// Runs the tunnels count through the complete check, so the table states the final verdict and not
// the raw number. A text is no number and gives 0, -2 is not above 0, and 0.5 is.
TEST_F(HealthCheckTest, TheTunnelsCountIsReadFromExtra) {
  struct Case {
    const char* what;
    std::map<std::string, base::RawJson> extra;
    bool safe;
  } cases[] = {
      {"missing", {}, true},
      {"a text", {{kTunnelsBusyKey, base::RawJson(R"("3")")}}, true},
      {"zero", {{kTunnelsBusyKey, base::RawJson("0")}}, true},
      {"negative", {{kTunnelsBusyKey, base::RawJson("-2")}}, true},
      {"two", {{kTunnelsBusyKey, base::RawJson("2")}}, false},
      {"a fraction", {{kTunnelsBusyKey, base::RawJson("0.5")}}, false},
      {"another key", {{"sessions", base::RawJson("4")}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    checker_->SetBusy(7);  // active_tasks is not what the tunnels kind reads
    // Set after the busy count, so the answer carries both: 7 active tasks that must be ignored
    // and the member under test.
    checker_->SetExtra(c.extra);
    EXPECT_EQ(Ask(base::Context::Background(), TunnelsBusyCount), c.safe);
  }
}

// --- the kinds against the update server ----------------------------------

std::shared_ptr<models::ServerConfig> Server(bool monitoring = false, bool topology = false, bool proctrack = false) {
  // With the defaults the configuration is present but all three switches are clear. That is
  // enough to start actions and tunnels and keeps monitoring and observability off.
  auto c = std::make_shared<models::ServerConfig>();
  c->monitoring_enabled = monitoring;
  c->topology_discovery_enabled = topology;
  c->process_tracking_enabled = proctrack;
  return c;
}

class KindsTest : public ComponentFixture {
 protected:
  // Drops the references the fixture holds. A test that keeps its own pointer has to release that
  // one as well before the component is destroyed.
  void DestroyComponents() override { made_.clear(); }
  std::shared_ptr<Component> Make(std::string_view kind, ComponentConfig cfg = {}) {
    // An empty components_dir marks the default argument and is replaced by the fixture's
    // configuration; a test that prepared its own keeps it.
    if (cfg.components_dir.empty()) cfg = Config();
    // Set for both kinds of configuration, so the reporter test can look for these exact values in
    // the JSON.
    cfg.agent_build_id = "agent-build-5";
    cfg.group_uuid = "group-1";
    auto c = NewKindFactory()->Create(kind, cfg);
    // The streamed error is evaluated only when the expectation fails, so asking for it is fine on
    // a success.
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    // Kept in order of creation; some tests reach a component by its index here.
    made_.push_back(*c);
    return *c;
  }
  // The factory returns the general interface, while the tests need the base behind it. The cast
  // to a reference throws if the object is not a KindComponent.
  KindComponent& Kind(const std::shared_ptr<Component>& c) { return dynamic_cast<KindComponent&>(*c); }
  std::int64_t Pid(const std::shared_ptr<Component>& c) { return c->Status().pid; }
  std::size_t Count(const std::string& line) {
    const std::string log = LogText();
    std::size_t n = 0;
    // Counts each occurrence in the log text, which lets a test tell one switch-off line from a
    // repeated one.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  std::vector<std::shared_ptr<Component>> made_;
};

TEST_F(KindsTest, TheFactoryMakesEachKindUnderItsNamesAndRefusesOthers) {
  // The order matters: further down made_[0] is monitoring, made_[2] tunnels and made_[3] actions.
  for (const char* kind : {kMonitoringKind, kReporterKind, kTunnelsKind, kActionsKind, kObservabilityKind}) {
    auto c = Make(kind);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Name(), kind);
    EXPECT_EQ(Kind(c).Base().BinaryName(), std::string("quorvel-") + kind);
    EXPECT_FALSE(c->Status().enabled);  // a kind starts disabled
  }
  // Only the kinds with a busy state have a pre-restart check.
  EXPECT_TRUE(Kind(made_[2]).Base().HasPreRestartCheck());
  EXPECT_TRUE(Kind(made_[3]).Base().HasPreRestartCheck());
  EXPECT_FALSE(Kind(made_[0]).Base().HasPreRestartCheck());
  // Calls the factory directly, because the helper would itself record a failure for a kind that
  // is refused.
  auto unknown = NewKindFactory()->Create("inventory", Config());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("inventory"), std::string::npos);
  // The base's construction error comes through unchanged.
  ComponentConfig no_channel = Config();
  // Without a channel the base cannot be built, which makes the construction error reachable on
  // purpose.
  no_channel.channel.clear();
  auto failed = NewKindFactory()->Create(kTunnelsKind, no_channel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "component tunnels: no release channel");
}

TEST_F(KindsTest, EachKindStartsWithItsFeatureConfigurationOnlyWhenItsRuleSaysSo) {
  Publish("b1", {});
  auto actions = Make(kActionsKind);
  auto tunnels = Make(kTunnelsKind);
  auto reporter = Make(kReporterKind);
  // Before the first server configuration only the reporter runs.
  for (const auto& c : made_) QV_ASSERT_OK(c->Reconcile(base::Context::Background(), nullptr));
  // A null configuration returns early for actions and tunnels, but the reporter's reconcile does
  // not look at it.
  EXPECT_TRUE(reporter->Running());
  EXPECT_TRUE(reporter->Status().enabled);
  EXPECT_FALSE(actions->Running());
  EXPECT_FALSE(actions->Status().enabled);
  EXPECT_FALSE(tunnels->Running());

  // A configuration with every switch clear. None of these three kinds reads a switch, so all of
  // them must run afterwards.
  for (const auto& c : made_) QV_ASSERT_OK(c->Reconcile(base::Context::Background(), Server()));
  for (const auto& c : made_) {
    EXPECT_TRUE(c->Running()) << c->Name();
    EXPECT_TRUE(c->Status().enabled) << c->Name();
  }
  auto starts = Starts(3);
  // Exactly three starts across both passes: the reporter, up since the first, was not started
  // again by the second.
  ASSERT_EQ(starts.size(), 3u);
  std::map<std::string, std::string> feature;
  for (const auto& s : starts) {
    auto it = s.env.find(kEnvFeatureConfig);
    ASSERT_NE(it, s.env.end()) << s.argv0;
    // The variable must appear once in the environment; a second entry would leave it open which
    // one the process reads.
    ASSERT_EQ(it->second.size(), 1u);
    // Collected by program name because the three processes may report their starts in any order.
    feature[s.argv0] = it->second[0];
    // No command line arguments at all: the configuration travels in the environment.
    EXPECT_TRUE(s.args.empty());
  }
  const ComponentConfig cfg = Config();
  // Built from the same fields in the same order as the factory uses, so a mix-up of the record's
  // strings in Create would show as a different text.
  EXPECT_EQ(feature["quorvel-actions"], ActionsFeatureConfig({cfg.data_dir, cfg.proxy_url, nullptr}));
  EXPECT_EQ(feature["quorvel-tunnels"], TunnelsFeatureConfig({cfg.proxy_url, nullptr}));
  EXPECT_EQ(feature["quorvel-reporter"],
            ReporterFeatureConfig({cfg.agent_key, "agent-build-5", "group-1", cfg.data_dir}));

  // The agent's stop switches them off for good.
  for (const auto& c : made_) {
    // Each kind is checked to be stopped and disabled, and a further reconcile must fail although
    // the configuration would let it run.
    c->Stop();
    EXPECT_FALSE(c->Running());
    EXPECT_FALSE(c->Status().enabled);
    EXPECT_FALSE(c->Reconcile(base::Context::Background(), Server()));
  }
}

TEST_F(KindsTest, MonitoringFollowsItsSwitchAndStopsAProcessAnEarlierRunLeft) {
  Publish("b1", {kMonitoringKind});
  const std::string off_line = "monitoring: switched off by the server configuration";
  auto m = Make(kMonitoringKind);
  // Clear from the start: nothing runs, no switch-off line, disabled.
  for (int i = 0; i < 2; ++i) QV_ASSERT_OK(m->Reconcile(base::Context::Background(), Server(false)));
  // Two passes with the switch clear: the flag was false each time, so neither logs, and no
  // process has been started.
  EXPECT_FALSE(m->Running());
  EXPECT_FALSE(m->Status().enabled);
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(Count(off_line), 0u);
  // Without a configuration nothing changes.
  QV_ASSERT_OK(m->Reconcile(base::Context::Background(), nullptr));
  // Only shows that a null configuration does not start the kind; its switch was clear before.
  EXPECT_FALSE(m->Running());

  // On, off, on again: the bus stays open, the process comes back.
  QV_ASSERT_OK(m->Reconcile(base::Context::Background(), Server(true)));
  ASSERT_TRUE(m->Running());
  EXPECT_TRUE(m->Status().enabled);
  // Remembered to show later that the process really ended and that the next one is new.
  const auto first = Pid(m);
  auto starts = Starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argv0, "quorvel-monitoring");
  // Indexing creates an empty entry when the variable is missing, so empty here stands for not
  // set.
  EXPECT_TRUE(starts[0].env[kEnvFeatureConfig].empty());  // the monitoring kind has none
  QV_ASSERT_OK(m->Reconcile(base::Context::Background(), Server(false)));
  EXPECT_FALSE(m->Running());
  EXPECT_FALSE(testsupport::Alive(first));
  // One line for the change from on to off. The same reconcile once more must not add a second,
  // which the next count checks.
  EXPECT_EQ(Count(off_line), 1u);
  QV_ASSERT_OK(m->Reconcile(base::Context::Background(), Server(false)));
  EXPECT_EQ(Count(off_line), 1u);
  QV_ASSERT_OK(m->Reconcile(base::Context::Background(), Server(true)));
  ASSERT_TRUE(m->Running());
  const auto second = Pid(m);
  // A different process ID: the component was started anew and not merely marked enabled again.
  EXPECT_NE(second, first);

  // The agent ends without stopping it; the next run finds the switch clear.
  m->Detach();
  // Both references have to go, the fixture's and the local one, for the component to be
  // destroyed. The process must outlive it.
  made_.clear();
  m.reset();
  ASSERT_TRUE(testsupport::Alive(second));
  // The new component begins with enabled false and has started nothing, so it has no change to
  // act on. The leftover process ends only because the monitoring kind switches off even when it
  // was not on.
  auto next = Make(kMonitoringKind);
  QV_ASSERT_OK(next->Reconcile(base::Context::Background(), Server(false)));
  // Polled, as the end of a process started by the earlier component may take a moment to show.
  EXPECT_TRUE(Eventually([&] { return !testsupport::Alive(second); }));
  EXPECT_FALSE(next->Running());
}

TEST_F(KindsTest, ObservabilityRunsWhileEitherSwitchIsSet) {
  Publish("b1", {kObservabilityKind});
  auto o = Make(kObservabilityKind);
  // The third argument is process tracking, so the component runs on that switch alone.
  QV_ASSERT_OK(o->Reconcile(base::Context::Background(), Server(false, false, true)));
  ASSERT_TRUE(o->Running());
  EXPECT_TRUE(o->Status().enabled);
  // What the base holds, as opposed to what the process was given; the environment is compared
  // separately below.
  EXPECT_EQ(Kind(o).Base().FeatureConfig(), ObservabilityFeatureConfig(false, true));
  auto starts = Starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].env[kEnvFeatureConfig], std::vector<std::string>{ObservabilityFeatureConfig(false, true)});

  // The other switch only: the configuration follows, the process is kept
  // (it reads its configuration at start).
  const auto pid = Pid(o);
  // Exchanges the two switches in one step, with no pass in between where both are clear. The kind
  // stays enabled, so the process ID must not change.
  QV_ASSERT_OK(o->Reconcile(base::Context::Background(), Server(false, true, false)));
  EXPECT_EQ(Kind(o).Base().FeatureConfig(), ObservabilityFeatureConfig(true, false));
  EXPECT_EQ(Pid(o), pid);

  // Both clear: stopped once, with one line.
  const std::string off_line = "observability: switched off by the server configuration";
  // From one switch set to none: the callback finds the kind enabled before and logs.
  QV_ASSERT_OK(o->Reconcile(base::Context::Background(), Server()));
  EXPECT_FALSE(o->Running());
  EXPECT_FALSE(o->Status().enabled);
  EXPECT_FALSE(testsupport::Alive(pid));
  QV_ASSERT_OK(o->Reconcile(base::Context::Background(), Server()));
  // In the second pass the kind was already off and nothing ran, so the callback answered false
  // and logged nothing.
  EXPECT_EQ(Count(off_line), 1u);
}

TEST_F(KindsTest, ANewReleaseRestartsAKindWithoutCheckAtOnceAndABusyActionsComponentOnceIdle) {
  Publish("b1", {kReporterKind, kActionsKind});
  auto reporter = Make(kReporterKind);
  auto actions = Make(kActionsKind);
  // Idle at first, then busy before the new release is published, so the first reconcile that sees
  // b2 already meets a busy component.
  checker_->SetBusy(0);
  for (const auto& c : made_) QV_ASSERT_OK(c->Reconcile(base::Context::Background(), Server()));
  const auto reporter_pid = Pid(reporter);
  const auto actions_pid = Pid(actions);

  checker_->SetBusy(2);
  Publish("b2", {kReporterKind, kActionsKind});
  // Two passes, to show that a waiting update is not set up a second time; the watcher count below
  // must stay at 1.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : made_) QV_ASSERT_OK(c->Reconcile(base::Context::Background(), Server()));
  }
  // The reporter has no pre-restart check, so the reconcile moves it to the new build straight
  // away.
  EXPECT_EQ(reporter->Status().build_id, "b2");
  EXPECT_NE(Pid(reporter), reporter_pid);
  EXPECT_EQ(actions->Status().build_id, "b1");
  EXPECT_EQ(Pid(actions), actions_pid);
  EXPECT_EQ(Kind(actions).Base().UpdateWatchersStarted(), 1);
  // The component itself gives the same answer as the reconcile: busy with 2 tasks, so not to be
  // restarted.
  EXPECT_FALSE(actions->CanSafelyRestart(base::Context::Background()));
  auto calls = checker_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().component, "quorvel-actions");

  checker_->SetBusy(0);
  // No reconcile is called after the checker turns idle, so it must be the update watcher that
  // notices and restarts. That happens in the background, hence the polling.
  ASSERT_TRUE(Eventually([&] { return actions->Status().build_id == "b2" && actions->Running(); }));
  EXPECT_NE(Pid(actions), actions_pid);
  EXPECT_FALSE(testsupport::Alive(actions_pid));
  // Still the one watcher from before; the restart did not need another.
  EXPECT_EQ(Kind(actions).Base().UpdateWatchersStarted(), 1);
}

TEST_F(KindsTest, WithoutAHealthCheckerAnUpdateWaitsWhileTheProcessRuns) {
  Publish("b1", {kTunnelsKind});
  ComponentConfig cfg = Config();
  // The accessor exists but returns null, which the check treats as busy.
  cfg.get_health_checker = []() -> std::shared_ptr<HealthChecker> { return nullptr; };
  // This configuration has its components directory set, so the helper keeps it along with the
  // changed accessor.
  auto t = Make(kTunnelsKind, cfg);
  QV_ASSERT_OK(t->Reconcile(base::Context::Background(), Server()));
  const auto pid = Pid(t);
  Publish("b2", {kTunnelsKind});
  QV_ASSERT_OK(t->Reconcile(base::Context::Background(), Server()));
  // The status still names the old build and the process is the same one, while the base reports
  // an activation that is pending.
  EXPECT_EQ(t->Status().build_id, "b1");
  EXPECT_EQ(Pid(t), pid);
  EXPECT_TRUE(Kind(t).Base().PendingActivation());
  // The log line names the reason, which tells this refusal apart from one caused by a component
  // that answered busy.
  EXPECT_NE(LogText().find("quorvel-tunnels: the health checker is not available"), std::string::npos);
  // An explicit restart activates it all the same.
  QV_ASSERT_OK(t->Restart("test"));
  // Restart goes straight to the base and, as this shows, is not held back by the missing checker.
  EXPECT_EQ(t->Status().build_id, "b2");
}

}  // namespace
}  // namespace agent
