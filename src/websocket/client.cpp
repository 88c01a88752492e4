// The WebSocket connection. This first version only keeps the client's
// lifetime and refuses to send; the dial follows.
#include "websocket/client.h"

#include <mutex>

#include "logger/logger.h"

namespace websocket {

const base::Error ErrNotConnected("WebSocket not connected");
const base::Error ErrClosed("WebSocket client closed");

struct Client::Impl {
  explicit Impl(ClientConfig c) : config(std::move(c)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    lifetime = ctx;
    cancel_lifetime = cancel;
  }
  ClientConfig config;
  base::Context lifetime;
  base::CancelFunc cancel_lifetime;
  std::mutex mu;
  std::weak_ptr<MessageHandler> handler;
  bool closed = false;
};

std::shared_ptr<Client> Client::New(ClientConfig config) {
  return std::shared_ptr<Client>(new Client(std::make_shared<Impl>(std::move(config))));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { (void)Close(); }

void Client::SetHandler(std::weak_ptr<MessageHandler> handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

base::Status Client::ConnectWithRetry(const base::Context& ctx) {
  if (impl_->lifetime.Done()) return base::Fail(ErrClosed);
  if (ctx.Done()) return base::Fail(*ctx.Err());
  return base::Fail("WebSocket dial not available yet");
}

bool Client::IsConnected() const { return false; }
base::Status Client::Send(std::string) { return base::Fail(ErrNotConnected); }
void Client::Post(std::string) { logger::Warnf("WebSocket not connected; message dropped"); }
base::Context Client::Lifetime() const { return impl_->lifetime; }
models::WebSocketConnectionStats Client::GetStats() const { return {}; }

base::Status Client::Close() {
  std::shared_ptr<MessageHandler> handler;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return base::Ok();
    impl_->closed = true;
    handler = impl_->handler.lock();
  }
  impl_->cancel_lifetime();
  if (handler) handler->OnClose();
  return base::Ok();
}

}  // namespace websocket
