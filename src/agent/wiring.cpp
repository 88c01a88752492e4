// Communication wiring: the pipe server that the component programs connect
// to, the message router between the pipe and the WebSocket link, and the
// WebSocket link to the appliance, tied together, with the tasks that bring
// the router and the link up.
//
// Each object is made by its factory from the settings computed here: the
// stand-in factory of AgentOptions::pieces when one is given, otherwise the
// real one. A piece not part of this build leaves its object absent.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/message_router.h"
#include "agent/pipe_server.h"
#include "agent/settings.h"
#include "base/sync.h"
#include "base/task.h"
#include "config/redact.h"
#include "logger/logger.h"
#include "procrun/pidguard.h"
#include "providers/quorvel/client.h"
#include "websocket/dispatch_link.h"

namespace agent {

using internal::StepTags;

namespace {

// Component executables are "quorvel-" + the component's short name.
constexpr std::string_view kProgramPrefix = "quorvel-";

// The session handler as the link's dispatch sees it.
class SessionsForLink final : public websocket::SessionHandler {
 public:
  explicit SessionsForLink(std::shared_ptr<agent::SessionHandler> sessions) : sessions_(std::move(sessions)) {}
  base::Status HandleMessage(std::string_view payload) override { return sessions_->HandleMessage(payload); }

 private:
  std::shared_ptr<agent::SessionHandler> sessions_;
};

// The real WebSocket link: websocket::Link (connection and dispatch) in the
// agent's view.
class RealWebSocketLink final : public WebSocketLink {
 public:
  explicit RealWebSocketLink(std::shared_ptr<websocket::Link> link) : link_(std::move(link)) {}
  ~RealWebSocketLink() override { (void)link_->Close(); }

  base::Status ConnectWithRetry() override { return link_->client().ConnectWithRetry(); }
  bool IsConnected() const override { return link_->client().IsConnected(); }
  base::Status Send(std::string json) override { return link_->client().Send(std::move(json)); }
  bool TakeWakeUp() override { return link_->dispatcher().TakeWakeUpSignal(); }
  std::optional<models::WebSocketConnectionStats> Statistics() const override { return link_->client().GetStats(); }
  void EnableRouting(std::shared_ptr<MessageRouter> router) override { link_->EnableRouting(std::move(router)); }
  void SetComponentActionHandler(std::shared_ptr<websocket::ComponentActionHandler> handler) override {
    link_->dispatcher().SetComponentActionHandler(std::move(handler));
  }
  void SetAgentRestartHandler(std::function<void()> restart) override {
    link_->dispatcher().SetAgentRestartHandler(std::move(restart));
  }
  base::Status Close() override { return link_->Close(); }

