#pragma once
// The agent's one persistent WebSocket connection to the appliance.
//
// A Client dials the appliance's wss:// address through the agent's one
// trust store (TLS 1.2 or later, the distrust-after check, SNI and host-name
// verification), directly or through an HTTP CONNECT proxy (the proxy
// setting, else the environment's), sends the handshake headers it was
// given, and then keeps the connection: a ping every 10 s, a read deadline
// of 90 s renewed by every data message and every pong, a read limit of
// 1 MiB per message, and one write queue that serialises data messages and
// pings. Any failure (read error, close frame, missed deadline, failed ping
// or write) tears the connection down and starts one reconnect; dials are
// retried with a doubling wait (5 s up to 60 s, up to a fifth longer at
// random). The wait is kept across reconnects and starts again from the
// first delay only after a connection stayed up for a while (60 s), so a
// server that accepts and closes at once is not hammered.
//
// Every connection has its own lifetime: its reads, pings, deadlines and
// queued writes end with it, and whatever it reports after it was replaced
// is ignored.
//
// Threads: one I/O thread runs every socket operation and timer; one reader
// task hands messages to the MessageHandler (see websocket/handler.h, which
// also describes the seam to the dispatcher). Everything here is safe from
// any thread. Durations are options so that tests run in milliseconds.
//
// Nothing secret is logged: header values (the Authorization header carries
// the agent key) never are, and addresses are logged with their user
// information masked.
//
// This header stays free of Boost and OpenSSL types.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "models/agent_status.h"
#include "websocket/handler.h"

namespace websocket {

namespace internal {
struct ClientAccess;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientConfig {
  // The appliance's WebSocket address: wss://host[:port]/path[?query].
  std::string url;
  // Headers of the opening handshake (user agent, Authorization). Values are
  // never logged.
  Headers headers;
  // Proxy for the dial ("http://[user:password@]host:port"); empty: the
  // environment's (HTTPS_PROXY, NO_PROXY). A setting that does not parse is
  // warned about and the environment's rule applies.
  std::string proxy_url;
  // Run on the reader task after every successful dial, before the new
  // connection's first message is handled.
  std::function<void()> on_connect;
  // Run on the reader task when a live connection was torn down for a
  // reconnect.
  std::function<void()> on_disconnect;

  // First wait after a failed dial (or a connection that did not stay up);
  // zero or less means 5 s.
  std::chrono::nanoseconds reconnect_delay = std::chrono::seconds(5);
  // Cap of the doubled wait; zero or less means 60 s.
  std::chrono::nanoseconds max_reconnect_delay = std::chrono::seconds(60);
  // A connection that stayed up this long starts the wait from the first
  // delay again.
  std::chrono::nanoseconds backoff_reset_after = std::chrono::seconds(60);
  // Bound of one dial: TCP connect, proxy tunnel, TLS and WebSocket
  // handshakes.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(30);
  // The connection is dropped when nothing (data or pong) arrived for this long.
  std::chrono::nanoseconds read_deadline = std::chrono::seconds(90);
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds ping_write_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds write_deadline = std::chrono::seconds(30);
  // Largest message read; a longer one breaks the connection.
  std::size_t read_limit = std::size_t{1} << 20;
  // Messages (data and pings) waiting to be written on one connection; a
  // send beyond it fails (Send) or is dropped with a warning (Post).
  std::size_t max_queued_writes = 1024;

  // Source of the statistics' times and of the back-off reset rule; null
  // means the system clock. Must outlive the client.
  const base::Clock* clock = nullptr;
  // Seed of the jitter; 0 seeds from the time.
  std::uint64_t jitter_seed = 0;
};

class Client final : public Sender {
 public:
  // Builds the client and starts its I/O thread and reader task; does not
  // dial. Zero delays take their defaults.
  static std::shared_ptr<Client> New(ClientConfig config);
  // Closes the client and waits for its threads.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Who receives the messages (held weakly; see websocket/handler.h). Set
  // it before the first dial; messages that arrive while none is set (or
  // after it is gone) are dropped.
  void SetHandler(std::weak_ptr<MessageHandler> handler);

  // Dials until a connection is up (success at once when one is), `ctx`
  // ends or the client is closed (then the context's error or ErrClosed).
  // Dial failures are logged with the next wait. Only one dial loop runs at
  // a time: a call while a reconnect is running waits for that loop.
  base::Status ConnectWithRetry(const base::Context& ctx = base::Context::Background());

  bool IsConnected() const override;
  base::Status Send(std::string json) override;
  void Post(std::string json) override;
  base::Context Lifetime() const override;

  // A snapshot of the connection statistics (all zero before the first
  // dial). The disconnect error is sanitised.
  models::WebSocketConnectionStats GetStats() const;

  // Ends the client: the lifetime is cancelled, the handler's OnClose runs,
  // the current connection (if any) is closed without a close frame, a dial
  // or wait in progress ends, and no dial starts afterwards. Always
  // succeeds, also when the connection was already lost and when called
  // again.
  base::Status Close();

  struct Impl;

 private:
  friend struct internal::ClientAccess;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace websocket
