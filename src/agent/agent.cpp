// Construction, error reports, the shared state the loops and callbacks
// read, and the commands that run instead of the agent's run.
#include "agent/agent.h"

#include <chrono>
#include <utility>

#include "agent/agent_internal.h"
#include "logger/logger.h"

namespace agent {

base::Result<std::shared_ptr<Agent>> Agent::New(std::string config_path, std::string version, std::string build_id,
                                                bool debug, bool one_shot, bool skip_health_task,
                                                AgentOptions options) {
  return std::shared_ptr<Agent>(new Agent(std::move(config_path), std::move(version), std::move(build_id), debug,
                                          one_shot, skip_health_task, std::move(options)));
}

Agent::Agent(std::string config_path, std::string version, std::string build_id, bool debug, bool one_shot,
             bool skip_health_task, AgentOptions options)
    : opts_(std::move(options)),
      version_(std::move(version)),
      build_id_(std::move(build_id)),
      debug_(debug),
      one_shot_(one_shot),
      skip_health_task_(skip_health_task),
      manager_(config_path.empty() ? config::DefaultConfigPath() : std::move(config_path)),
      platform_(opts_.platform ? opts_.platform : std::make_shared<platform::WindowsPlatform>()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  std::tie(restart_ctx_, request_restart_) = base::WithCancel(base::Context::Background());
}

Agent::~Agent() {
  cancel_();
  request_restart_();
  // An agent dropped without Stop (a failed start, tests) must not leave its
  // link dialling: the dial task would outlive the process's globals.
  if (websocket_) (void)websocket_->Close();
  if (websocket_connect_done_ && !websocket_connect_done_->Wait(base::Context::Background(), std::chrono::seconds(10)))
    logger::Warnf("the WebSocket connect task did not end within 10 s");
  // Nor its pipe server listening: the link and the router may still hold it.
  if (pipe_server_) (void)pipe_server_->Stop();
}

void Agent::Report(const base::Error& err, const sentry::Tags& tags) const {
  if (opts_.report_error) {
    opts_.report_error(err, tags);
  } else {
    sentry::CaptureError(err, tags);
  }
}

std::shared_ptr<const models::ServerConfig> Agent::ServerConfig() const {
  std::shared_lock lk(server_config_mu_);
  return server_config_;
}

std::shared_ptr<quorvel::Client> Agent::ApplianceClient() const {
  if (auto rest = std::dynamic_pointer_cast<RestAppliance>(appliance_)) return rest->Client();
  return nullptr;
}

void Agent::RequestTunnelRefresh() {
  std::lock_guard lk(tunnel_mu_);
  tunnel_refresh_ = true;
  ++tunnel_refresh_gen_;
}

bool Agent::TunnelRefreshPending() const {
  std::lock_guard lk(tunnel_mu_);
  return tunnel_refresh_;
}

void Agent::SetTunnelState(std::string state) {
  std::unique_lock lk(tunnel_state_mu_);
  tunnel_state_ = std::move(state);
}

std::string Agent::TunnelState() const {
  std::shared_lock lk(tunnel_state_mu_);
  return tunnel_state_;
}

}  // namespace agent
