// The component registry over stand-in components: lookup, the appliance's
// component actions, parallel reconcile, the final stop and the status of
// the component processes.
#include "agent/registry.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "procrun/events.h"
#include "procrun/runner.h"
#include "support/process.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// A component whose answers the test sets and which records its calls.
class StubComponent final : public Component {
 public:
  // Starts out enabled and running. The uptime "0s" parses to zero, so a fresh stub is reported
  // without a start time.
  explicit StubComponent(std::string name) : name_(std::move(name)) {
    status_.name = name_;
    status_.enabled = true;
    status_.process_state = procrun::State::kRunning;
    status_.running = true;
    status_.uptime = "0s";
  }
  bool CanSafelyRestart(const base::Context&) override { return true; }
  std::optional<procrun::CgroupStats> CgroupStats() override { return cgroup; }
  base::Status CheckUpdate(const base::Context& ctx) override {
    Note("check_update");
    // Keeps the time left on the caller's context, from which a test can tell which limit the
    // registry set.
    if (auto d = ctx.Remaining()) deadline_left = *d;
    return result;
  }
  std::string Name() const override { return name_; }
  base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig> config) override {
    Note("reconcile");
    reconcile_ctx_done = ctx.Done();
    seen_config = config;
    // Without a barrier, Reconcile returns at once with the prepared result.
    if (barrier != nullptr) {
      // Waits (bounded) until every component of the pass has entered.
      barrier->fetch_add(1);
      met_all = testsupport::Eventually([&] { return barrier->load() >= barrier_size; }, std::chrono::seconds(10));
    }
    return reconcile_result;
  }
  base::Status Restart(const std::string& reason) override {
    Note("restart " + reason);
    return result;
  }
  // StopProcess sets `stopped`, which normally ends the run; running_after_stop overrides that to
  // play a process that survives its stop.
  bool Running() override { return running_after_stop || !stopped; }
  base::Status StartProcess() override {
    Note("start");
    return result;
  }
  ComponentStatus Status() override {
    std::lock_guard lk(mu);
    return status_;
  }
  // Noted in words of its own, so that a shutdown cannot be mistaken for StopProcess, which notes
  // "stop" and the reason.
  void Stop() override { Note("final stop"); }
  void StopProcess(const std::string& reason) override {
    Note("stop " + reason);
    stopped = true;
  }

  void SetStatus(ComponentStatus s) {
    std::lock_guard lk(mu);
    status_ = std::move(s);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls_;
  }
  // Shared by all stubs, because the order of calls across components cannot be seen from each
  // stub's own list. Recording is off while it is null.
  static std::vector<std::string>* journal;
  static std::mutex journal_mu;

  base::Status result = base::Ok();
  base::Status reconcile_result = base::Ok();
  std::atomic<int>* barrier = nullptr;
  int barrier_size = 0;
  bool met_all = false;
  // StartProcess and Restart do not clear this; a test that needs the stub running again resets
  // it.
  std::atomic<bool> stopped{false};
  bool running_after_stop = false;
  std::optional<procrun::CgroupStats> cgroup;
  std::shared_ptr<const models::ServerConfig> seen_config;
  bool reconcile_ctx_done = false;
  std::chrono::nanoseconds deadline_left{0};

 private:
  void Note(const std::string& what) {
    {
      // The block releases the stub's own mutex before the journal's is taken, so the two are
      // never held together here.
      std::lock_guard lk(mu);
      calls_.push_back(what);
    }
    std::lock_guard lk(journal_mu);
    if (journal) journal->push_back(name_ + " " + what);
  }
  std::mutex mu;
  std::string name_;
  ComponentStatus status_;
  std::vector<std::string> calls_;
};
std::vector<std::string>* StubComponent::journal = nullptr;
std::mutex StubComponent::journal_mu;

// Collects what the registry reports. The mutex is needed because ReconcileAll reports from the
// components' threads.
struct Recorded {
  std::mutex mu;
  std::vector<std::pair<std::string, sentry::Tags>> reports;
};