 private:
  std::shared_ptr<websocket::Link> link_;
};

// The real communication objects; those not part of this build yet are absent.
std::shared_ptr<PipeServer> BuildPipeServer(const PipeServerSettings& settings) {
  return std::make_shared<IpcPipeServer>(std::make_shared<ipc::Server>(PipeServerConfig(settings)));
}
std::shared_ptr<MessageRouter> BuildRouter(const RouterSettings& settings) { return NewIpcMessageRouter(settings); }

std::shared_ptr<WebSocketLink> BuildWebSocketLink(const WebSocketSettings& settings) {
  websocket::LinkConfig c;
  c.client.url = settings.url;
  c.client.headers = settings.headers;
  c.client.proxy_url = settings.proxy_url;
  c.client.on_connect = settings.on_connect;
  c.client.on_disconnect = settings.on_disconnect;
  if (settings.reconnect_delay > std::chrono::nanoseconds::zero()) c.client.reconnect_delay = settings.reconnect_delay;
  c.dispatch.collector = settings.collector;
  if (settings.session_handler) c.dispatch.session_handler = std::make_shared<SessionsForLink>(settings.session_handler);
  // Nothing in this agent takes monitoring commands or permanent tunnels
  // itself: with routing on they go to the components, else they are dropped.
  return std::make_shared<RealWebSocketLink>(websocket::Link::New(std::move(c)));
}

}  // namespace

base::Status Agent::SetupCommunications() {
  if (!config_loaded_) return base::Fail("communication setup: no configuration loaded");
  auto uuid = platform_->GetUUID(base::Context::Background());
  if (!uuid) return base::FailWrap(uuid.error(), "communication setup: agent UUID");

  if (auto st = SetupPipeServer(); !st) {
    logger::Warnf("going on without the pipe server: {}", st.error());
    Report(st.error(), StepTags("setup_ipc_server"));
  }

  auto url = QV_TRY(BuildWebSocketURL());
  WebSocketSettings ws;
  ws.url = url;
  ws.headers = {{quorvel::kUserAgentHeader, appliance_ ? appliance_->UserAgent() : std::string()}};
  // The same credential as every REST call, so that the appliance can tell
  // the agent from anyone who knows its UUID (the address carries it).
  if (!config_.key.empty())
    ws.headers.emplace_back(quorvel::kAuthorizationHeader, fmt::format("{} {}", quorvel::kAuthorizationScheme, config_.key));
  ws.proxy_url = config_.proxy;
  ws.reconnect_delay = opts_.websocket_reconnect_delay;
  ws.collector = collector_;
  ws.session_handler = session_handler_;
  // Weak: the link's tasks must not keep the agent alive.
  ws.on_connect = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->router_) self->router_->FlushOutgoing();
  };
  ws.on_disconnect = [] { logger::Debugf("WebSocket connection lost; reconnecting"); };
  websocket_ = opts_.pieces.websocket ? opts_.pieces.websocket(ws) : BuildWebSocketLink(ws);
  if (!websocket_) logger::Warnf("the WebSocket client is not part of this build");

  if (pipe_server_) {
    RouterSettings rs{pipe_server_, websocket_, *uuid, std::weak_ptr<RouterEvents>(shared_from_this())};
    router_ = opts_.pieces.router ? opts_.pieces.router(rs) : BuildRouter(rs);
    if (!router_) {
      logger::Warnf("the message router is not part of this build");
    } else {
      base::StartDetachedTask("router-start", [self = shared_from_this(), router = router_] {
        if (auto st = router->Start(); !st) {
          logger::Warnf("cannot start the message router: {}", st.error());
          self->Report(st.error(), StepTags("start_router"));
          return;
        }
        if (self->websocket_) self->websocket_->EnableRouting(router);
        logger::Debugf("message router started; routing is on");
      });
    }
  }

  if (websocket_) {
    websocket_connect_done_ = std::make_shared<base::Signal>();
    base::StartDetachedTask("websocket-connect", [link = websocket_, url, done = websocket_connect_done_]() mutable {
      logger::Infof("connecting to the WebSocket {}", config::RedactURL(url));
      if (auto st = link->ConnectWithRetry(); !st) {
        logger::Warnf("WebSocket {}: {}", config::RedactURL(url), st.error());
      } else {
        logger::Infof("WebSocket {} connected", config::RedactURL(url));
      }
      link.reset();  // before the signal: the agent's destructor may then end the link
      done->Raise();
    });
  }
  logger::Debugf("communications set up");
  return base::Ok();
}

base::Status Agent::SetupPipeServer() {
  PipeServerSettings settings;
  settings.socket_path = PipePath();
  settings.agent_version = version_;
  settings.reject_duplicate_registrations = RejectDuplicateRegistrations();
  // Weak: the server's tasks must not keep the agent alive.
  settings.on_duplicate_registration = [weak = weak_from_this()](const std::string& name, std::int64_t existing_pid,
                                                                  std::int64_t new_pid) {
    if (auto self = weak.lock()) self->HandleDuplicateRegistration(name, existing_pid, new_pid);
  };
  const auto& waits = opts_.pipe_start_retry_waits;
  const int attempts = static_cast<int>(waits.size()) + 1;
  base::Error last("the pipe server is not part of this build");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) base::SleepFor(base::Context::Background(), waits[attempt - 2]);
    auto server = opts_.pieces.pipe_server ? opts_.pieces.pipe_server(settings) : BuildPipeServer(settings);
    if (!server) {
      logger::Warnf("the pipe server is not part of this build");
      return base::Ok();
    }
    if (auto st = server->Start(); !st) {
      last = st.error();
      logger::Warnf("starting the pipe server failed (attempt {} of {}): {}", attempt, attempts, last);
      continue;
    }
    pipe_server_ = std::move(server);
    logger::Infof("pipe server listening on {}", settings.socket_path);
    return base::Ok();
  }
  return base::FailWrap(last, "start the pipe server ({} attempts)", attempts);
}

