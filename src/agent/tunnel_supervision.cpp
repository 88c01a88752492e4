// The persistent tunnel's supervision: the decision, the pass of the
// connection-status loop, and the notices to the tunnels component.
#include "agent/tunnel_supervision.h"

#include <cmath>

#include <fmt/format.h>

#include "agent/agent.h"
#include "config/redact.h"
#include "ipc/vocabulary.h"
#include "logger/logger.h"
#include "models/codec_json.h"

namespace agent {

constexpr auto CodecFields(models::codec::Tag<TunnelConfigNotice>) {
  using models::codec::Field;
  using M = TunnelConfigNotice;
  return models::codec::Record("TunnelConfigNotice", "tunnel configure notice",
                               Field{"agent_uuid", &M::agent_uuid}, Field{"jump_proxy_url", &M::jump_proxy_url},
                               Field{"jump_proxy_tunnel_url", &M::jump_proxy_tunnel_url}, Field{"token", &M::token});
}
constexpr auto CodecFields(models::codec::Tag<TunnelTokenNoticeData>) {
  using models::codec::Field;
  using M = TunnelTokenNoticeData;
  return models::codec::Record("TunnelTokenNoticeData", "tunnel token notice", Field{"token", &M::token});
}

namespace {

long long WholeSeconds(std::chrono::nanoseconds d) {
  return std::llround(std::chrono::duration<double>(d).count());
}

bool IsZero(TunnelTime t) { return t == TunnelTime{}; }

}  // namespace

bool TunnelIsUp(std::string_view state, std::string_view target) {
  return !target.empty() || state == "connected" || state == "reconnecting";
}

TunnelDecision DecideTunnelAction(const TunnelFacts& f, const TunnelTimings& t) {
  TunnelDecision d;
  const bool up = TunnelIsUp(f.state, f.target);
  if (!f.enabled) {
    if (up) {
      d.action = TunnelAction::kStop;
      d.reason = "the persistent tunnel is switched off; stopping it";
    }
    return d;
  }
  if (f.jump_proxy_url.empty()) {
    if (!up) return d;
    const TunnelTime since = IsZero(f.missing_target_since) ? f.now : f.missing_target_since;
    const auto waited = f.now - since;
    if (waited >= t.stop_grace) {
      d.action = TunnelAction::kStop;
      d.reason = fmt::format("no jump proxy is configured and the tunnel has been up for {} s; stopping it",
                             WholeSeconds(waited));
      return d;
    }
    d.missing_target_since = since;
    d.reason = fmt::format(
        "no jump proxy is configured, but the tunnel is up (state \"{}\", target \"{}\"); stopping it in {} s "
        "(after {} s)",
        f.state, config::RedactURL(f.target), WholeSeconds(t.stop_grace - waited), WholeSeconds(t.stop_grace));
    return d;
  }

  const bool never = IsZero(f.last_configure);
  const auto since_configure = f.now - f.last_configure;
  const bool mismatch = !f.target.empty() && f.target != f.jump_proxy_url;
  const bool silent = f.state.empty() && (never || since_configure > t.configure_repeat);
  const bool troubled = !f.state.empty() && f.state != "connected" && f.state != "reconnecting";
  if (!mismatch && !silent && !troubled) return d;
  if (!never && since_configure < t.configure_gap) {
    d.reason = fmt::format("the tunnel needs configuring, but the last configure notice went out {} s ago",
                           WholeSeconds(since_configure));
    return d;
  }
  d.action = TunnelAction::kConfigure;
  d.configure = true;
  const std::string wanted = config::RedactURL(f.jump_proxy_url);
  if (mismatch) {
    d.reason = fmt::format("{}connected to {} instead of {}; configuring it again", kTunnelWarningPrefix,
                           config::RedactURL(f.target), wanted);
  } else if (silent && !never) {
    d.reason = fmt::format("no tunnel state reported {} s after the last configure notice; configuring it again",
                           WholeSeconds(since_configure));
  } else if (!f.state.empty() || !never) {
    d.reason = fmt::format("{}tunnel state \"{}\" (jump proxy {}); configuring it again", kTunnelWarningPrefix,
                           f.state, wanted);
  } else {
    d.reason = fmt::format("configuring the persistent tunnel to {}", wanted);
  }
  return d;
}

TunnelTime Agent::TunnelNow() const {
  return opts_.clock ? opts_.clock->Monotonic() : std::chrono::steady_clock::now();
}

PersistentTunnelSnapshot Agent::TunnelSnapshot() const {
  std::shared_lock lk(tunnel_state_mu_);
  return {tunnel_state_, tunnel_target_};
}

void Agent::SuperviseTunnel() {
  auto cfg = ServerConfig();
  if (!cfg) return;
  auto uuid = platform_->GetUUID(base::Context::Background());
  if (!uuid) {
    logger::Debugf("tunnel supervision: no agent UUID: {}", uuid.error());
    return;
  }
  TunnelFacts facts;
  facts.jump_proxy_url = cfg->jump_proxy_url;
  facts.enabled = cfg->IsPersistentTunnelEnabled();
  {
    std::shared_lock lk(tunnel_state_mu_);
    facts.state = tunnel_state_;
    facts.target = tunnel_target_;
  }
  {
    std::lock_guard lk(tunnel_mu_);
    facts.last_configure = last_tunnel_configure_;
    facts.missing_target_since = missing_target_since_;
  }
  facts.now = TunnelNow();
  const TunnelDecision d = DecideTunnelAction(facts, opts_.tunnel_timings);
  {
    std::lock_guard lk(tunnel_mu_);
    missing_target_since_ = d.missing_target_since;
    if (d.configure) last_tunnel_configure_ = facts.now;
  }
  switch (d.action) {
    case TunnelAction::kStop:
      logger::Infof("{}", d.reason);
      SendTunnelStop();
      break;
    case TunnelAction::kConfigure:
      if (d.reason.starts_with(kTunnelWarningPrefix)) {
        logger::Warnf("{}", d.reason);
      } else {
        logger::Infof("{}", d.reason);
      }
      if (auto st = SendTunnelConfig(*uuid, *cfg); !st) {
        {
          std::lock_guard lk(tunnel_mu_);
          last_tunnel_configure_ = TunnelTime{};
        }
        logger::Warnf("the tunnel is not configured: {}", st.error());
      }
      break;
    case TunnelAction::kNone:
      if (!d.reason.empty()) logger::Warnf("{}", d.reason);
      break;
  }
}

base::Status Agent::SendTunnelNotice(std::string_view type, base::RawJson data) {
  if (router_) return router_->SendToComponent(ipc::kTunnelsComponent, type, std::move(data));
  if (pipe_server_) return pipe_server_->SendToClient(ipc::kTunnelsComponent, type, std::move(data));
  return base::Fail("no pipe to the tunnels component");
}

base::Status Agent::SendTunnelConfig(const std::string& agent_uuid, const models::ServerConfig& cfg) {
  if (!router_ && !pipe_server_) {
    logger::Debugf("no pipe to configure the tunnel through");
    return base::Fail("no pipe to the tunnels component");
  }
  TunnelConfigNotice notice{agent_uuid, cfg.jump_proxy_url, cfg.jump_proxy_tunnel_url, cfg.tunnel_token};
  if (auto st = SendTunnelNotice(kTypeTunnelConfigure, base::RawJson(models::Encode(notice))); !st) {
    logger::Warnf("cannot send the tunnel configuration to the tunnels component: {}", st.error());
    return base::FailWrap(st.error(), "send the tunnel configuration");
  }
  logger::Infof("tunnel configuration sent (jump proxy {})", config::RedactURL(cfg.jump_proxy_url));
  return base::Ok();
}

void Agent::SendTunnelStop() {
  if (!router_ && !pipe_server_) return;
  if (auto st = SendTunnelNotice(kTypeTunnelStop, base::RawJson("{}")); !st) {
    logger::Warnf("cannot tell the tunnels component to stop the tunnel: {}", st.error());
    return;
  }
  logger::Infof("the tunnels component was told to stop the tunnel");
}

void Agent::SendTunnelToken(const std::string& token) {
  if (!router_ && !pipe_server_) return;
  if (auto st = SendTunnelNotice(kTypeTunnelToken, base::RawJson(models::Encode(TunnelTokenNoticeData{token})));
      !st) {
    logger::Warnf("cannot pass the new tunnel token to the tunnels component: {}", st.error());
  }
}

}  // namespace agent

QUORVEL_CODEC_DEFINE(agent::TunnelConfigNotice);
QUORVEL_CODEC_DEFINE(agent::TunnelTokenNoticeData);
