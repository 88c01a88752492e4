#pragma once
// The five component kinds. Each holds one BaseComponent and adds when its
// component is to run (its rule against the server configuration), the
// feature configuration it hands to the process as JSON, and, for the
// actions and tunnels kinds, the pre-restart check that asks the running
// component over the pipe whether it is busy.
//
// Each kind's own mutex guards only its flags (enabled and, for
// observability, the two switches as last seen); the status reads of the
// heartbeat and the registry take it on other tasks. It is a leaf lock:
// nothing is called while it is held.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base_component.h"
#include "agent/component.h"
#include "agent/pieces.h"
#include "ipc/health_check.h"

namespace agent {

// Short names of the kinds; each executable is kExecutablePrefix + the name.
inline constexpr char kActionsKind[] = "actions";
inline constexpr char kMonitoringKind[] = "monitoring";
inline constexpr char kObservabilityKind[] = "observability";
inline constexpr char kReporterKind[] = "reporter";
inline constexpr char kTunnelsKind[] = "tunnels";

// The stop reason when the server configuration switches a kind off.
inline constexpr char kSwitchedOffReason[] = "switched off by the server configuration";
// The member of the tunnels component's health answer ("extra") that counts
// its open sessions; busy while above 0.
inline constexpr char kTunnelsBusyKey[] = "active_tunnels";

// Construction records of the kinds that need more than ComponentConfig.
struct ActionsComponentConfig {
  std::string data_path;
  std::string proxy_url;  // may carry credentials
  HealthCheckerAccessor get_health_checker;  // may be null
};
struct ReporterComponentConfig {
  std::string agent_key;  // secret: only ever in the process's environment
  std::string agent_build_id;
  std::string group_uuid;
  std::string data_path;
};
struct TunnelsComponentConfig {
  std::string proxy_url;  // may carry credentials
  HealthCheckerAccessor get_health_checker;  // may be null
};

// The feature configurations as their processes read them (JSON text).
std::string ActionsFeatureConfig(const ActionsComponentConfig& meta);
std::string TunnelsFeatureConfig(const TunnelsComponentConfig& meta);
std::string ReporterFeatureConfig(const ReporterComponentConfig& meta);
std::string ObservabilityFeatureConfig(bool topology_enabled, bool proctrack_enabled);

// How a health answer tells that the component is busy: above 0 is the
// number of tasks or sessions under way.
using BusyCount = std::function<double(const ipc::HealthCheckResponse&)>;
// The actions component: its "active_tasks".
double ActionsBusyCount(const ipc::HealthCheckResponse& reply);
// The tunnels component: the JSON number under kTunnelsBusyKey in "extra";
// 0 when it is missing or no number.
double TunnelsBusyCount(const ipc::HealthCheckResponse& reply);

// The pre-restart check of the actions and tunnels kinds: asks the
// component (`binary`, its pipe name) through the accessor's checker within
// `limit`, or less when `ctx` has less time left. Not safe without a
// checker, without time left, or when the check fails while the process
// runs; safe when the check fails for a process that is not running, and
// when the answer counts nothing under way.
bool HealthCheckAllowsRestart(const base::Context& ctx, std::string_view binary,
                              const HealthCheckerAccessor& get_checker, std::chrono::nanoseconds limit,
                              const std::function<bool()>& running, const BusyCount& busy);

// What every kind does alike: the operations of Component that are the
// base's, the enabled flag and the final stop.
class KindComponent : public Component {
 public:
  ~KindComponent() override;

  bool CanSafelyRestart(const base::Context& ctx) override { return base_->CanSafelyRestart(ctx); }
  std::optional<procrun::CgroupStats> CgroupStats() override { return base_->CgroupStats(); }
  base::Status CheckUpdate(const base::Context& ctx) override { return base_->CheckUpdate(ctx); }
  std::string Name() const override { return base_->Name(); }
  base::Status Restart(const std::string& reason) override { return base_->Restart(reason); }
  bool Running() override;
  base::Status StartProcess() override { return base_->StartProcess(); }
  ComponentStatus Status() override;
  void Stop() override;
  void StopProcess(const std::string& reason) override { base_->StopProcess(reason); }
  void Detach() override { base_->Detach(); }

  BaseComponent& Base() { return *base_; }
  bool Enabled();
  // Construction only: the base the kind works with.
  void AdoptBase(std::unique_ptr<BaseComponent> base);

 protected:
  KindComponent() = default;
  // Sets `enabled` and returns what it was.
  bool SetEnabled(bool on);

  std::unique_ptr<BaseComponent> base_;
  std::mutex mu_;         // guards enabled_ (and a kind's own flags)
  bool enabled_ = false;  // the last reconcile wanted the component to run
};

class ActionsComponent final : public KindComponent {
 public:
  base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig> server_config) override;

 private:
  friend base::Result<std::shared_ptr<ActionsComponent>> NewActionsComponent(ComponentConfig, ActionsComponentConfig);
  ActionsComponentConfig meta_;
};

class MonitoringComponent final : public KindComponent {
 public:
  base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig> server_config) override;

 private:
  friend base::Result<std::shared_ptr<MonitoringComponent>> NewMonitoringComponent(ComponentConfig);
};

class ObservabilityComponent final : public KindComponent {
 public:
  base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig> server_config) override;

 private:
  friend base::Result<std::shared_ptr<ObservabilityComponent>> NewObservabilityComponent(ComponentConfig);
  bool topology_enabled_ = false;   // guarded by mu_
  bool proctrack_enabled_ = false;  // guarded by mu_
};

class ReporterComponent final : public KindComponent {
 public:
  base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig> server_config) override;

 private:
  friend base::Result<std::shared_ptr<ReporterComponent>> NewReporterComponent(ComponentConfig,
                                                                               ReporterComponentConfig);
  ReporterComponentConfig meta_;
};

class TunnelsComponent final : public KindComponent {
 public:
  base::Status Reconcile(const base::Context& ctx, std::shared_ptr<const models::ServerConfig> server_config) override;

 private:
  friend base::Result<std::shared_ptr<TunnelsComponent>> NewTunnelsComponent(ComponentConfig, TunnelsComponentConfig);
  TunnelsComponentConfig meta_;
};

// Each fails with the base's construction error (then no kind is made).
base::Result<std::shared_ptr<ActionsComponent>> NewActionsComponent(ComponentConfig config,
                                                                    ActionsComponentConfig meta);
base::Result<std::shared_ptr<MonitoringComponent>> NewMonitoringComponent(ComponentConfig config);
base::Result<std::shared_ptr<ObservabilityComponent>> NewObservabilityComponent(ComponentConfig config);
base::Result<std::shared_ptr<ReporterComponent>> NewReporterComponent(ComponentConfig config,
                                                                      ReporterComponentConfig meta);
base::Result<std::shared_ptr<TunnelsComponent>> NewTunnelsComponent(ComponentConfig config,
                                                                    TunnelsComponentConfig meta);

// The agent's factory of the five kinds; the kinds' records are filled from
// ComponentConfig (data directory, proxy, key, build ID, group, health-checker
// accessor). An unknown kind fails.
std::shared_ptr<ComponentFactory> NewKindFactory();

}  // namespace agent
