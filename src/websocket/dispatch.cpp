// The WebSocket dispatch: the type of each message, routing, and the
// agent's own message types (subscriptions are in subscriptions.cpp, the
// malformed-message dump in dispatch_dump.cpp).
#include "websocket/dispatch.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"
#include "logger/logger.h"
#include "models/component_action.h"
#include "models/monitoring.h"
#include "models/sanitize.h"
#include "sentry/sentry.h"
#include "websocket/dispatch_internal.h"

namespace websocket {

using internal::Clip;
using internal::DumpMalformedMessage;
using internal::KindOf;

namespace {

// Members of a gateway message.
constexpr const char* kGatewayPayload = "data";
// Only the exact value "json" matters: it selects the stricter branch of GatewaySession, which
// warns about a payload it can't use.
constexpr const char* kGatewayFormat = "format";
// Optional diagnostic members of a gateway session payload.
constexpr const char* kGatewaySource = "source";
constexpr const char* kGatewaySequence = "seq";
// Members of a session request read before it is passed on.
constexpr const char* kSessionID = "session_id";
// Used only for the age warning in PrepareSession; it doesn't decide whether the request is
// handled.
constexpr const char* kSessionCreatedAt = "created_at";
// The member of a tunnel close message.
constexpr const char* kTunnelUUID = "tunnel_uuid";

constexpr std::string_view kBreadcrumbCategory = "websocket.component_action";
constexpr std::string_view kErrRestartUnavailable = "agent restart is not available";
// Sent in place of the exception's own text when a component-action handler throws; the detail
// stays in the local log and the Sentry report.
constexpr std::string_view kErrUnexpected = "unexpected failure while carrying out the action";

// A text member, or "" when it is missing or no text.
std::string TextMember(const base::Json& obj, const char* key) {
  // Nothing is converted: a member holding the number 5 gives "", as a missing one does. Callers
  // therefore treat "" as "not given".
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The reason for a "type" that is no text, formed from its value (a
// scalar's value; the kind of a list or object, never its content).
std::string NotTextReason(const base::Json& v) {
  // A list or object is named by its kind alone, since its content could be long or sensitive. A
  // scalar such as 42 falls through to the next line, where its dumped value becomes part of the
  // reason.
  if (v.is_object() || v.is_array()) return fmt::format("type is {}, not a text", KindOf(v));
  return fmt::format("type {} is not a text", Clip(v.dump()));
}

// Turns a caught exception of whatever type into text by throwing it again and sorting it by catch
// clause. `e` must not be null, because rethrowing a null pointer is undefined; the callers pass
// std::current_exception() from inside a catch block, where it is set.
std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // The text is copied into the returned string here, before the exception object can go away.
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// The handlers of each type. Members of Dispatcher through friendship, so
// that the class's header stays free of the JSON library.
struct Dispatcher::Impl {
  static void Route(Dispatcher& d, std::string_view type, const base::Json& obj, std::string_view raw);
  // Handlers that take `raw` decode the whole text into a typed message, while those that take
  // `obj` read single members from the JSON already parsed. Both arguments are borrowed for the
  // length of the HandleMessage call, so whatever a task needs later has to be copied or moved
  // into it.
  static void Gateway(Dispatcher& d, const base::Json& obj);
  static void GatewaySession(Dispatcher& d, const base::Json& payload, const std::string& format);
  static void HandOnSession(Dispatcher& d, std::string payload);
  static void PrepareSession(Dispatcher& d, const base::Json& obj, std::string_view raw);
  static void ComponentAction(Dispatcher& d, std::string_view raw);
  static void RespondComponentAction(Dispatcher& d, const models::ComponentActionMessage& m, bool ok,
                                     std::string_view error);
  static void MonitoringCommand(Dispatcher& d, std::string_view raw);
  static void TunnelSetup(Dispatcher& d, std::string_view raw);
  static void TunnelClose(Dispatcher& d, const base::Json& obj);
  static void TunnelReply(Dispatcher& d, const std::string& uuid, std::string_view status, std::string_view error);
  static void SignalWakeUp(Dispatcher& d);
  static SubscriptionRequest ReadSubscriptionRequest(const base::Json& obj);
  static std::pair<bool, std::shared_ptr<Router>> RoutingState(Dispatcher& d);
};

// The sole way to create a dispatcher. It must be owned by a shared_ptr, because StartTask calls
// shared_from_this(), which throws without such an owner. std::make_shared can't reach the private
// constructor, hence the plain `new`.
std::shared_ptr<Dispatcher> Dispatcher::New(DispatcherConfig config) {
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(config)));
}

// Members are initialised in the order the class declares them, so config_ is filled before clock_
// reads it. Moving config_ below clock_ in the header would make clock_ read an unconstructed
// member.
Dispatcher::Dispatcher(DispatcherConfig config)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : base::SystemClock()),
      pool_(std::make_shared<TaskPool>("ws-dispatch")) {
  // Reads from config_, as the parameter `config` has been moved from by now. The subscriptions
  // share the pool with the dispatcher, but their tasks are not counted in tasks_, which is why
  // WaitForTasks asks them separately.
  subscriptions_ = Subscriptions::New(config_.sender, config_.collector, config_.subscriptions, pool_);
}

Dispatcher::~Dispatcher() = default;

// Takes effect at the next RoutingState call. A message already being routed finishes with the
// router it copied, which that copy keeps alive.
void Dispatcher::SetRouter(std::shared_ptr<Router> router) {
  std::lock_guard lk(mu_);
  router_ = std::move(router);
}

// Independent of SetRouter, so the two may be called in either order; messages are routed only
// once the flag is on and a router is set.
void Dispatcher::EnableRouting(bool on) {
  std::lock_guard lk(mu_);
  routing_ = on;
}

void Dispatcher::SetComponentActionHandler(std::shared_ptr<ComponentActionHandler> handler) {
  std::lock_guard lk(mu_);
  component_actions_ = std::move(handler);
}

void Dispatcher::SetAgentRestartHandler(std::function<void()> restart) {
  std::lock_guard lk(mu_);
  restart_ = std::move(restart);
}

bool Dispatcher::TakeWakeUpSignal() {
  // Reads and clears the slot in one atomic step. With a separate load and store, a wake-up
  // arriving between the two would be wiped out unseen.
  if (!wake_up_.exchange(false)) return false;
  logger::Infof("wake-up signal taken");
  return true;
}

// Spends one time budget on two waits, first the dispatcher's own tasks and then those of the
// subscriptions. With a bound of 5 s and handlers that need 3 s, the subscriptions get the
// remaining 2 s or so.
bool Dispatcher::WaitForTasks(std::chrono::nanoseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  if (!tasks_.WaitFor(bound)) return false;
  const auto left = until - std::chrono::steady_clock::now();
  // The rest may have dropped below zero by now, so it is raised to zero and the second wait never
  // gets a negative bound.
  return subscriptions_->WaitForTasks(std::max(left, std::chrono::nanoseconds::zero()));
}

void Dispatcher::StartTask(std::function<void()> fn) {
  // Counted before the task is handed to the pool. Counting inside the task would let WaitForTasks
  // return true while a task was queued but not yet running.
  tasks_.Add();
  // Capturing `self` keeps the dispatcher alive until the task has ended. The handlers below rely
  // on this when they capture `&d` by reference, so they must be started through this method and
  // not directly on the pool.
  pool_->Start([self = shared_from_this(), fn = std::move(fn)] {
    struct Done {
      base::WaitGroup& wg;
      // Runs when the body is left, also by an exception, so the count can't stay raised. It runs
      // before the captured `self` is released, so tasks_ still exists at that point.
      ~Done() { wg.Done(); }
    } done{self->tasks_};
    fn();
  });
}

void Dispatcher::OnConnectionLost() { subscriptions_->Clear(); }

void Dispatcher::OnClose() { subscriptions_->StopAll(); }

void Dispatcher::HandleMessage(std::string_view payload) {
  // `parsed` owns the JSON tree for the rest of the call; `obj`, `type_it` and `type` all point
  // into it.
  auto parsed = base::ParseJson(payload);
  if (!parsed || !parsed->is_object()) {
    logger::Warnf("WebSocket message dropped: {}",
                  parsed ? fmt::format("{}, not an object", KindOf(*parsed)) : parsed.error().message());
    return;
  }
  const base::Json& obj = *parsed;
  auto type_it = obj.find("type");
  if (type_it == obj.end()) {
    DumpMalformedMessage("no type", obj, payload.size());
    return;
  }
  if (!type_it->is_string()) {
    DumpMalformedMessage(NotTextReason(*type_it), obj, payload.size());
    return;
  }
  // Surrounding white space is ignored, so " welcome " is handled as "welcome". The result is a
  // view into the parsed string, not a copy.
  const std::string_view type = base::TrimSpace(type_it->get_ref<const std::string&>());
  if (type.empty()) {
    DumpMalformedMessage("blank type", obj, payload.size());
    return;
  }

  // The router first, for the types it takes; never for the agent's own.
  if (!IsAgentOwnedType(type)) {
    // Flag and router come from a single snapshot, so a concurrent setter can't change one between
    // the checks, and the router is called without mu_ held.
    auto [routing, router] = Impl::RoutingState(*this);
    if (routing && router && router->HasRoute(type)) {
      logger::Debugf("WebSocket message of type {} goes to the router", Clip(type));
      auto st = router->Route(type, payload);
      // Success ends the handling here. After a failure control leaves this block and goes on to
      // the agent's own chain below, so such a message is still handled once by the agent.
      if (st) return;
      logger::Warnf("routing a WebSocket message of type {} failed, handling it here: {}", Clip(type), st.error());
    }
  }

  if (type == kTypeGateway) {
    Impl::Gateway(*this, obj);
  } else if (type == kTypeWelcome) {
    logger::Infof("welcome from the appliance");
    auto [routing, router] = Impl::RoutingState(*this);
    if (routing && router) (void)router->Route(type, payload);
  } else if (type == kTypeSubscribe) {
    // Runs on the reader task, not through StartTask, so a subscribe and the unsubscribe after it
    // reach the table in the order they arrived.
    subscriptions_->Subscribe(Impl::ReadSubscriptionRequest(obj));
  } else if (type == kTypeUnsubscribe) {
    subscriptions_->Unsubscribe(Impl::ReadSubscriptionRequest(obj));
  } else if (type == kTypeAgentAction) {
    logger::Infof("agent action: waking the reporting pass");
    Impl::SignalWakeUp(*this);
  } else if (type == kTypePrepareSession) {
    Impl::PrepareSession(*this, obj, payload);
  } else if (type == kTypeComponentAction) {
    Impl::ComponentAction(*this, payload);
  } else if (type == kTypeMonitoringCommand) {
    Impl::MonitoringCommand(*this, payload);
  } else if (type == kTypeTunnelClose) {
    Impl::TunnelClose(*this, obj);
  } else if (type == kTypeTunnelSetup) {
    Impl::TunnelSetup(*this, payload);
  } else if (type == kTypeMonitoringConfig) {
    // The agent has no handling of its own for this type: with routing off or no router set, the
    // message ends here without a log line.
    auto [routing, router] = Impl::RoutingState(*this);
    if (routing && router) {
      if (auto st = router->Route(type, payload); !st) {
        logger::Warnf("routing a {} message failed: {}", type, st.error());
      }
    }
  } else {
    logger::Debugf("WebSocket message of unknown type {} dropped", Clip(type));
  }
}

std::pair<bool, std::shared_ptr<Router>> Dispatcher::Impl::RoutingState(Dispatcher& d) {
  // Returns copies made under the lock. The copied shared_ptr keeps the router alive after the
  // lock is released, even if SetRouter replaces it meanwhile.
  std::lock_guard lk(d.mu_);
  return {d.routing_, d.router_};
}

SubscriptionRequest Dispatcher::Impl::ReadSubscriptionRequest(const base::Json& obj) {
  // A member that is missing or of the wrong kind leaves the field at its default, and the request
  // is passed on all the same. An interval sent as the text "30" is not a number and counts as
  // missing.
  SubscriptionRequest r;
  if (auto it = obj.find("subscription"); it != obj.end() && it->is_string()) r.name = it->get<std::string>();
  if (auto it = obj.find("interval"); it != obj.end() && it->is_number()) r.interval_seconds = it->get<double>();
  return r;
}

void Dispatcher::Impl::SignalWakeUp(Dispatcher& d) {
  // exchange returns the earlier value: false means this call filled the slot, true means it was
  // full already. Three wake-ups before the next TakeWakeUpSignal therefore yield one true, then
  // false.
  if (d.wake_up_.exchange(true)) {
    logger::Debugf("a wake-up is already pending; this one is dropped");
  } else {
    logger::Debugf("wake-up queued");
  }
}

// --- Gateway messages and session requests ---------------------------------

void Dispatcher::Impl::Gateway(Dispatcher& d, const base::Json& obj) {
  logger::Infof("gateway message from the appliance");
  const std::string format = TextMember(obj, kGatewayFormat);
  auto it = obj.find(kGatewayPayload);
  // An explicit null counts as no payload, the same as a missing member.
  const bool present = it != obj.end() && !it->is_null();
  if (present && it->is_object()) {
    GatewaySession(d, *it, format);
  } else if (present) {
    // The kind and size only: such a payload may carry a token.
    const std::size_t bytes = it->is_string() ? it->get_ref<const std::string&>().size() : it->dump().size();
    // For a text the size is that of its characters without quotes; for other kinds it is the
    // length of the serialised value, so [1,2] counts as 5 bytes.
    if (format == "json") {
      logger::Warnf("gateway message with a JSON format whose payload is {} ({} bytes)", KindOf(*it), bytes);
    } else {
      logger::Debugf("gateway message with a payload that is {} ({} bytes)", KindOf(*it), bytes);
    }
  } else if (format == "json") {
    logger::Warnf("gateway message with a JSON format but no payload");
  }
  // Reached on each path above, including when GatewaySession dropped the payload. A session
  // request is handed on first and the wake-up set after it.
  SignalWakeUp(d);
}

void Dispatcher::Impl::GatewaySession(Dispatcher& d, const base::Json& payload, const std::string& format) {
  // With the format "json" the payload is expected to be a session message, so a missing handler
  // or type is warned about. With another format, or none, the payload is only looked at for a
  // session request and otherwise passed over quietly.
  if (format == "json") {
    logger::Debugf("gateway message with a JSON payload");
    if (!d.config_.session_handler) {
      logger::Warnf("gateway session payload dropped: no session handler");
      return;
    }
    auto type = payload.find("type");
    if (type == payload.end() || !type->is_string()) {
      logger::Warnf("gateway session payload without a type dropped");
      return;
    }
    if (type->get_ref<const std::string&>() == kTypePrepareSession) {
      // The handler gets the inner object alone, without the gateway envelope. It is serialised
      // again, so spacing may differ from what arrived, whereas PrepareSession passes on the
      // received text unchanged.
      HandOnSession(d, base::DumpJson(payload));
    } else {
      logger::Debugf("gateway session payload of type {} ignored", Clip(type->get_ref<const std::string&>()));
    }
    return;
  }
  if (auto it = payload.find(kGatewaySource); it != payload.end() && it->is_string()) {
    logger::Debugf("gateway payload source {}", Clip(it->get_ref<const std::string&>()));
  }
  if (auto it = payload.find(kGatewaySequence); it != payload.end() && it->is_number()) {
    logger::Debugf("gateway payload sequence {}", it->dump());
  }
  auto type = payload.find("type");
  if (d.config_.session_handler && type != payload.end() && type->is_string() &&
      type->get_ref<const std::string&>() == kTypePrepareSession) {
    HandOnSession(d, base::DumpJson(payload));
  }
}

// Takes the payload as an owned string, because the task runs after HandleMessage has returned and
// its view may no longer be valid.
void Dispatcher::Impl::HandOnSession(Dispatcher& d, std::string payload) {
  auto handler = d.config_.session_handler;
  if (!handler) return;
  // Capturing `handler` by value gives the task its own share of it. No lock is needed to read it,
  // as it comes from config_ and not from a setter.
  d.StartTask([handler, payload = std::move(payload)] {
    try {
      // A failure the handler reports is only logged, while an exception is also sent to Sentry as
      // a panic. In neither case does the dispatcher send a reply, unlike for actions, commands
      // and tunnels.
      if (auto st = handler->HandleMessage(payload); !st) {
        logger::Warnf("session request failed: {}", st.error());
      }
    } catch (...) {
      const std::string what = ExceptionText(std::current_exception());
      sentry::CapturePanic(what, {{"component", "websocket"}, {"operation", "session_request"}});
      logger::Errorf("session request failed unexpectedly: {}", what);
    }
  });
}

void Dispatcher::Impl::PrepareSession(Dispatcher& d, const base::Json& obj, std::string_view raw) {
  const std::string id = TextMember(obj, kSessionID);
  const std::string created = TextMember(obj, kSessionCreatedAt);
  if (!id.empty() && !created.empty()) {
    // The age check never blocks a request. With the default limit of 5 s, one created at 12:00:00
    // and read at 12:00:07 is logged as 7000 ms old and still handed on. An age of exactly 5 s
    // gives no warning, nor does a creation time in the future, whose age is negative. A time that
    // can't be parsed skips the check.
    if (auto at = base::Time::ParseRFC3339(created)) {
      const auto age = base::Time::FromSystem(d.clock_.Now()).Sub(*at);
      if (age > d.config_.stale_session_age) {
        logger::Warnf("session request {} is {} ms old", Clip(id),
                      std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
      }
    }
  }
  // The router has had its turn: a component that takes session requests
  // got this one already. Routing it again would only drop it, so that no
  // top-level request would ever be verified and handed on while routing is
  // on.
  if (d.config_.session_handler) HandOnSession(d, std::string(raw));
}

// --- Component actions -------------------------------------------------------

void Dispatcher::Impl::RespondComponentAction(Dispatcher& d, const models::ComponentActionMessage& m, bool ok,
                                              std::string_view error) {
  // The fields are filled by position, and several neighbours are strings, so reordering the
  // struct's members would swap values without a compile error. The identifying fields are copied
  // from the request unchanged, so the sender can match the reply to it.
  models::ComponentActionResponse r{std::string(models::kComponentActionResponseType),
                                    m.vm_uuid,
                                    m.component,
                                    m.action,
                                    m.request_id,
                                    ok,
                                    models::SanitizeErrorText(error)};
  d.config_.sender->Post(models::Encode(r));
}

void Dispatcher::Impl::ComponentAction(Dispatcher& d, std::string_view raw) {
  std::shared_ptr<ComponentActionHandler> handler;
  {
    // Held only for the copy. The handler is called later from a task, without the lock, and the
    // copy keeps it alive if a setter replaces it.
    std::lock_guard lk(d.mu_);
    handler = d.component_actions_;
  }
  // Checked before the message is decoded, so it covers every component action, the agent restart
  // below included.
  if (!handler) {
    logger::Warnf("component action dropped: no component-action handler");
    sentry::AddBreadcrumb(kBreadcrumbCategory, "component action without a handler");
    return;
  }
  auto decoded = models::Decode<models::ComponentActionMessage>(raw);
  // No reply is possible here, because the identifiers a reply would repeat come from the decoded
  // message.
  if (!decoded) {
    logger::Warnf("component action dropped: {}", decoded.error());
    sentry::CaptureError(base::Error::Wrap(decoded.error(), "component action"),
                         {{"component", "websocket"}, {"operation", "decode_component_action"}});
    return;
  }
  const models::ComponentActionMessage m = std::move(*decoded);
  // Owned, cut copies: the tags are captured by the task below and used after this method has
  // returned.
  const sentry::Tags tags = {{"component", std::string(Clip(m.component))},
                             {"action", std::string(Clip(m.action))},
                             {"request_id", std::string(Clip(m.request_id))}};
  // From here on a bad request is answered, since its identifiers are known. Once this check has
  // passed, the action is logged without Clip; the component and the request ID remain free text
  // and are still cut.
  if (!models::IsValidComponentAction(m.action)) {
    logger::Warnf("component action {} for {} is not valid", Clip(m.action), Clip(m.component));
    const base::Error err = base::Errorf("invalid component action: {}", Clip(m.action));
    sentry::CaptureError(err, tags);
    RespondComponentAction(d, m, false, err.message());
    return;
  }
  logger::Infof("component action {} for {} (request {})", m.action, Clip(m.component), Clip(m.request_id));
  sentry::AddBreadcrumb(kBreadcrumbCategory, fmt::format("{} {} (request {})", m.action, Clip(m.component),
                                                         Clip(m.request_id)));

  // Handled on the reader task itself, so no later message is processed until restart() returns.
  // Other actions for "agent" go to the component-action handler like those of any other
  // component.
  if (m.component == "agent" && m.action == "restart") {
    std::function<void()> restart;
    {
      std::lock_guard lk(d.mu_);
      // Copied so that restart() runs without mu_ held. The mutex is not recursive, so a restart
      // procedure that called one of the setters under the lock would deadlock.
      restart = d.restart_;
    }
    if (!restart) {
      RespondComponentAction(d, m, false, kErrRestartUnavailable);
      return;
    }
    // Written before the restart begins: the restart closes the connection.
    models::ComponentActionResponse r{std::string(models::kComponentActionResponseType), m.vm_uuid, m.component,
                                      m.action, m.request_id, true, ""};
    // A reply that can't be sent is logged and the restart goes ahead regardless.
    if (auto st = d.config_.sender->Send(models::Encode(r)); !st) {
      logger::Warnf("the agent-restart reply could not be sent: {}", st.error());
    }
    logger::Infof("the appliance asked the agent to restart");
    restart();
    return;
  }

  // `d` may be captured by reference because StartTask holds a share of the dispatcher until this
  // function has ended. The handler, message and tags are copied, as the originals are locals of
  // this call.
  d.StartTask([&d, handler, m, tags] {
    try {
      if (auto st = handler->HandleComponentAction(m); !st) {
        logger::Warnf("component action {} for {} failed: {}", m.action, Clip(m.component), st.error());
        sentry::CaptureError(base::Error::Wrap(st.error(), "component action"), tags);
        // A failure the handler reports is answered with its own message, which
        // RespondComponentAction sanitises before it leaves. An exception is answered with the
        // fixed text kErrUnexpected instead.
        RespondComponentAction(d, m, false, st.error().message());
        return;
      }
      logger::Infof("component action {} for {} done", m.action, Clip(m.component));
      RespondComponentAction(d, m, true, "");
    } catch (...) {
      const std::string what = ExceptionText(std::current_exception());
      sentry::CapturePanic(what, tags);
      logger::Errorf("component action {} for {} failed unexpectedly: {}", m.action, Clip(m.component), what);
      RespondComponentAction(d, m, false, kErrUnexpected);
    }
  });
}

// --- Monitoring commands and permanent tunnels -------------------------------

void Dispatcher::Impl::MonitoringCommand(Dispatcher& d, std::string_view raw) {
  auto handler = d.config_.monitoring_handler;
  if (!handler) {
    logger::Warnf("monitoring command dropped: no monitoring handler");
    return;
  }
  auto decoded = models::Decode<models::MonitoringCommandMessage>(raw);
  if (!decoded) {
    logger::Warnf("monitoring command dropped: {}", decoded.error());
    return;
  }
  logger::Infof("monitoring command {} for check {}", Clip(decoded->command), Clip(decoded->check_name));
  // Moves the command out of `decoded`, so the log line above has to come first. The task then
  // owns the command, and `reply` can refer to it safely because it is used only inside the task.
  d.StartTask([&d, handler, cmd = std::move(*decoded)] {
    auto reply = [&](bool ok, std::string_view error) {
      base::OrderedJson r = {{"type", kTypeMonitoringCommandResponse},
                             {"vm_uuid", cmd.vm_uuid},
                             {"command", cmd.command},
                             {"check_name", cmd.check_name},
                             {"success", ok}};
      // The member is added only when there is an error, so a successful reply has no "error" at
      // all.
      if (!error.empty()) r["error"] = models::SanitizeErrorText(error);
      d.config_.sender->Post(base::DumpJson(r));
    };
    try {
      if (auto st = handler->HandleCommand(cmd); !st) {
        logger::Warnf("monitoring command {} failed: {}", Clip(cmd.command), st.error());
        reply(false, st.error().message());
        return;
      }
      logger::Debugf("monitoring command {} done", Clip(cmd.command));
      reply(true, "");
    } catch (...) {
      const std::string what = ExceptionText(std::current_exception());
      sentry::CapturePanic(what, {{"component", "websocket"}, {"operation", "monitoring_command"}});
      logger::Errorf("monitoring command {} failed unexpectedly: {}", Clip(cmd.command), what);
      reply(false, "unexpected failure while carrying out the command");
    }
  });
}

// Shared by set-up and close. The UUID is what ties a status to its tunnel, and `error` is left
// out of the message when empty.
void Dispatcher::Impl::TunnelReply(Dispatcher& d, const std::string& uuid, std::string_view status,
                                   std::string_view error) {
  base::OrderedJson r = {{"type", kTypeTunnelStatus}, {"tunnel_uuid", uuid}, {"status", status}};
  if (!error.empty()) r["error"] = models::SanitizeErrorText(error);
  d.config_.sender->Post(base::DumpJson(r));
}

void Dispatcher::Impl::TunnelSetup(Dispatcher& d, std::string_view raw) {
  auto handler = d.config_.tunnel_handler;
  if (!handler) {
    logger::Warnf("permanent tunnel set-up dropped: no tunnel handler");
    return;
  }
  auto decoded = models::Decode<PermanentTunnelSetup>(raw);
  if (!decoded) {
    logger::Warnf("permanent tunnel set-up dropped: {}", decoded.error());
    return;
  }
  logger::Debugf("permanent tunnel set-up {} ({})", Clip(decoded->tunnel.tunnel_uuid), Clip(decoded->tunnel.name));
  // Only the tunnel part of the decoded message is kept. It is moved into the task after the log
  // line above has read it.
  d.StartTask([&d, handler, tunnel = std::move(decoded->tunnel)] {
    try {
      if (auto st = handler->HandleTunnelSetup(tunnel); !st) {
        logger::Warnf("permanent tunnel set-up {} failed: {}", Clip(tunnel.tunnel_uuid), st.error());
        TunnelReply(d, tunnel.tunnel_uuid, kTunnelSetupFailed, st.error().message());
        return;
      }
      logger::Debugf("permanent tunnel {} set up", Clip(tunnel.tunnel_uuid));
      TunnelReply(d, tunnel.tunnel_uuid, kTunnelSetUp, "");
    } catch (...) {
      const std::string what = ExceptionText(std::current_exception());
      sentry::CapturePanic(what, {{"component", "websocket"}, {"operation", "tunnel_setup"}});
      logger::Errorf("permanent tunnel set-up failed unexpectedly: {}", what);
      TunnelReply(d, tunnel.tunnel_uuid, kTunnelSetupFailed, "unexpected failure while setting the tunnel up");
    }
  });
}

void Dispatcher::Impl::TunnelClose(Dispatcher& d, const base::Json& obj) {
  auto handler = d.config_.tunnel_handler;
  if (!handler) {
    logger::Warnf("permanent tunnel close dropped: no tunnel handler");
    return;
  }
  const std::string uuid = TextMember(obj, kTunnelUUID);
  // Also true when the member is not a text. The request is dropped without a reply, as there
  // would be no tunnel to name in it.
  if (uuid.empty()) {
    logger::Warnf("permanent tunnel close without a tunnel UUID dropped");
    return;
  }
  logger::Debugf("permanent tunnel close {}", Clip(uuid));
  // `uuid` is copied into the task, where it serves both the handler call and whichever status
  // reply follows, in the catch block too.
  d.StartTask([&d, handler, uuid] {
    try {
      if (auto st = handler->HandleTunnelClose(uuid); !st) {
        logger::Warnf("closing permanent tunnel {} failed: {}", Clip(uuid), st.error());
        TunnelReply(d, uuid, kTunnelCloseFailed, st.error().message());
        return;
      }
      logger::Debugf("permanent tunnel {} closed", Clip(uuid));
      TunnelReply(d, uuid, kTunnelClosed, "");
    } catch (...) {
      const std::string what = ExceptionText(std::current_exception());
      sentry::CapturePanic(what, {{"component", "websocket"}, {"operation", "tunnel_close"}});
      logger::Errorf("closing a permanent tunnel failed unexpectedly: {}", what);
      TunnelReply(d, uuid, kTunnelCloseFailed, "unexpected failure while closing the tunnel");
    }
  });
}

}  // namespace websocket