void Agent::HandleDuplicateRegistration(const std::string& name, std::int64_t existing_pid, std::int64_t new_pid) {
  if (!registry_) return;
  std::string_view short_name = name;
  if (short_name.starts_with(kProgramPrefix)) short_name.remove_prefix(kProgramPrefix.size());
  bool safe = true;
  if (auto component = registry_->GetComponent(short_name)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.duplicate_safe_check_timeout);
    safe = component->CanSafelyRestart(ctx);
    cancel();
  }
  // Only a process of the component's own executable is ever ended: the
  // PIDs come from the system, but any process of the agent's user may
  // register under a component's name. Without a listing to check them
  // against, nothing is ended.
  auto listed = procrun::FindPIDsByImage({name});
  if (!listed) {
    logger::Warnf("second registration of {}: cannot list its processes, so none is ended: {}", name, listed.error());
    return;
  }
  if (listed->empty()) {
    logger::Warnf("second registration of {}: no process of that executable runs; none is ended", name);
    return;
  }
  auto runs = [&](std::int64_t pid) { return pid > 0 && std::find(listed->begin(), listed->end(), pid) != listed->end(); };
  std::int64_t victim = 0;
  if (safe) {
    if (!runs(new_pid)) {
      logger::Warnf("second registration of {}: the newcomer (process {}) is gone or no {} process; none is ended", name,
                    new_pid, name);
      return;
    }
    if (!runs(existing_pid)) {
      logger::Warnf("second registration of {}: the registered process {} is gone or no {} process; none is ended",
                    name, existing_pid, name);
      return;
    }
    logger::Warnf("second registration of {}: ending the registered process {} for the newcomer {}", name,
                  existing_pid, new_pid);
    victim = existing_pid;
  } else {
    if (!runs(new_pid)) {
      logger::Debugf("second registration of {}: the newcomer (process {}) is gone or no {} process", name, new_pid,
                     name);
      return;
    }
    logger::Warnf("second registration of {}: {} is busy; ending the newcomer {} (registered: {})", name, name,
                  new_pid, existing_pid);
    victim = new_pid;
  }
  // The listing is a moment old: look again right before the kill.
  if (!procrun::ProcessMatchesImage(victim, name)) {
    logger::Warnf("second registration of {}: process {} is no longer {}; none is ended", name, victim, name);
    return;
  }
  if (auto st = procrun::KillProcessTree(base::Context::Background(), victim, opts_.duplicate_kill_bound); !st) {
    logger::Warnf("second registration of {}: ending process {}: {}", name, victim, st.error());
  }
}

base::Result<std::string> Agent::BuildWebSocketURL() const {
  auto uuid = platform_->GetUUID(base::Context::Background());
  if (!uuid) return base::FailWrap(uuid.error(), "WebSocket address: agent UUID");
  std::string url = WebSocketBaseURL() + std::string(kWebSocketPath) + *uuid;
  logger::Infof("WebSocket address {}", config::RedactURL(url));
  return url;
}

std::optional<models::WebSocketConnectionStats> Agent::WebSocketStats() const {
  if (!websocket_) return std::nullopt;
  return websocket_->Statistics();
}

std::optional<models::IPCRouterStats> Agent::RouterStats() const {
  if (!router_) return std::nullopt;
  return router_->Statistics();
}

}  // namespace agent
