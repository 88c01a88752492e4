// The session callback: a verified remote-session request's target handed
// to the tunnels component over the pipe.
//
// The request's token and shell credentials travel to the tunnels
// component and nowhere else: no line here logs them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "agent/agent.h"
#include "agent/session_target.h"
#include "base/json.h"
#include "config/redact.h"
#include "ipc/router.h"
#include "ipc/vocabulary.h"
#include "logger/logger.h"

namespace agent {

namespace {

bool SessionIDCharsOK(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

base::RawJson SessionTargetData(const vesk::SessionMessage& m) {
  base::OrderedJson d = base::OrderedJson::object();
  d[std::string(kSessionKindKey)] = std::string(kSessionKindValue);
  d["session_id"] = m.session_id;
  d["protocol"] = m.target.proto;
  d["jump_proxy_url"] = m.jump_proxy_url;
  d["tunnel_url"] = m.GetTunnelURL();
  d["jump_proxy_tunnel_url"] = m.GetTunnelURL();
  d["token"] = m.jwt_token;
  d["ttl"] = m.ttl;
  d["created_at"] = m.created_at.FormatRFC3339Nano();
  d["shell_mode"] = m.shell_mode;
  if (m.shell_mode && m.shell_credentials) {
    d["credentials"] = {{"username", m.shell_credentials->username},
                        {"password", m.shell_credentials->password},
                        {"client_ip", m.shell_credentials->client_ip},
                        {"email", m.shell_credentials->email}};
  }
  base::OrderedJson target = base::OrderedJson::object();
  target["target_id"] = m.target.target_id;
  target["port"] = m.target.port;
  target["protocol"] = m.target.proto;
  target["hostname"] = m.target.hostname;
  if (m.target.target_config) {
    const auto& tc = *m.target.target_config;
    SessionTargetConfig config{tc.target_type, tc.target_host, tc.target_port, tc.allowed_hosts, ""};
    target["target_config"] = base::FromRawJson(base::RawJson(models::Encode(config)));
  }
  d["target"] = std::move(target);
  return base::ToRawJson(d);
}

base::Status Agent::HandleSessionRequest(const vesk::SessionMessage& message) {
  const std::string& tunnel_url = message.GetTunnelURL();
  logger::Debugf("session request {}: target {}, protocol {}, jump proxy {}, tunnel {}", message.session_id,
                 message.target.target_id, message.target.proto, config::RedactURL(message.jump_proxy_url),
                 config::RedactURL(tunnel_url));
  if (message.session_id.empty()) return base::Fail("session request without a session ID");
  if (message.target.target_id.empty()) return base::Fail("session request without a target ID");
  if (message.target.proto.empty()) return base::Fail("session request without a protocol");
  if (message.ttl <= 0) return base::Failf("session request with a TTL of {} s", message.ttl);
  // A TTL near the integer limit must not wrap the expiry into the past or
  // make an old request look fresh: no session lives longer than this.
  const std::int64_t ttl = std::min<std::int64_t>(message.ttl, kMaxSessionTTLSeconds);
  const base::Time expiry = message.created_at.Add(std::chrono::seconds(ttl));
  if (base::Time::Now().Sub(expiry) > std::chrono::nanoseconds::zero()) {
    return base::Failf("session {} expired at {}", message.session_id, expiry.UTC().FormatRFC3339());
  }
  logger::Debugf("session {} valid until {}", message.session_id, expiry.UTC().FormatRFC3339());
  if (auto uuid = platform_->GetUUID(base::Context::Background()); !uuid) {
    return base::FailWrap(uuid.error(), "session {}: agent UUID", message.session_id);
  }
  return SendSessionTarget(message);
}

base::Status Agent::SendSessionTarget(const vesk::SessionMessage& message) {
  auto tunnels = registry_ ? registry_->GetComponent("tunnels") : nullptr;
  if (!tunnels || !tunnels->Running()) return base::Fail("session target: the tunnels component is not running");
  const std::string& id = message.session_id;
  if (id.empty()) return base::Fail("session target: empty session ID");
  if (id.size() > kMaxSessionIDBytes) {
    return base::Failf("session target: session ID of {} bytes, at most {}", id.size(), kMaxSessionIDBytes);
  }
  if (!SessionIDCharsOK(id)) {
    return base::Fail("session target: the session ID may hold only letters, digits, '-' and '_'");
  }
  if (message.jump_proxy_url.empty()) return base::Fail("session target: no jump proxy address");
  if (message.jump_proxy_url.size() > kMaxJumpProxyURLBytes) {
    return base::Failf("session target: jump proxy address of {} bytes, at most {}", message.jump_proxy_url.size(),
                       kMaxJumpProxyURLBytes);
  }
  if (message.shell_mode) {
    if (!message.shell_credentials) return base::Fail("session target: shell session without credentials");
    if (message.shell_credentials->username.empty()) return base::Fail("session target: shell session without a user name");
    if (message.shell_credentials->password.empty()) return base::Fail("session target: shell session without a password");
  }
  base::RawJson data = SessionTargetData(message);
  base::Status sent;
  if (router_) {
    sent = router_->SendToComponent(ipc::kTunnelsComponent, ipc::kTypeSessionTarget, std::move(data));
  } else if (pipe_server_) {
    sent = pipe_server_->SendToClient(ipc::kTunnelsComponent, ipc::kTypeSessionTarget, std::move(data));
  } else {
    return base::Fail("session target: no pipe to the tunnels component");
  }
  if (!sent) return base::FailWrap(sent.error(), "session {}: hand the target to the tunnels component", id);
  if (message.shell_mode) {
    logger::Debugf("session {} (shell) handed to the tunnels component", id);
  } else {
    logger::Debugf("session {} ({}) handed to the tunnels component", id, message.target.proto);
  }
  return base::Ok();
}

}  // namespace agent
