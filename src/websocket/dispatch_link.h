#pragma once
// The agent's WebSocket link as one object: the connection
// (websocket::Client) and the dispatch (websocket::Dispatcher) built as a
// pair, the dispatch handed every message of the connection and replying
// through it. The agent's wiring adapts this to its own view of the link.
//
// Ownership: the link owns both; the client holds the dispatch weakly and
// the dispatch (and its tasks) hold the client, as websocket/handler.h
// describes. Close (also run by the destructor) ends the client, which
// stops every subscription.
//
// Free of the WebSocket and JSON libraries, like client.h and dispatch.h.

#include <memory>

#include "websocket/client.h"
#include "websocket/dispatch.h"

namespace websocket {

struct LinkConfig {
  ClientConfig client;
  // The dispatch's settings; `sender` is left empty (the link's client).
  DispatcherConfig dispatch;
};

class Link {
 public:
  static std::shared_ptr<Link> New(LinkConfig config);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Client& client() { return *client_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  const std::shared_ptr<Client>& client_ptr() const { return client_; }
  const std::shared_ptr<Dispatcher>& dispatcher_ptr() const { return dispatcher_; }

  // Routing to `router` from now on (null: off).
  void EnableRouting(std::shared_ptr<Router> router);

  // Closes the client; always succeeds, also when called again.
  base::Status Close() { return client_->Close(); }

 private:
  Link() = default;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace websocket
