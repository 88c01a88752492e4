/*
 * Keeps the agent's components in one list and works on them from outside the list's lock: each
 * operation first takes a copy, or one shared pointer, and then calls the components. Reconciling
 * gives each component its own thread and joins them all before it counts failures, while stopping
 * and detaching go one by one. Status collection turns each component's own status into the wire
 * form, measures live processes through cached handles keyed by PID, and ends by dropping the
 * handles whose PID was not live in that pass.
 */
#include "agent/registry.h"

#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/base_component.h"
#include "agent/duration_text.h"
#include "base/task.h"
#include "logger/logger.h"
#include "os/procstats.h"
#include "procrun/events.h"
#include "procrun/runner.h"

namespace agent {

namespace {

// A name or action from the appliance as it appears in an error text:
// quoted, escaped and cut, whatever it holds.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kMax = 64;
  // The cut counts bytes of the raw text, before escaping. A name of 65 bytes appears as its first
  // 64 in quotes, with the dots after the closing quote.
  if (text.size() <= kMax) return fmt::format("{:?}", text);
  return fmt::format("{:?}...", text.substr(0, kMax));
}

}  // namespace

std::string WireState(const ComponentStatus& status) {
  using procrun::State;
  // Checked before the process state, so a component that is not enabled reads "disabled" even
  // while its process is in some other state.
  if (!status.enabled) return kDisabledState;
  switch (status.process_state) {
    // An open circuit goes out as "failed", the same word a failed process gets; the circuit
    // itself is reported separately in circuit_breaker_state.
    case State::kCircuitOpen:
      return "failed";
    case State::kNotStarted:
      return "not_running";
    default:
      return std::string(procrun::ToString(status.process_state));
  }
}

ComponentRegistry::ComponentRegistry(ReportFunc report) : report_(std::move(report)) {
  // With a default in place, ReconcileAll can call report_ without testing it for null.
  if (!report_) report_ = [](const base::Error& err, const sentry::Tags& tags) { sentry::CaptureError(err, tags); };
}

ComponentRegistry::~ComponentRegistry() = default;

void ComponentRegistry::Register(std::shared_ptr<Component> component) {
  if (!component) return;
  // Taken before the pointer is moved into the list, since `component` is null afterwards and the
  // log line still needs the name.
  const std::string name = component->Name();
  {
    std::lock_guard lk(mu_);
    components_.push_back(std::move(component));
  }
  logger::Infof("component {} registered", name);
}

std::shared_ptr<Component> ComponentRegistry::GetComponent(std::string_view name) const {
  std::lock_guard lk(mu_);
  for (const auto& c : components_) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Component>> ComponentRegistry::Components() const {
  std::lock_guard lk(mu_);
  return components_;
}

base::Status ComponentRegistry::ReconcileAll(const base::Context& ctx,
                                             const std::shared_ptr<const models::ServerConfig>& server_config) {
  // The tasks refer to this copy, so a component registered meanwhile waits for the next pass.
  const auto list = Components();
  if (list.empty()) return base::Ok();
  // One slot per component, written only by that component's task.
  std::vector<std::optional<base::Error>> errors(list.size());
  std::vector<std::thread> tasks;
  tasks.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Everything but `i` is captured by reference. That holds only because all threads are joined
    // before this function returns; `i` must be a copy, as the loop goes on changing it.
    tasks.push_back(base::StartTask("reconcile-" + list[i]->Name(), [&, i] {
      const auto& c = list[i];
      const std::string name = c->Name();
      std::optional<base::Error> failure;
      const bool ok = base::RunGuarded("reconcile " + name, [&] {
        if (auto st = c->Reconcile(ctx, server_config); !st) failure = st.error();
      });
      // When the guarded call did not run to its end there may be no error to read, so a general
      // one stands in and the component still counts as failed.
      if (!ok) failure = base::Error("reconcile failed unexpectedly");
      if (!failure) return;
      logger::Warnf("reconciling component {} failed: {}", name, *failure);
      // Runs on the component's own thread, so several reports can arrive at once and a ReportFunc
      // must cope with that.
      report_(*failure, {{sentry::kTagComponent, kRegistryComponent},
                         {sentry::kTagStep, kStepReconcile},
                         {kTagComponentName, name}});
      errors[i] = base::Error::Wrap(*failure, fmt::format("component {}", name));
    }));
  }
  // The slots in `errors` may be read only after these joins.
  for (auto& t : tasks) t.join();
  int failed = 0;
  for (const auto& e : errors) failed += e ? 1 : 0;
  if (failed > 0) return base::Failf("{} of {} components failed to reconcile", failed, list.size());
  return base::Ok();
}

void ComponentRegistry::StopAll() {
  for (const auto& c : Components()) {
    logger::Infof("stopping component {}", c->Name());
    c->Stop();
  }
}

