// What the message router reports to the agent: the tunnels component's
// tunnel state and jump-proxy requests, and component registrations.
#include "agent/agent.h"
#include "config/redact.h"
#include "ipc/vocabulary.h"
#include "logger/logger.h"

namespace agent {

namespace {

// States after which the tunnel has no target any more.
bool ClearsTarget(std::string_view state) {
  return state == "error" || state == "stopped" || state == "cooldown" || state == "exhausted" ||
         state == "disconnected";
}

// Failure states that ask for a fresh configuration (rate-limited).
bool AsksForRefresh(std::string_view state) {
  return state == "error" || state == "cooldown" || state == "exhausted" || state == "disconnected";
}

}  // namespace

void Agent::HandleTunnelState(const std::string& state, const std::string& jump_proxy_url) {
  if (jump_proxy_url.empty()) {
    logger::Infof("tunnels component: tunnel {}", state);
  } else {
    logger::Infof("tunnels component: tunnel {} ({})", state, config::RedactURL(jump_proxy_url));
  }
  {
    std::unique_lock lk(tunnel_state_mu_);
    tunnel_state_ = state;
    if (ClearsTarget(state)) {
      tunnel_target_.clear();
    } else if (state == "connected" && !jump_proxy_url.empty()) {
      tunnel_target_ = jump_proxy_url;
    }
  }
  if (state == "jwt_expired") {
    // A fresh configuration carries a fresh token.
    logger::Warnf("the tunnel's token has expired; fetching a fresh configuration");
    RequestSync();
    return;
  }
  if (!AsksForRefresh(state)) return;
  const TunnelTime now = TunnelNow();
  TunnelTime next;
  {
    std::lock_guard lk(tunnel_mu_);
    next = next_tunnel_rerequest_;
    if (now >= next) {
      next_tunnel_rerequest_ = now + opts_.tunnel_timings.rerequest_gap;
      tunnel_refresh_ = true;
      ++tunnel_refresh_gen_;
    }
  }
  if (now < next) {
    logger::Debugf("tunnel {}: a fresh configuration was asked for less than {} s ago", state,
                   std::chrono::duration_cast<std::chrono::seconds>(opts_.tunnel_timings.rerequest_gap).count());
    return;
  }
  const bool pending = sync_now_.IsRaised();
  sync_now_.Raise();
  if (!pending) logger::Infof("tunnel {}: fetching a fresh configuration", state);
}

void Agent::HandleJumpProxyRequest(const std::string& required_jump_proxy_url) {
  if (required_jump_proxy_url.empty()) {
    logger::Debugf("tunnels component asks for a jump proxy without naming one");
    return;
  }
  logger::Warnf("tunnels component needs the jump proxy {}; fetching a fresh configuration",
                config::RedactURL(required_jump_proxy_url));
  RequestTunnelRefresh();
  {
    std::unique_lock lk(tunnel_state_mu_);
    tunnel_target_.clear();
  }
  RequestSync();
}

void Agent::HandleComponentRegistered(const std::string& component) {
  if (component != ipc::kTunnelsComponent) return;
  logger::Infof("tunnels component registered on the pipe");
  {
    std::unique_lock lk(tunnel_state_mu_);
    tunnel_state_.clear();
    tunnel_target_.clear();
  }
  {
    std::lock_guard lk(tunnel_mu_);
    last_tunnel_configure_ = TunnelTime{};
  }
  RequestStatusPass();
}

}  // namespace agent
