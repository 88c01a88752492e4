/*
 * Builds an ipc::Router around the agent's pipe server and presents it to the agent as a
 * MessageRouter. Outgoing traffic passes through a small sender that looks up the WebSocket link
 * for each call, while tunnel state, jump proxy requests and component registrations go to the
 * agent's event sink. Both the link and the sink are held weakly, so a router that outlives them
 * turns sends into errors and drops events. The router is returned unstarted; its caller has to
 * call Start.
 */
#include "agent/message_router.h"

#include "agent/logging.h"
#include "agent/pipe_server.h"

namespace agent {

namespace {

// The WebSocket link in the role the router sees it. Held weakly: the link
// holds the router once routing is on, and neither may keep the other.
class LinkSender final : public ipc::WebSocketSender {
 public:
  explicit LinkSender(std::weak_ptr<WebSocketLink> link) : link_(std::move(link)) {}
  bool IsConnected() const override {
    // The locked pointer keeps the link alive until this call returns. SendJSON locks again,
    // because the link may go away between the two calls.
    auto link = link_.lock();
    return link && link->IsConnected();
  }
  base::Status SendJSON(std::string json) override {
    auto link = link_.lock();
    if (!link) return base::Fail("the WebSocket link is gone");
    return link->Send(std::move(json));
  }

 private:
  std::weak_ptr<WebSocketLink> link_;
};

}  // namespace

models::IPCRouterStats IpcMessageRouter::Statistics() const {
  const ipc::RouterStats s = router_->GetStats();
  models::IPCRouterStats out;
  out.messages_from_ws = s.messages_from_ws;
  out.messages_to_ws = s.messages_to_ws;
  out.messages_from_ipc = s.messages_from_ipc;
  out.messages_to_ipc = s.messages_to_ipc;
  out.routing_errors = s.routing_errors;
  out.queued_messages = s.queued_messages;
  out.dropped_messages = s.dropped_messages;
  out.outgoing_queued_messages = s.outgoing_queued_messages;
  out.outgoing_flushed_messages = s.outgoing_flushed_messages;
  out.outgoing_dropped_messages = s.outgoing_dropped_messages;
  // Read in a second call after the snapshot, so the length may not match the queue counters
  // exactly if messages move in between.
  out.outgoing_queue_length = router_->OutgoingQueueLength();
  return out;
}

std::shared_ptr<MessageRouter> NewIpcMessageRouter(const RouterSettings& settings) {
  // A null pipe server and one of another type both end here as null, so callers must check the
  // result.
  auto pipe = std::dynamic_pointer_cast<IpcPipeServer>(settings.pipe_server);
  if (!pipe) return nullptr;
  ipc::RouterConfig config;
  config.server = pipe->Server();
  // Without a link, ws_client stays unset instead of holding a sender that can never connect.
  if (settings.websocket) config.ws_client = std::make_shared<LinkSender>(settings.websocket);
  config.logger = std::make_shared<PipeLogger>();
  config.agent_uuid = settings.agent_uuid;
  auto router = std::make_shared<ipc::Router>(std::move(config));
  // The lambda captures its own copy of the weak pointer, so settings need not outlive this
  // function.
  router->SetTunnelStateHandler([events = settings.events](const std::string& state, const std::string& url) {
    if (auto e = events.lock()) e->HandleTunnelState(state, url);
  });
  router->SetJumpProxyRequestHandler([events = settings.events](const std::string& url) {
    if (auto e = events.lock()) e->HandleJumpProxyRequest(url);
  });
  router->SetComponentRegisteredHandler([events = settings.events](const std::string& name) {
    if (auto e = events.lock()) e->HandleComponentRegistered(name);
  });
  return std::make_shared<IpcMessageRouter>(std::move(router));
}

}  // namespace agent
