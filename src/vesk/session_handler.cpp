#include "vesk/session_handler.h"

#include <utility>

#include "base/raw_json.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "models/codec_json.h"

namespace vesk {

const base::Error ErrNoVerifier("remote sessions cannot be verified: no appliance address is configured");
const base::Error ErrNoAgentUUID("remote sessions cannot be verified: the agent UUID is not known");
const base::Error ErrNoSessionSink("remote sessions are not taken: nothing passes them on");

namespace internal {

// A gateway message as the handler reads it; the request inside stays
// undecoded until the envelope says what it is.
struct GatewayEnvelope {
  std::string type{};          // "type"
  std::string uuid{};          // "uuid"
  std::string subscription{};  // "subscription"
  base::RawJson data{};        // "data"
  std::string timestamp{};     // "timestamp"
};

constexpr auto CodecFields(models::codec::Tag<GatewayEnvelope>) {
  using M = GatewayEnvelope;
  using models::codec::Field;
  return models::codec::Record("GatewayEnvelope", "gateway message",
                               Field{"type", &M::type},
                               Field{"uuid", &M::uuid},
                               Field{"subscription", &M::subscription},
                               Field{"data", &M::data},
                               Field{"timestamp", &M::timestamp});
}

}  // namespace internal
}  // namespace vesk

QUORVEL_CODEC_DECLARE(vesk::internal::GatewayEnvelope);
QUORVEL_CODEC_DEFINE(vesk::internal::GatewayEnvelope);

namespace vesk {

namespace {

constexpr std::string_view kDefaultRefusal = "the appliance gave no reason";
// Outside texts in log lines and errors (session IDs, reasons) are cut here.
constexpr std::size_t kShownBytes = 128;

std::string Shown(std::string_view text) {
  if (text.size() <= kShownBytes) return std::string(text);
  return std::string(text.substr(0, kShownBytes)) + "...";
}

}  // namespace

base::Result<std::shared_ptr<SessionHandler>> NewSessionHandler(const SessionHandlerConfig& config) {
  std::shared_ptr<SessionHandler> h(new SessionHandler());
  h->agent_uuid_ = config.agent_uuid;
  h->enable_verification_ = config.enable_verification;
  h->verify_timeout_ = config.verify_timeout;
  if (config.enable_verification && !base::TrimSpace(config.appliance_url).empty()) {
    appliance::ClientConfig c;
    c.base_url = config.appliance_url;
    c.api_key = config.api_key;
    c.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.verify_timeout);
    c.version = config.version;
    c.build_id = config.build_id;
    c.bios_uuid = config.bios_uuid;
    c.agent_uuid = config.agent_uuid;
    c.transport = config.transport;
    auto client = appliance::NewClient(std::move(c));
    if (!client) return base::FailWrap(client.error(), "session handler: the appliance client");
    h->appliance_ = std::move(*client);
  }
  return h;
}

void SessionHandler::SetSessionCallback(SessionCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

base::Status SessionHandler::HandleMessage(std::string_view payload) const {
  auto message = models::Decode<SessionMessage>(payload);
  if (message && message->type == kTypePrepareSession) return ProcessSessionMessage(*message);

  auto envelope = models::Decode<internal::GatewayEnvelope>(payload);
  if (!envelope) {
    logger::Warnf("session handler: a message of {} bytes that is no gateway message: {}", payload.size(),
                  envelope.error());
    return base::Fail(envelope.error());
  }
  // A session request whose members do not decode is refused as such, never
  // dropped as if it were some other message.
  if (!message && envelope->type == kTypePrepareSession) {
    logger::Warnf("session handler: a session request of {} bytes that does not decode: {}", payload.size(),
                  message.error());
    return base::Fail(message.error());
  }
  if (envelope->type != kGatewayType || envelope->subscription != kGatewayType) return base::Ok();

  auto inner = models::Decode<SessionMessage>(envelope->data.text());
  if (!inner) {
    logger::Debugf("session handler: a gateway payload of {} bytes that is no session request",
                   envelope->data.text().size());
    return base::FailWrap(inner.error(), "gateway message");
  }
  if (inner->type != kTypePrepareSession) return base::Ok();
  return ProcessSessionMessage(*inner);
}

base::Status SessionHandler::ProcessSessionMessage(const SessionMessage& message) const {
  const std::string id = Shown(message.session_id);
  logger::Infof("remote-session request {}", id);
  if (enable_verification_) {
    if (!appliance_ || agent_uuid_.empty()) {
      const base::Error& why = appliance_ ? ErrNoAgentUUID : ErrNoVerifier;
      logger::Errorf("session {} refused: {}", id, why);
      return base::Fail(why);
    }
    if (auto st = VerifySessionWithAppliance(message); !st) {
      logger::Warnf("session {} refused: {}", id, st.error());
      return base::FailWrap(st.error(), "session {} refused", id);
    }
    logger::Infof("session {} verified by the appliance", id);
  }
  SessionCallback callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  if (!callback) {
    logger::Warnf("session {} dropped: {}", id, ErrNoSessionSink);
    return base::Fail(ErrNoSessionSink);
  }
  return callback(message);
}

base::Status SessionHandler::VerifySessionWithAppliance(const SessionMessage& message) const {
  if (!appliance_) return base::Fail(ErrNoVerifier);
  if (agent_uuid_.empty()) return base::Fail(ErrNoAgentUUID);
  const std::string id = Shown(message.session_id);

  // A fresh context: the verification's time is its own, whoever asked.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), verify_timeout_);
  auto answer = appliance_->VerifySession(ctx, message.session_id, agent_uuid_);
  cancel();
  if (!answer) return base::FailWrap(answer.error(), "verification of session {}", id);

  if (!answer->authorized) {
    const std::string reason = answer->reason.empty() ? std::string(kDefaultRefusal) : Shown(answer->reason);
    logger::Warnf("the appliance did not authorise session {} for agent {}: {}", id, agent_uuid_, reason);
    return base::Failf("the appliance did not authorise session {}: {}", id, reason);
  }
  if (!message.target.target_id.empty() && message.target.target_id != agent_uuid_) {
    return base::Failf("session {} is for agent {}, not this agent {}", id, Shown(message.target.target_id),
                       agent_uuid_);
  }
  logger::Infof("session {} authorised: user {}, protocol {}, remote port {}, expires at {}", id,
                Shown(answer->username), Shown(answer->protocol), answer->remote_port, answer->expires_at);
  return base::Ok();
}

}  // namespace vesk