void ComponentRegistry::DetachAll() {
  for (const auto& c : Components()) c->Detach();
}

base::Status ComponentRegistry::HandleComponentAction(const models::ComponentActionMessage& message) {
  std::string_view name = message.component;
  // "quorvel-reporter" becomes "reporter", while "quorvel-" alone becomes an empty name, which is
  // then looked up like any other.
  if (name.size() >= kExecutablePrefix.size() && name.starts_with(kExecutablePrefix)) {
    name.remove_prefix(kExecutablePrefix.size());
  }
  auto component = GetComponent(name);
  if (!component) return base::Fail("no component named " + Quoted(name));
  const std::string reason = fmt::format("component action from the appliance (request {})", message.request_id);
  if (message.action == "start") return component->StartProcess();
  if (message.action == "stop") {
    component->StopProcess(reason);
    // A stop that did not end the process is no success. (While its kind
    // stays enabled, the next reconcile starts the component again.)
    if (component->Running()) return base::Failf("component {} is still running after the stop", Quoted(name));
    return base::Ok();
  }
  if (message.action == "restart") return component->Restart(reason);
  if (message.action == "check_update") {
    // The limit comes from the registry's own field; message.timeout is not consulted.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), check_update_timeout);
    auto st = component->CheckUpdate(ctx);
    cancel();
    return st;
  }
  return base::Fail(fmt::format("unknown action {} for component {}", Quoted(message.action), Quoted(name)));
}

std::vector<models::SubprocessStatus> ComponentRegistry::SubprocessStatuses() {
  const auto list = Components();
  std::vector<models::SubprocessStatus> out;
  out.reserve(list.size());
  std::set<std::int64_t> live;
  // Read once, so the start times of all rows are counted back from the same moment.
  const base::Time now = base::Time::Now();
  for (const auto& c : list) {
    const ComponentStatus s = c->Status();
    models::SubprocessStatus p;
    p.name = std::string(kExecutablePrefix) + s.name;
    p.pid = static_cast<int>(s.pid);
    p.state = WireState(s);
    std::int64_t uptime = 0;
    // Cut to whole seconds: "1h2m3.9s" gives 3723. Text that does not parse leaves 0, and then
    // neither the uptime nor the start time is set.
    if (auto d = ParseDuration(s.uptime)) uptime = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    if (uptime > 0) {
      p.uptime_seconds = uptime;
      p.started_at = now.Add(-std::chrono::seconds(uptime));
    }
    p.restart_count = s.restart_count;
    p.circuit_breaker_state = s.circuit_state;
    p.version = s.version;
    p.build_id = s.build_id;
    p.update_channel = s.channel;
    // Only such a PID enters `live`; a handle cached for a component that has since stopped is
    // thereby dropped at the end of the pass.
    if (s.pid > 0 && s.running) {
      live.insert(s.pid);
      if (auto proc = GetOrCreateProc(s.pid)) {
        // Each figure is taken on its own, so one that cannot be read leaves its field at the
        // default without losing the others.
        if (auto cpu = proc->CPUPercent()) p.cpu_percent = *cpu;
        if (auto rss = proc->ResidentBytes()) p.memory_bytes = *rss;
        if (auto share = proc->MemoryPercent()) p.memory_percent = *share;
      }
    }
    // Comes after the process's own figure in order to replace it, and applies even without a
    // running process. A reading of zero replaces nothing, and memory_percent stays the process's
    // own.
    if (auto cg = c->CgroupStats(); cg && cg->memory_current_bytes > 0) p.memory_bytes = cg->memory_current_bytes;
    out.push_back(std::move(p));
  }
  PurgeStalePIDs(live);
  return out;
}

std::shared_ptr<os::ProcessStats> ComponentRegistry::GetOrCreateProc(std::int64_t pid) {
  std::lock_guard lk(proc_cache_mu_);
  if (auto it = proc_cache_.find(pid); it != proc_cache_.end()) {
    // A handle of a process that ended, its PID since given to another.
    if (it->second->SameProcess()) return it->second;
    proc_cache_.erase(it);
  }
  auto proc = os::ProcessStats::Open(pid);
  // A failed open is not cached, so the next collection tries the PID again.
  if (!proc) return nullptr;
  proc_cache_[pid] = *proc;
  return *proc;
}

void ComponentRegistry::PurgeStalePIDs(const std::set<std::int64_t>& live) {
  std::lock_guard lk(proc_cache_mu_);
  for (auto it = proc_cache_.begin(); it != proc_cache_.end();) {
    if (live.contains(it->first)) {
      ++it;
    } else {
      // erase returns the next entry; the erased iterator must not be advanced.
      it = proc_cache_.erase(it);
    }
  }
}

std::size_t ComponentRegistry::CachedProcessCount() {
  std::lock_guard lk(proc_cache_mu_);
  return proc_cache_.size();
}

}  // namespace agent
