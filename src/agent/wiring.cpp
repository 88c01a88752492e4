// Communication wiring: the pipe server that the component programs connect
// to, the message router between the pipe and the WebSocket link, and the
// WebSocket link to the appliance, tied together, with the tasks that bring
// the router and the link up.
//
// Each object is made by its factory from the settings computed here: the
// stand-in factory of AgentOptions::pieces when one is given, otherwise the
// real one. A piece not part of this build leaves its object absent.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/pipe_server.h"
#include "agent/settings.h"
#include "base/sync.h"
#include "base/task.h"
#include "config/redact.h"
#include "logger/logger.h"
#include "providers/quorvel/client.h"
#include "websocket/dispatch_link.h"

namespace agent {

using internal::StepTags;

namespace {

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
std::shared_ptr<MessageRouter> BuildRouter(const RouterSettings&) { return nullptr; }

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
    RouterSettings rs{pipe_server_, websocket_, *uuid};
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