class RegistryTest : public ::testing::Test {
 protected:
  // The callback writes to rec_, which is declared ahead of registry_ and so is built before it
  // and destroyed after it.
  RegistryTest()
      : registry_([this](const base::Error& err, const sentry::Tags& tags) {
          std::lock_guard lk(rec_.mu);
          rec_.reports.emplace_back(err.message(), tags);
        }) {}
  // The registry and the test share the stub, so its answers can still be changed after it is
  // registered.
  std::shared_ptr<StubComponent> Add(const std::string& name) {
    auto c = std::make_shared<StubComponent>(name);
    registry_.Register(c);
    return c;
  }
  static models::ComponentActionMessage Action(std::string component, std::string action) {
    models::ComponentActionMessage m;
    m.type = "component_action";
    m.component = std::move(component);
    m.action = std::move(action);
    m.request_id = "req-9";
    // Far below the registry's 120 s, so an update check that followed the message would show in
    // deadline_left.
    m.timeout = 5;
    return m;
  }
  Recorded rec_;
  ComponentRegistry registry_;
};

TEST_F(RegistryTest, ComponentsKeepTheirOrderAndTheFirstOfANameIsFound) {
  auto a = Add("monitoring");
  auto b = Add("reporter");
  auto dup = Add("reporter");
  EXPECT_EQ(registry_.Components().size(), 3u);
  // With two components of one name, the earlier registration wins.
  EXPECT_EQ(registry_.GetComponent("reporter"), b);
  EXPECT_EQ(registry_.GetComponent("monitoring"), a);
  // The lookup is exact: case matters, and an empty name matches nothing here.
  EXPECT_EQ(registry_.GetComponent("Reporter"), nullptr);
  EXPECT_EQ(registry_.GetComponent(""), nullptr);
  registry_.Register(nullptr);
  EXPECT_EQ(registry_.Components().size(), 3u);
}

