/*
 * Carries messages between the appliance's WebSocket and the components on the pipe, and keeps
 * them in order while one side is away. Route finds the component for a type and Deliver sends the
 * message or holds it in that component's lane; a registration flushes the lane and teaches the
 * router new types. The other way, HandleIPCMessage forwards a message to the WebSocket or acts on
 * it here. Each lane, and the outgoing queue, has a flag that lets one task at a time send,
 * outside the lock, while others append. Start must run before components' messages arrive here.
 */
#include "ipc/router.h"

#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "ipc/compact_json.h"
#include "ipc/server.h"
#include "ipc/vocabulary.h"
#include "models/codec_json.h"
#include "websocket/dispatch_handlers.h"

namespace ipc {

namespace {

// The largest WebSocket message the router takes (the connection's read limit).
constexpr std::size_t kMaxWebSocketMessageBytes = 1048576;

// At most `max` bytes of outside text for a log line (the logger escapes it).
std::string Clip(std::string_view s, std::size_t max = kMaxNameBytes) {
  // The size counts bytes: a type of 70 bytes becomes its first 64 and "... (70 bytes)".
  if (s.size() <= max) return std::string(s);
  return fmt::format("{}... ({} bytes)", s.substr(0, max), s.size());
}

// The payloads of the tunnels component's requests to the agent.
struct TunnelStateReport {
  std::string state{};           // "state"
  std::string jump_proxy_url{};  // "jump_proxy_url"
};
struct JumpProxyRequest {
  std::string required_jump_proxy_url{};  // "required_jump_proxy_url"
};

// Null data is handed to the codec as the text null, so that it always gets a JSON value to judge.
template <class T>
base::Result<T> DecodeData(const Message& m) {
  return models::Decode<T>(m.data.IsNull() ? std::string_view("null") : std::string_view(m.data.text()));
}

}  // namespace

}  // namespace ipc

namespace ipc {
namespace {
// Reopening the unnamed namespace in the same source file continues the one above, so these
// overloads sit beside their types. DecodeData is first used for the types further down, after the
// field lists.
constexpr auto CodecFields(models::codec::Tag<TunnelStateReport>) {
  using models::codec::Field;
  return models::codec::Record("TunnelStateReport", "tunnel state report",
                               Field{"state", &TunnelStateReport::state},
                               Field{"jump_proxy_url", &TunnelStateReport::jump_proxy_url});
}
constexpr auto CodecFields(models::codec::Tag<JumpProxyRequest>) {
  using models::codec::Field;
  return models::codec::Record("JumpProxyRequest", "jump proxy request",
                               Field{"required_jump_proxy_url", &JumpProxyRequest::required_jump_proxy_url});
}
}  // namespace
}  // namespace ipc

// Members of the unnamed namespace can be named through the one around it, so ipc:: reaches them.
QUORVEL_CODEC_DEFINE(ipc::TunnelStateReport);
QUORVEL_CODEC_DEFINE(ipc::JumpProxyRequest);

