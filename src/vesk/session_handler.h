#pragma once
// Remote-session requests ("prepare_session") as they arrive over the
// WebSocket, top-level or wrapped in a gateway envelope: decoded, put to the
// appliance (when verification is on) and, once verified, handed whole to
// the session callback that the agent installs.
//
// A request is never passed on unverified while verification is on: no
// appliance address, no agent UUID, a failed or refused verification, or a
// session meant for another computer all refuse it. Every refusal is the
// result of HandleMessage.
//
// The signed grant, the token and the shell credentials are secrets of the
// session: no log line or error text here shows them or a raw request.
//
// Any number of requests may be handled at once; the callback is installed
// once, before the first request.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "appliance/client.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "vesk/session_message.h"

namespace vesk {

// The envelope of a gateway message: {"type": "vesk", "subscription":
// "vesk", "data": <the request>}.
inline constexpr std::string_view kGatewayType = "vesk";

// Refusals of a session while verification is on but cannot be done.
extern const base::Error ErrNoVerifier;     // no appliance address configured
extern const base::Error ErrNoAgentUUID;    // the agent UUID is not known
extern const base::Error ErrNoSessionSink;  // no session callback installed

// Takes a verified request; its error becomes the result of HandleMessage.
using SessionCallback = std::function<base::Status(const SessionMessage&)>;

struct SessionHandlerConfig {
  std::string agent_uuid;
  std::string bios_uuid;
  std::string appliance_url;  // blank: no verification possible, every request refused
  std::string api_key;
  std::string proxy_url;  // not used: the shared transport applies the process-wide proxy
  bool enable_verification = true;
  std::string version;
  std::string build_id;

  // Limit of one verification, from a fresh context (the caller's does not
  // shorten or extend it).
  std::chrono::nanoseconds verify_timeout = std::chrono::seconds(30);
  // The appliance client's transport; empty = its own.
  std::shared_ptr<httpclient::Transport> transport;
};

class SessionHandler {
 public:
  // Handles one message (the JSON text as received). Fails when it is a
  // session request that does not decode or is refused, or when the
  // callback fails; a message that is no session request succeeds without
  // action.
  base::Status HandleMessage(std::string_view payload) const;

  // Installs the callback (once, before the first request).
  void SetSessionCallback(SessionCallback callback);

  bool VerificationEnabled() const { return enable_verification_; }
  // The appliance client; null without verification or address.
  const std::shared_ptr<appliance::Client>& ApplianceClient() const { return appliance_; }

 private:
  friend base::Result<std::shared_ptr<SessionHandler>> NewSessionHandler(const SessionHandlerConfig& config);
  SessionHandler() = default;

  base::Status ProcessSessionMessage(const SessionMessage& message) const;
  base::Status VerifySessionWithAppliance(const SessionMessage& message) const;

  mutable std::mutex mu_;  // guards callback_
  SessionCallback callback_;
  std::shared_ptr<appliance::Client> appliance_;
  std::string agent_uuid_;
  bool enable_verification_ = true;
  std::chrono::nanoseconds verify_timeout_{0};
};

// Builds a handler; with verification on and an appliance address, its
// appliance client too (whose failure fails this, wrapped).
base::Result<std::shared_ptr<SessionHandler>> NewSessionHandler(const SessionHandlerConfig& config);

}  // namespace vesk
