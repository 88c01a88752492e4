// State sync: fetch the server configuration, hold it, and record the
// outcome in the agent-state file.
#include <cctype>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "base/file.h"
#include "logger/logger.h"
#include "paths/paths.h"

namespace agent {

// Checks the form only: 32 digits and 4 hyphens make the 36 characters. An empty text fails as
// well, so a caller that accepts "no tenant" has to test for it first.
bool IsTenantUUID(std::string_view text) {
  // 8-4-4-4-12 hexadecimal digits, either case.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23, which leaves 24 to
    // 35 for the last twelve digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool TunnelStateTakesToken(std::string_view state) {
  return state == "connected" || state == "reconnecting" || state == "throttled";
}

std::optional<models::AgentState> Agent::LoadAgentState() const {
  // Reads at most 1 MiB. A missing, unreadable or undecodable file gives the same empty result, so
  // callers treat all three as no earlier record.
  auto text = base::ReadFile(paths::StateFile(), 1 << 20);
  if (!text) return std::nullopt;
  auto state = models::Decode<models::AgentState>(*text);
  if (!state) return std::nullopt;
  return *state;
}

void Agent::SaveAgentState(const models::AgentState& state) const {
  // Others read the file: it is replaced whole, never seen half written.
  if (auto st = base::WriteFileAtomic(paths::StateFile(), models::Encode(state), 0644); !st) {
    logger::Warnf("cannot write the agent-state file: {}", st.error());
  }
}

// A failed fetch returns early: the configuration held so far, the refresh request and the status
// signal stay untouched, and only the state file changes.
base::Status Agent::SyncState(const base::Context& ctx) {
  logger::Debugf("syncing state with the appliance");
  // Uses its own context, so cancelling the caller's does not cut the UUID lookup short.
  auto uuid = platform_->GetUUID(base::Context::Background());
  if (!uuid) {
    logger::Errorf("state sync: no agent UUID: {}", uuid.error());
    return base::FailWrap(uuid.error(), "state sync: agent UUID");
  }
  if (!appliance_) return base::Fail("state sync: no appliance client");

  bool marker = false;
  std::uint64_t marker_gen = 0;
  {
    // The flag and its generation are read under one lock so that they belong together. The lock
    // is released before the fetch, so others can raise a new request meanwhile.
    std::lock_guard lk(tunnel_mu_);
    marker = tunnel_refresh_;
    marker_gen = tunnel_refresh_gen_;
  }
  logger::Debugf("fetching the server configuration of agent {}", *uuid);
  auto fetched = appliance_->FetchServerConfig(ctx, *uuid, marker);
  if (!fetched) {
    models::AgentState state{*uuid, "", std::string(models::kReportModeFallback)};
    // The earlier tenant survives a failed fetch only if the record is this agent's and the tenant
    // is well formed; otherwise the fallback record has none.
    if (auto prev = LoadAgentState(); prev && prev->uuid == *uuid && IsTenantUUID(prev->tenant_uuid)) {
      state.tenant_uuid = prev->tenant_uuid;
    }
    SaveAgentState(state);
    logger::Errorf("fetching the server configuration failed: {}", fetched.error());
    return base::FailWrap(fetched.error(), "fetch the server configuration");
  }

  // Only a well-formed tenant is kept: the file is read back with a size
  // bound, and an oversized one would lose the whole record.
  std::string tenant = fetched->tenant_uuid;
  if (!tenant.empty() && !IsTenantUUID(tenant)) {
    logger::Warnf("the appliance sent a tenant identifier that is not a UUID ({} bytes); it is not stored",
                  tenant.size());
    tenant.clear();
  }
  SaveAgentState({*uuid, tenant, std::string(models::kReportModeNormal)});
  // The fetched value is moved from here on, so the code below reads only the held one. It is
  // const and shared: a holder of the old pointer keeps a complete configuration after the swap.
  auto held = std::make_shared<const models::ServerConfig>(std::move(*fetched));
  {
    std::unique_lock lk(server_config_mu_);
    server_config_ = held;
  }
  logger::Debugf("server configuration: monitoring {}, topology discovery {}, process tracking {}, report interval {}",
                 held->monitoring_enabled, held->topology_discovery_enabled, held->process_tracking_enabled,
                 held->report_interval);
  {
    // Clears only the request this fetch carried: one raised meanwhile stays.
    std::lock_guard lk(tunnel_mu_);
    // If the fetch started at generation 4 and a request raised it to 5 meanwhile, the numbers
    // differ and the flag stays set for the next sync.
    if (tunnel_refresh_gen_ == marker_gen) tunnel_refresh_ = false;
  }
  // An empty token or another tunnel state passes nothing on. The channel is preferred when there
  // is one; otherwise the token is sent directly.
  if (!held->tunnel_token.empty() && TunnelStateTakesToken(TunnelState())) {
    if (tunnel_token_) {
      tunnel_token_->Send(held->tunnel_token);
    } else {
      SendTunnelToken(held->tunnel_token);
    }
  }
  status_now_.Raise();
  logger::Debugf("state sync done");
  return base::Ok();
}

}  // namespace agent