TEST_F(RegistryTest, ActionsReachTheComponentByShortAndByExecutableName) {
  auto c = Add("reporter");
  // `call` is the last note the stub should hold. For stop and restart it includes the reason,
  // which carries the request id from Action().
  struct Case {
    const char* action;
    const char* call;
  } cases[] = {{"start", "start"},
               {"stop", "stop component action from the appliance (request req-9)"},
               {"restart", "restart component action from the appliance (request req-9)"},
               {"check_update", "check_update"}};
  for (const char* name : {"reporter", "quorvel-reporter"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(name) + " " + k.action);
      // The stop of the round before left this set. Cleared, the next stop succeeds only if
      // StopProcess is really called.
      c->stopped = false;
      auto st = registry_.HandleComponentAction(Action(name, k.action));
      EXPECT_TRUE(st) << st.error().message();
      ASSERT_FALSE(c->Calls().empty());
      EXPECT_EQ(c->Calls().back(), k.call);
    }
  }
  // The update check gets 120 s whatever the message says.
  EXPECT_GT(c->deadline_left, 110s);
  // Ten seconds of slack below the limit allow for a slow machine, while the message's 5 s would
  // still fail the check.
  EXPECT_LE(c->deadline_left, 120s);
  // A component's failure is the action's failure.
  c->result = base::Fail("restart refused");
  // The component's error comes back as it is, with no text added by the registry.
  auto st = registry_.HandleComponentAction(Action("reporter", "restart"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restart refused");
}

TEST_F(RegistryTest, UnknownActionsAndNamesFailWithClearErrors) {
  auto c = Add("reporter");
  // The name is resolved before the action is looked at, so an unknown name is the error even with
  // a valid action. Both are case-sensitive, the error shows the name without its lower-case
  // prefix, and a line break in it appears escaped.
  struct Case {
    const char* component;
    const char* action;
    const char* error;
  } cases[] = {
      {"reporter", "Start", R"(unknown action "Start" for component "reporter")"},
      {"quorvel-reporter", "reboot", R"(unknown action "reboot" for component "reporter")"},
      {"reporter", "", R"(unknown action "" for component "reporter")"},
      {"agent", "restart", R"(no component named "agent")"},
      {"quorvel-", "start", R"(no component named "")"},
      {"quorvel-nothing", "start", R"(no component named "nothing")"},
      {"QUORVEL-reporter", "start", R"(no component named "QUORVEL-reporter")"},
      {"bad\nname", "start", R"(no component named "bad\nname")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    auto st = registry_.HandleComponentAction(Action(k.component, k.action));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), k.error);
  }
  // A rejected request must not touch the component that is registered.
  EXPECT_TRUE(c->Calls().empty());
}

TEST_F(RegistryTest, StopFailsWhenTheProcessStillRunsAfterIt) {
  auto c = Add("tunnels");
  // StopProcess is still called and recorded; only the Running() check after it turns the action
  // into a failure.
  c->running_after_stop = true;
  auto st = registry_.HandleComponentAction(Action("quorvel-tunnels", "stop"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(component "tunnels" is still running after the stop)");
  // From here Running() follows `stopped` alone, so the same request now succeeds.
  c->running_after_stop = false;
  EXPECT_TRUE(registry_.HandleComponentAction(Action("tunnels", "stop")));
}

TEST_F(RegistryTest, ReconcileAllRunsInParallelAndCountsTheFailures) {
  // With no components there is nothing to do: the pass succeeds, even with a null configuration.
  EXPECT_TRUE(registry_.ReconcileAll(base::Context::Background(), nullptr));
  auto config = std::make_shared<const models::ServerConfig>();
  std::vector<std::shared_ptr<StubComponent>> all;
  // Counts the components that have entered Reconcile; all five stubs share it.
  std::atomic<int> entered{0};
  for (const char* n : {"monitoring", "reporter", "tunnels", "actions", "observability"}) {
    all.push_back(Add(n));
    all.back()->barrier = &entered;
    // Must equal the number of names above. Were the components reconciled one after another, the
    // first would wait its 10 s alone and leave met_all false.
    all.back()->barrier_size = 5;
  }
  // Positions 1 and 3 are "reporter" and "actions", the two names expected in the reports below.
  all[1]->reconcile_result = base::Fail("download failed");
  all[3]->reconcile_result = base::Fail("start failed");
  auto st = registry_.ReconcileAll(base::Context::Background(), config);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "2 of 5 components failed to reconcile");
  for (const auto& c : all) {
    // Each saw all five reconciling at the same time.
    EXPECT_TRUE(c->met_all) << c->Name();
    EXPECT_EQ(c->seen_config, config);
  }
  std::lock_guard lk(rec_.mu);
  ASSERT_EQ(rec_.reports.size(), 2u);
  // Keyed by name because the threads may report in either order.
  std::map<std::string, std::string> by_name;
  for (const auto& [text, tags] : rec_.reports) {
    EXPECT_EQ(tags.at("component"), kRegistryComponent);
    EXPECT_EQ(tags.at("step"), kStepReconcile);
    // The reported text is the component's bare error; the component's name travels only in the
    // tags.
    by_name[tags.at(kTagComponentName)] = text;
  }
  EXPECT_EQ(by_name, (std::map<std::string, std::string>{{"reporter", "download failed"}, {"actions", "start failed"}}));
}

TEST_F(RegistryTest, StopAllStopsEachInRegistrationOrder) {
  std::vector<std::string> journal;
  // Points at a local variable, so it is set back to null before the test ends; later stubs would
  // otherwise write to a dead vector.
  StubComponent::journal = &journal;
  Add("monitoring");
  Add("reporter");
  Add("tunnels");
  registry_.StopAll();
  StubComponent::journal = nullptr;
  EXPECT_EQ(journal, (std::vector<std::string>{"monitoring final stop", "reporter final stop", "tunnels final stop"}));
}

TEST_F(RegistryTest, SubprocessStatusesMapStatesAndMeasureRunningProcesses) {
  EXPECT_TRUE(registry_.SubprocessStatuses().empty());
  // A real process to measure: a child of this test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only sleeps until it is killed. Should pause return, _exit ends it without running
  // the test program's exit handlers.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // One row per mapping. The first shows that "disabled" hides the process state, and the third
  // and sixth that an open circuit and a failed process share the word "failed". The checks below
  // use positions in this table: 1 is the running one, 7 the one with a cgroup figure.
  struct Case {
    const char* name;
    bool enabled;
    procrun::State state;
    const char* wire;
  } cases[] = {
      {"monitoring", false, procrun::State::kStopped, "disabled"},
      {"reporter", true, procrun::State::kRunning, "running"},
      {"tunnels", true, procrun::State::kCircuitOpen, "failed"},
      {"actions", true, procrun::State::kNotStarted, "not_running"},
      {"observability", true, procrun::State::kStopping, "stopping"},
      {"extra1", true, procrun::State::kFailed, "failed"},
      {"extra2", true, procrun::State::kStopped, "stopped"},
      {"extra3", true, procrun::State::kStarting, "starting"},
  };
  std::map<std::string, std::shared_ptr<StubComponent>> by;
  for (const auto& k : cases) {
    auto c = Add(k.name);
    ComponentStatus s;
    s.name = k.name;
    s.enabled = k.enabled;
    s.process_state = k.state;
    // Only "reporter" is in the running state, so it alone gets the child's PID and an uptime.
    s.running = k.state == procrun::State::kRunning;
    s.pid = s.running ? child : 0;
    s.uptime = s.running ? "1h2m3.9s" : "0s";
    s.version = "1.2";
    s.build_id = "b9";
    s.channel = "stable";
    s.circuit_state = "closed";
    s.restart_count = 2;
    c->SetStatus(s);
    by[k.name] = c;
  }
  // A resource-control figure replaces the process's own.
  procrun::CgroupStats cg;
  // Given to a component that has no PID, which shows that the figure counts without a process to
  // measure.
  cg.memory_current_bytes = 12345;
  by["extra3"]->cgroup = cg;

  // Together with a second reading after the call, this brackets the moment the registry took as
  // its present.
  const base::Time before = base::Time::Now();
  auto list = registry_.SubprocessStatuses();
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& p = list[i];
    EXPECT_EQ(p.name, std::string("quorvel-") + cases[i].name);
    EXPECT_EQ(p.state, cases[i].wire);
    EXPECT_EQ(p.restart_count, 2);
    EXPECT_EQ(p.version, "1.2");
    EXPECT_EQ(p.build_id, "b9");
    EXPECT_EQ(p.update_channel, "stable");
    EXPECT_EQ(p.circuit_breaker_state, "closed");
  }
  const auto& running = list[1];
  EXPECT_EQ(running.pid, child);
  // 3600 + 120 + 3 seconds; the 0.9 is cut off.
  EXPECT_EQ(running.uptime_seconds, 3723);
  // One second more than the uptime leaves room for rounding when the times are compared in whole
  // seconds.
  EXPECT_GE(running.started_at.Unix(), before.Add(-3724s).Unix());
  EXPECT_LE(running.started_at.Unix(), base::Time::Now().Add(-3723s).Unix());
  EXPECT_GT(running.memory_bytes, 0);
  EXPECT_GT(running.memory_percent, 0.0);
  EXPECT_GE(running.cpu_percent, 0.0);
  EXPECT_EQ(list[7].memory_bytes, 12345);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == 1) continue;
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(list[i].pid, 0);
    EXPECT_EQ(list[i].uptime_seconds, 0);
    EXPECT_TRUE(list[i].started_at.IsZero());
    // Position 7 is left out because its memory comes from the cgroup figure checked above.
    if (i != 7) {
      EXPECT_EQ(list[i].memory_bytes, 0);
    }
    EXPECT_EQ(list[i].cpu_percent, 0.0);
    EXPECT_EQ(list[i].memory_percent, 0.0);
  }
  // Only the running child was opened; rows with PID 0 never reach the cache.
  EXPECT_EQ(registry_.CachedProcessCount(), 1u);

  // The process ends: its handle is dropped at the next collection.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaps the child, so no zombie stays behind under its PID.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The registry learns of the end only through Status(), so each stub has to say that it no
  // longer runs.
  for (auto& [name, c] : by) {
    ComponentStatus s = c->Status();
    s.running = false;
    s.pid = 0;
    s.process_state = procrun::State::kFailed;
    c->SetStatus(s);
  }
  list = registry_.SubprocessStatuses();
  // No status named a live PID in this pass, so the purge at its end emptied the cache.
  EXPECT_EQ(registry_.CachedProcessCount(), 0u);
  EXPECT_EQ(list[1].state, "failed");
  EXPECT_EQ(list[1].memory_bytes, 0);
}

TEST_F(RegistryTest, AnUptimeThatDoesNotParseCountsAsNone) {
  auto c = Add("reporter");
  ComponentStatus s = c->Status();
  // Not a duration, so the registry keeps its 0; the row itself must still be there.
  s.uptime = "forever";
  c->SetStatus(s);
  auto list = registry_.SubprocessStatuses();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uptime_seconds, 0);
  EXPECT_TRUE(list[0].started_at.IsZero());
}

}  // namespace
}  // namespace agent