namespace ipc {

// Reserved types are neither learnt from a registration nor resolved from what a component
// declares, so no component can claim one.
bool IsReservedType(std::string_view type) { return websocket::IsReservedType(type); }

// An empty component name means broadcast, as for the welcome message. Each router starts from a
// copy of this map, so routes learnt later do not show here. std::less<> allows lookups by
// string_view without building a string.
const std::map<std::string, std::string, std::less<>>& StaticRoutes() {
  static const std::map<std::string, std::string, std::less<>> routes = {
      {std::string(websocket::kTypeMonitoringCommand), std::string(kMonitoringComponent)},
      {std::string(kTypeMonitoringReload), std::string(kMonitoringComponent)},
      {std::string(websocket::kTypeMonitoringConfig), std::string(kMonitoringComponent)},
      {std::string(kTypeSessionTarget), std::string(kTunnelsComponent)},
      {std::string(websocket::kTypeTunnelSetup), std::string(kTunnelsComponent)},
      {std::string(websocket::kTypeTunnelClose), std::string(kTunnelsComponent)},
      {std::string(kTypeTunnelConfig), std::string(kTunnelsComponent)},
      {std::string(websocket::kTypeWelcome), std::string()},
  };
  return routes;
}

// The other members read config_, so it has to be declared before them in the class: members are
// initialised in the order of declaration.
Router::Router(RouterConfig config)
    : config_(std::move(config)),
      server_(config_.server),
      logger_(config_.logger ? config_.logger : DefaultLoggerInstance()),
      routes_(StaticRoutes()),
      sender_(config_.ws_client),
      agent_uuid_(config_.agent_uuid) {
  // The set of lanes is fixed from here on, which is why FindLane needs no lock. unique_ptr keeps
  // each lane, with its mutex, at one address.
  for (auto name : kAllowedComponents) lanes_.emplace(std::string(name), std::make_unique<Lane>());
}

base::Status Router::Start() {
  if (!server_) return base::Fail("message router: no pipe server");
  std::vector<std::string> registered;
  {
    // Holds back a second Start; the lock ends before Registered runs, because that sends messages
    // and calls a handler.
    std::lock_guard lock(start_mu_);
    if (started_) return base::Ok();
    started_ = true;
    // First the handler, then the listing: a component registering in
    // between is seen by the handler, perhaps by the listing too (taking a
    // registration twice is harmless); none is missed.
    server_->SetMessageHandler([this](const Message& m) { return HandleIPCMessage(m); });
    registered = server_->ListClients();
  }
  logger_->Infof("message router started");
  for (const auto& name : registered) {
    auto info = server_->GetClient(name);
    if (!info) continue;  // gone meanwhile
    logger_->Infof("message router: {} registered before the router started", name);
    Registered(name, info->message_types);
  }
  return base::Ok();
}

void Router::Stop() { logger_->Infof("message router stopping"); }

// Replaced under the exclusive lock. HandleTunnelState copies the handler before calling it, so a
// call already under way finishes with the old one.
void Router::SetTunnelStateHandler(TunnelStateHandler handler) {
  std::unique_lock lock(tunnel_state_mu_);
  on_tunnel_state_ = std::move(handler);
}
void Router::SetJumpProxyRequestHandler(JumpProxyRequestHandler handler) {
  std::unique_lock lock(jump_proxy_mu_);
  on_jump_proxy_ = std::move(handler);
}
// Registrations taken before this is set are not reported later, so set it before Start to hear of
// components that are already there.
void Router::SetComponentRegisteredHandler(ComponentRegisteredHandler handler) {
  std::unique_lock lock(registered_mu_);
  on_registered_ = std::move(handler);
}

// --- Routes ------------------------------------------------------------

std::optional<std::string> Router::LookupRoute(std::string_view type) const {
  // Two results must be kept apart: nullopt is "no route", an empty string is "to all registered
  // components".
  std::shared_lock lock(mu_);
  auto it = routes_.find(type);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

// Asking may also teach: a type found only among the declared ones is entered in routes_ on the
// way.
bool Router::HasRoute(std::string_view type) {
  if (type.empty()) return false;
  if (LookupRoute(type)) return true;
  return !ResolveDynamicRoute(type).empty();
}

// Looks through the types the registered components declared, for one that LearnRoutes has not
// entered yet. Returns an empty string when nobody declares the type, so unlike in LookupRoute an
// empty result here never means broadcast.
std::string Router::ResolveDynamicRoute(std::string_view type) {
  type = base::TrimSpace(type);
  if (type.empty() || type.size() > kMaxNameBytes || IsReservedType(type)) return {};
  if (!server_) return {};
  for (const auto& name : server_->ListClients()) {
    auto info = server_->GetClient(name);
    if (!info) continue;
    for (const auto& declared : info->message_types) {
      if (base::TrimSpace(declared) != type) continue;
      bool learnt = false;
      {
        // The exclusive lock covers just the insertion, not the calls to the server. emplace
        // leaves a route alone that another task entered in the meantime.
        std::unique_lock lock(mu_);
        learnt = routes_.emplace(std::string(type), name).second;
      }
      if (learnt) logger_->Debugf("message router: {} now goes to {}", type, name);
      return name;
    }
  }
  return {};
}

void Router::LearnRoutes(const std::string& component, const std::vector<std::string>& types) {
  // A component outside the allowed list has no lane, so a route to it could never be delivered.
  if (!IsAllowedComponent(component)) {
    logger_->Warnf("message router: {} may not receive messages; its types are not learnt", Clip(component));
    return;
  }
  std::vector<std::string> learnt, taken;
  for (const auto& raw : types) {
    std::string_view type = base::TrimSpace(raw);
    if (type.empty() || IsReservedType(type)) continue;
    if (type.size() > kMaxNameBytes) {
      logger_->Warnf("message router: {} declares a type of {} bytes; skipped", component, type.size());
      continue;
    }
    // Taken anew for each type, so lookups get their turn between the types of a long list. The
    // first component to claim a type keeps it; nothing in the router removes a route again.
    std::unique_lock lock(mu_);
    auto [it, inserted] = routes_.emplace(std::string(type), component);
    if (inserted) {
      learnt.emplace_back(type);
    } else if (!it->second.empty() && it->second != component) {
      // Only a type that belongs to another component is reported. One of the component's own, as
      // after a reconnect, or a broadcast type is passed over silently.
      taken.push_back(fmt::format("{} (taken by {})", type, it->second));
    }
  }
  // Logged after the loop, when mu_ is no longer held.
  for (const auto& t : taken) logger_->Warnf("message router: {} declares {}; the route stays", component, t);
  if (!learnt.empty() && logger_->DebugEnabled()) {
    logger_->Debugf("message router: {} takes {}", component, fmt::join(learnt, ", "));
  }
}

// --- Appliance to component ------------------------------------------------

base::Status Router::Route(std::string_view type, std::string_view raw) {
  // Both size checks come before any counting or lookup. A type of 64 bytes passes, one of 65 is
  // refused.
  if (type.size() > kMaxNameBytes) {
    logger_->Warnf("message router: refusing a WebSocket message type of {} bytes", type.size());
    return base::Failf("message type too long: {} bytes, at most {}", type.size(), kMaxNameBytes);
  }
  if (raw.size() > kMaxWebSocketMessageBytes) {
    logger_->Warnf("message router: refusing a WebSocket message of {} bytes", raw.size());
    return base::Failf("message too large: {} bytes, at most {}", raw.size(), kMaxWebSocketMessageBytes);
  }
  // Counts each message that passed the size checks, also those that then find no route.
  Count([](Counters& s) { ++s.messages_from_ws; });
  auto target = LookupRoute(type);
  if (!target) {
    // Looks in the map again instead of using the name just returned: another task may have
    // entered the type for a different component first, and the map decides.
    if (!ResolveDynamicRoute(type).empty()) target = LookupRoute(type);
  }
  if (!target) {
    logger_->Debugf("message router: no route for {}; dropped", Clip(type));
    // A type nobody takes is no failure for the caller, and it does not count as a routing error.
    return base::Ok();
  }
  // Built by hand and not with NewMessage, so the whole WebSocket text becomes the data without
  // being checked as JSON here. EncodeMessage writes null for a text that is not one JSON value.
  Message m;
  m.id = NewMessageID();
  m.type = std::string(type);
  m.source = std::string(kAgentSource);
  m.target = *target;
  m.timestamp = base::Time::Now().UTC();
  m.data = base::RawJson(std::string(raw));
  if (m.target.empty()) {
    Broadcast(m);
    return base::Ok();
  }
  // A copy, because m is moved into the call: a reference to m.target could be left pointing at an
  // emptied string.
  const std::string component = m.target;
  return Deliver(component, std::move(m));
}

// NewMessage checks lengths and JSON first, then Deliver refuses names without a lane. An Ok may
// also mean that the message is held for later.
base::Status Router::SendToComponent(std::string_view component, std::string_view type, base::RawJson data) {
  auto m = NewMessage(type, kAgentSource, component, std::move(data));
  if (!m) return base::FailWrap(m.error(), "message {} to {}", Clip(type), Clip(component));
  return Deliver(std::string(component), std::move(*m));
}

// Null for a name that is not an allowed component; callers must check.
Router::Lane* Router::FindLane(std::string_view component) {
  auto it = lanes_.find(component);
  return it == lanes_.end() ? nullptr : it->second.get();
}
const Router::Lane* Router::FindLane(std::string_view component) const {
  auto it = lanes_.find(component);
  return it == lanes_.end() ? nullptr : it->second.get();
}

// The caller must hold lane.mu. With a limit of 3 and 3 messages held, the oldest goes and the new
// one makes 3 again. Even a limit of 0 leaves the new message in the queue, so it is never empty
// afterwards, which Deliver relies on when it takes the front.
bool Router::PushPending(Lane& lane, Message message) {
  bool dropped = false;
  while (lane.pending.size() >= config_.pending_limit && !lane.pending.empty()) {
    lane.pending.pop_front();
    dropped = true;
  }
  lane.pending.push_back(std::move(message));
  return dropped;
}

base::Status Router::Deliver(const std::string& component, Message message) {
  if (!server_) return base::Fail("message router: no pipe server");
  // Counted on the attempt, so held messages and those for unknown components are included.
  Count([](Counters& s) { ++s.messages_to_ipc; });
  Lane* lane = FindLane(component);
  if (!lane) {
    logger_->Warnf("message router: {} is no component of the pipe; message {} dropped", Clip(component),
                   Clip(message.type));
    Count([](Counters& s) { ++s.routing_errors; });
    return base::Failf("message router: unknown component {}", Clip(component));
  }
  // Kept before the message is moved away: Drain may send other tasks' messages too, and needs the
  // ID to pick out this caller's result.
  const std::string own = message.id;
  std::uint64_t generation = 0;
  bool dropped = false;
  bool waits = false;
  {
    std::lock_guard lock(lane->mu);
    if (!lane->live || lane->draining || !lane->pending.empty()) {
      // Behind the held ones: the component has not registered, or another
      // task is handing its messages over and takes this one in turn.
      const bool held = !lane->live;
      dropped = PushPending(*lane, std::move(message));
      // One counter at most moves: a push that drops the oldest leaves the queue as long as
      // before, and a message waiting only for the draining task is not counted as queued.
      Count([&](Counters& s) {
        if (dropped) ++s.dropped_messages;
        else if (held) ++s.queued_messages;
      });
      // Still under the same lock, so this sees the state tested above. False means nobody is
      // sending: this task then takes the oldest message and becomes the sender.
      waits = !lane->live || lane->draining;
      if (!waits) {
        message = std::move(lane->pending.front());
        lane->pending.pop_front();
      }
    }
    if (!waits) {
      // Claims the lane. The generation is read under the same lock, so that Drain can tell
      // whether a failed send belongs to this registration or an earlier one.
      lane->draining = true;
      generation = lane->generation;
    }
  }
  if (dropped) logger_->Warnf("message router: queue of {} full; the oldest message was dropped", component);
  // Ok here means accepted, not delivered.
  if (waits) return base::Ok();
  return Drain(component, *lane, std::move(message), generation, own);
}

// Sends m and then whatever is waiting in the lane, until it is empty or the component is gone.
// The caller must have set lane.draining; it is cleared, under the lock, before each return. The
// result is that of the message with the ID `own`; failures of others are only logged and counted.
base::Status Router::Drain(const std::string& component, Lane& lane, Message m, std::uint64_t generation,
                           const std::string& own) {
  base::Status own_result = base::Ok();
  for (;;) {
    // Sent without holding lane.mu, so Deliver can append to the lane while a slow send is going
    // on.
    auto st = server_->SendToClient(component, m);
    if (!st) {
      if (st.error().Is(ErrNotConnected) || st.error().Is(ErrQueueClosed)) {
        // Gone (or going) since it registered: keep the message, in front,
        // for the next registration, unless that happened meanwhile.
        bool dropped = false;
        bool stop = false;
        {
          std::lock_guard lock(lane.mu);
          // A different generation means the component registered again during the send. The lane
          // then stays live and the message is tried again.
          if (lane.generation == generation) lane.live = false;
          if (lane.pending.size() >= config_.pending_limit) {
            dropped = true;  // it is the oldest: it goes
          } else {
            // Back to the front, since everything in the queue came after it.
            lane.pending.push_front(std::move(m));
          }
          if (!lane.live) {
            lane.draining = false;
            stop = true;
          } else if (!lane.pending.empty()) {
            m = std::move(lane.pending.front());
            lane.pending.pop_front();
            // Must be refreshed. Say the send began in generation 1 and failed after a new
            // registration made it 2: the retry carries 2, so another failure matches and ends the
            // loop. With the old 1 the lane would never be marked as gone.
            generation = lane.generation;
          } else {
            // Reached only when the message was dropped and nothing else waits, which takes a
            // pending_limit of 0.
            lane.draining = false;
            stop = true;
          }
          Count([&](Counters& s) {
            if (dropped) ++s.dropped_messages;
          });
        }
        if (dropped) logger_->Warnf("message router: queue of {} full; the oldest message was dropped", component);
        if (stop) {
          logger_->Debugf("message router: {} is not connected; its messages wait", component);
          return own_result;
        }
        continue;
      }
      // Any other error concerns this message and not the connection: it is given up, without a
      // retry, and the next one is sent.
      logger_->Errorf("message router: delivering {} to {}: {}", Clip(m.type), component, st.error());
      Count([](Counters& s) { ++s.routing_errors; });
      if (m.id == own) own_result = st;
    }
    // The look at the queue and the clearing of `draining` share one lock. Otherwise Deliver could
    // append in between, count on this task, and leave its message lying there.
    std::lock_guard lock(lane.mu);
    if (lane.pending.empty() || !lane.live) {
      lane.draining = false;
      return own_result;
    }
    m = std::move(lane.pending.front());
    lane.pending.pop_front();
    generation = lane.generation;
  }
}

// Goes straight to the server, past the lanes: nothing is held for components that are away, and
// neither messages_to_ipc nor routing_errors changes. A failure for one component does not stop
// the others.
void Router::Broadcast(const Message& message) {
  if (!server_) return;
  auto names = server_->ListClients();
  if (names.empty()) {
    logger_->Debugf("message router: no component registered for {}", Clip(message.type));
    return;
  }
  for (const auto& name : names) {
    // The copies differ only in their target; they share one ID.
    Message copy = message;
    copy.target = name;
    if (auto st = server_->SendToClient(name, copy); !st) {
      logger_->Warnf("message router: {} to {}: {}", Clip(message.type), name, st.error());
    }
  }
}

// The lane is flushed before the handler is told, so what the handler sends to the component goes
// behind the messages held earlier.
void Router::Registered(const std::string& component, const std::vector<std::string>& declared_types) {
  FlushPending(component);
  LearnRoutes(component, declared_types);
  ComponentRegisteredHandler callback;
  {
    // Copied and then called without the lock, so that the handler may itself set a new one
    // without blocking on registered_mu_.
    std::shared_lock lock(registered_mu_);
    callback = on_registered_;
  }
  if (callback) callback(component);
}

// Marks the lane live and hands over what it holds. This is the one place that makes a lane live,
// so messages for a component wait until it has been called.
void Router::FlushPending(const std::string& component) {
  Lane* lane = FindLane(component);
  if (!lane) return;
  Message first;
  std::uint64_t generation = 0;
  std::size_t held = 0;
  {
    std::lock_guard lock(lane->mu);
    // Raised even when another task is draining: that is how its failing send learns that the
    // component is back.
    ++lane->generation;
    lane->live = true;
    // A task already draining takes the held ones as well.
    if (lane->draining || lane->pending.empty()) return;
    // Taken before the first message is removed, so that the log line counts that one too.
    held = lane->pending.size();
    first = std::move(lane->pending.front());
    lane->pending.pop_front();
    lane->draining = true;
    generation = lane->generation;
  }
  logger_->Infof("message router: delivering {} held messages to {}", held, component);
  (void)Drain(component, *lane, std::move(first), generation, std::string());
}

// A message that Drain is sending at the moment is not in the queue and not counted.
std::size_t Router::PendingLength(std::string_view component) const {
  const Lane* lane = FindLane(component);
  if (!lane) return 0;
  std::lock_guard lock(lane->mu);
  return lane->pending.size();
}

// --- Component to agent and appliance ----------------------------------------

base::Status Router::HandleIPCMessage(const Message& message) {
  // Counts everything that arrives, whether forwarded, handled here or dropped.
  Count([](Counters& s) { ++s.messages_from_ipc; });
  if (IsForwardedType(message.type)) return ForwardToWebSocket(message);
  if (message.type == kTypeRegister) {
    HandleRegistration(message);
  } else if (message.type == kTypeTunnelState) {
    HandleTunnelState(message);
  } else if (message.type == kTypeJumpProxyRequest) {
    HandleJumpProxyRequest(message);
  } else {
    logger_->Debugf("message router: {} from {} is not for the agent; dropped", Clip(message.type),
                    Clip(message.source));
  }
  // Ok also when a handler ignored or could not decode the message; the log alone tells.
  return base::Ok();
}

void Router::HandleRegistration(const Message& message) {
  // The connection's registered name, never the payload's: a component
  // cannot flush or claim routes for another.
  const std::string& name = message.source;
  auto req = DecodeData<RegisterRequest>(message);
  if (!req) {
    logger_->Warnf("message router: registration of {} does not decode: {}", Clip(name), req.error());
    // The component is connected all the same, so its held messages go out. Its types are not
    // learnt and the registered handler is not called.
    FlushPending(name);
    return;
  }
  if (!req->name.empty() && base::TrimSpace(req->name) != name) {
    logger_->Warnf("message router: {} registers again as {}; taken as {}", Clip(name), Clip(req->name), Clip(name));
  }
  Registered(name, req->message_types);
}

void Router::HandleTunnelState(const Message& message) {
  // Checked before the payload is decoded: no other component's report reaches the handler.
  if (message.source != kTunnelsComponent) {
    logger_->Warnf("message router: tunnel state from {} ignored; only {} reports it", Clip(message.source),
                   kTunnelsComponent);
    return;
  }
  auto report = DecodeData<TunnelStateReport>(message);
  if (!report) {
    logger_->Warnf("message router: tunnel state report does not decode: {}", report.error());
    return;
  }
  TunnelStateHandler callback;
  {
    // A copy under the shared lock; the handler then runs in this task with no router lock held.
    std::shared_lock lock(tunnel_state_mu_);
    callback = on_tunnel_state_;
  }
  if (callback) callback(report->state, report->jump_proxy_url);
}

// Takes the same steps as HandleTunnelState: check the source, decode, copy the handler, call it
// unlocked. Without a handler the request has no effect.
void Router::HandleJumpProxyRequest(const Message& message) {
  if (message.source != kTunnelsComponent) {
    logger_->Warnf("message router: jump proxy request from {} ignored; only {} makes it", Clip(message.source),
                   kTunnelsComponent);
    return;
  }
  auto req = DecodeData<JumpProxyRequest>(message);
  if (!req) {
    logger_->Warnf("message router: jump proxy request does not decode: {}", req.error());
    return;
  }
  JumpProxyRequestHandler callback;
  {
    std::shared_lock lock(jump_proxy_mu_);
    callback = on_jump_proxy_;
  }
  if (callback) callback(req->required_jump_proxy_url);
}

// Reads both under one lock, so the sender and the UUID are those of the same moment. `agent_uuid`
// may be null when only the sender is wanted.
std::shared_ptr<WebSocketSender> Router::Sender(std::string* agent_uuid) const {
  std::shared_lock lock(mu_);
  if (agent_uuid) *agent_uuid = agent_uuid_;
  return sender_;
}

std::string Router::FlatPayload(const Message& message, const std::string& agent_uuid) const {
  // Data in the library's compact form (as the pipe server hands it over)
  // is spliced member by member: the same text as the tree below writes,
  // without parsing it. "type" comes first (a "type" member of the data
  // takes its place), the other members in their order, then the agent's
  // UUID unless the data has one.
  std::vector<CompactMember> members;
  // Null data leaves `members` empty, and the result is just the type and the agent's UUID.
  if (message.data.IsNull() || SplitCompactObject(message.data.text(), members)) {
    std::string_view data_type;
    bool has_uuid = false;
    std::size_t size = 32 + message.type.size() + agent_uuid.size();
    for (const auto& m : members) {
      if (m.key == "type") data_type = m.value;
      if (m.key == kForwardAgentUUIDKey) has_uuid = true;
      // The 4 are the comma, two quotes and colon around each member. The size only spares
      // reallocations; the text would be right without it.
      size += m.key.size() + m.value.size() + 4;
    }
    std::string out;
    out.reserve(size);
    out += "{\"type\":";
    // No JSON value is empty text, so empty means that the data had no "type". For the type "t"
    // and the data {"a":1,"type":"x"} the text starts {"type":"x","a":1 and the second loop skips
    // the member already written.
    if (data_type.empty()) {
      AppendJsonString(out, message.type);
    } else {
      out += data_type;
    }
    for (const auto& m : members) {
      if (m.key == "type") continue;
      out += ",\"";
      out += m.key;  // no escapes in compact form
      out += "\":";
      out += m.value;
    }
    if (!has_uuid) {
      out += ",\"";
      out += kForwardAgentUUIDKey;
      out += "\":";
      AppendJsonString(out, agent_uuid);
    }
    out += '}';
    return out;
  }
  // The way for data that is not a compact object. "type" is set first so that it leads, and a
  // "type" in the data then replaces its value.
  base::OrderedJson payload = base::OrderedJson::object();
  payload["type"] = message.type;
  if (!message.data.IsNull()) {
    auto data = base::ParseOrderedJson(message.data.text());
    if (data && data->is_object()) {
      for (auto it = data->begin(); it != data->end(); ++it) payload[it.key()] = std::move(it.value());
    } else if (data) {
      // An array, number or other value that is no object has no members to merge, so it goes in
      // whole under a key of its own. Data that does not parse adds nothing.
      payload[std::string(kForwardRawDataKey)] = std::move(*data);
    }
  }
  if (!payload.contains(kForwardAgentUUIDKey)) payload[std::string(kForwardAgentUUIDKey)] = agent_uuid;
  return base::DumpJson(payload);
}

// Sends at once when the connection is up and nothing is ahead; otherwise the message joins the
// queue. The result is Ok in either case, as failed sends are queued again or given up in
// DrainOutgoing.
base::Status Router::ForwardToWebSocket(const Message& message) {
  auto sender = Sender();
  if (sender && sender->IsConnected()) {
    std::optional<Outgoing> next;
    bool dropped = false;
    {
      std::lock_guard lock(out_mu_);
      if (flushing_) {
        // Older messages go first; the task sending them sends this one too.
        dropped = PushOutgoing(Outgoing{message, 0, true});
      } else if (!outgoing_.empty()) {
        // Older messages are left although nobody is sending: the new one goes to the back and
        // this task starts with the oldest.
        dropped = PushOutgoing(Outgoing{message, 0, true});
        next = std::move(outgoing_.front());
        outgoing_.pop_front();
        flushing_ = true;
      } else {
        // Nothing is ahead, so the message skips the queue and its counters; `waited` stays false
        // to mark that.
        next = Outgoing{message, 0, false};
        flushing_ = true;
      }
    }
    if (dropped) logger_->Warnf("message router: outgoing queue full; the oldest message was dropped");
    if (next) (void)DrainOutgoing(std::move(*next));
    return base::Ok();
  }
  bool dropped = false;
  {
    std::lock_guard lock(out_mu_);
    dropped = PushOutgoing(Outgoing{message, 0, true});
  }
  if (dropped) logger_->Warnf("message router: outgoing queue full; the oldest message was dropped");
  logger_->Debugf("message router: the WebSocket is down; {} waits", Clip(message.type));
  // The connection may have come up, and its flush found nothing, since it
  // was looked at: then nobody else would send this one.
  if (sender && sender->IsConnected()) FlushOutgoing();
  return base::Ok();
}

// The caller must hold out_mu_. A push counts either as queued or, if it pushed others out, as one
// drop.
bool Router::PushOutgoing(Outgoing entry) {
  bool dropped = false;
  // More than one may have to go, since a failed send is put back without regard to the limit:
  // with a limit of 2 and 3 waiting, the two oldest are removed.
  while (outgoing_.size() >= config_.outgoing_limit && !outgoing_.empty()) {
    outgoing_.pop_front();
    dropped = true;
  }
  outgoing_.push_back(std::move(entry));
  Count([&](Counters& s) {
    if (dropped) ++s.outgoing_dropped_messages;
    else ++s.outgoing_queued_messages;
  });
  return dropped;
}

// Sends what waited while the connection was down. Does nothing when the queue is empty or another
// task is already sending, as that task works through the queue anyway.
void Router::FlushOutgoing() {
  auto sender = Sender();
  const bool connected = sender && sender->IsConnected();
  std::size_t waiting = 0;
  Outgoing first;
  {
    std::lock_guard lock(out_mu_);
    if (outgoing_.empty() || flushing_) return;
    waiting = outgoing_.size();
    // Taken out only when it can be sent; while disconnected the queue stays untouched.
    if (connected) {
      first = std::move(outgoing_.front());
      outgoing_.pop_front();
      flushing_ = true;
    }
  }
  if (!connected) {
    logger_->Warnf("message router: the WebSocket is down; {} messages keep waiting", waiting);
    return;
  }
  logger_->Infof("message router: sending {} messages held for the appliance", waiting);
  // `sent` can exceed the number logged above, because messages that arrive during the drain are
  // sent too.
  auto [sent, left] = DrainOutgoing(std::move(first));
  if (left > 0) {
    logger_->Warnf("message router: sent {} held messages; the WebSocket dropped, {} keep waiting", sent, left);
  } else {
    logger_->Infof("message router: sent {} held messages", sent);
  }
}

// Sends `entry` and then the queue, stopping at the first failure so that the order holds. The
// caller must have set flushing_, which is cleared before either return. Gives the number sent and
// the number left. Sender and UUID are read once and used for the whole drain.
std::pair<std::size_t, std::size_t> Router::DrainOutgoing(Outgoing entry) {
  std::string agent_uuid;
  auto sender = Sender(&agent_uuid);
  std::size_t sent = 0;
  for (;;) {
    // A message sent as it came is counted as handed over, whatever the
    // send gives; one that waited counts once it went out.
    if (!entry.waited) Count([](Counters& s) { ++s.messages_to_ws; });
    // Without a sender this is an ordinary failed send, so the message is kept as after any other.
    auto st = sender ? sender->SendJSON(FlatPayload(entry.message, agent_uuid))
                     : base::Status(base::Fail("message router: no WebSocket"));
    if (st) {
      ++sent;
      if (entry.waited) {
        Count([](Counters& s) {
          ++s.messages_to_ws;
          ++s.outgoing_flushed_messages;
        });
      }
    } else {
      // The connection dropped (a failed send ends it, and the next
      // connection's flush goes on): the message waits again, in front,
      // unless it failed too often.
      ++entry.attempts;
      // Each drain stops at a failure, so attempts counts drains: with a maximum of 3 the message
      // is put back twice and dropped at the third failure.
      const bool give_up = entry.attempts >= config_.max_send_attempts;
      std::size_t left = 0;
      // Copied for the log lines below, as the entry may be moved into the queue first.
      const std::string type = entry.message.type;
      {
        std::lock_guard lock(out_mu_);
        if (!give_up) {
          entry.waited = true;
          outgoing_.push_front(std::move(entry));
        }
        Count([&](Counters& s) {
          ++s.routing_errors;
          if (give_up) ++s.outgoing_dropped_messages;
        });
        // Cleared under the lock that put the message back, so the next flush finds both the
        // message and the free flag.
        flushing_ = false;
        left = outgoing_.size();
      }
      if (give_up) {
        logger_->Errorf("message router: {} failed {} sends to the WebSocket and is dropped: {}", Clip(type),
                        config_.max_send_attempts, st.error());
      } else {
        logger_->Warnf("message router: sending {} to the WebSocket: {}; it waits", Clip(type), st.error());
      }
      return {sent, left};
    }
    // The empty queue is seen and the flag cleared in one step; a message pushed by another task
    // is either found here or finds flushing_ already false.
    std::lock_guard lock(out_mu_);
    if (outgoing_.empty()) {
      flushing_ = false;
      return {sent, 0};
    }
    entry = std::move(outgoing_.front());
    outgoing_.pop_front();
  }
}

// Each counter is read by itself, so under traffic the numbers need not belong to one moment.
RouterStats Router::GetStats() const {
  RouterStats s;
  s.messages_from_ws = counters_.messages_from_ws.load();
  s.messages_to_ws = counters_.messages_to_ws.load();
  s.messages_from_ipc = counters_.messages_from_ipc.load();
  s.messages_to_ipc = counters_.messages_to_ipc.load();
  s.routing_errors = counters_.routing_errors.load();
  s.queued_messages = counters_.queued_messages.load();
  s.dropped_messages = counters_.dropped_messages.load();
  s.outgoing_queued_messages = counters_.outgoing_queued_messages.load();
  s.outgoing_flushed_messages = counters_.outgoing_flushed_messages.load();
  s.outgoing_dropped_messages = counters_.outgoing_dropped_messages.load();
  return s;
}

// Leaves out the message being sent, which DrainOutgoing has taken from the queue.
int Router::OutgoingQueueLength() const {
  std::lock_guard lock(out_mu_);
  return static_cast<int>(outgoing_.size());
}

// Asks through the server directly, not through the lanes, so a check neither waits behind held
// messages nor is held itself.
base::Result<HealthCheckResponse> Router::HealthCheck(std::string_view component, std::chrono::nanoseconds limit) {
  if (!server_) return base::Fail("message router: no pipe server");
  return server_->HealthCheck(component, limit);
}

}  // namespace ipc
