/*
 * Builds the client first because the dispatcher needs it as its sender, then hands the dispatcher
 * to the client as its handler.
 */
#include "websocket/dispatch_link.h"

#include <utility>

namespace websocket {

std::shared_ptr<Link> Link::New(LinkConfig config) {
  std::shared_ptr<Link> link(new Link());
  link->client_ = Client::New(std::move(config.client));
  config.dispatch.sender = link->client_;
  link->dispatcher_ = Dispatcher::New(std::move(config.dispatch));
  link->client_->SetHandler(link->dispatcher_);
  return link;
}

Link::~Link() { (void)Close(); }

void Link::EnableRouting(std::shared_ptr<Router> router) {
  // Read before the move below, which may leave `router` null.
  const bool on = router != nullptr;
  dispatcher_->SetRouter(std::move(router));
  dispatcher_->EnableRouting(on);
}

}  // namespace websocket
