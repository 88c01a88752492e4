#pragma once
// The seam between the WebSocket connection and what is done with its
// messages.
//
// The connection (websocket::Client, client*.cpp) owns the socket, the one
// I/O thread, the write queue, pings, deadlines, reconnection and the
// reader task. It hands every data message to a MessageHandler (the
// dispatcher, with the subscriptions) and offers it a Sender for replies and
// heartbeats:
//
//   Client --HandleMessage / OnConnectionLost / OnClose--> MessageHandler
//   MessageHandler --Send / Post / IsConnected / Lifetime--> Sender (the Client)
//
// Threads. Every HandleMessage and OnConnectionLost call is made on the
// client's one reader task, one at a time and in order: the messages of a
// connection in arrival order, then OnConnectionLost once that connection is
// gone, then the messages of the next connection. A call delays the next one
// but not the I/O (reads, pings, deadlines and writes go on on the I/O
// thread; up to a bounded backlog the connection keeps reading while a
// handler runs), so a handler that does real work starts a task of its own.
// OnClose is called on the thread that calls Client::Close. No lock of the
// client is held during any of these calls, and any Sender call may be made
// from inside them.
//
// Ownership. The client holds its handler weakly (Client::SetHandler);
// whoever builds the pair (the agent's link adapter, tests) owns the handler,
// and the handler keeps a std::shared_ptr<Sender>. So the handler and the
// tasks it starts keep the client alive, never the reverse. Every Sender
// call is safe from any thread at any time, also after Close (sends then
// fail or drop).
//
// Headers here stay free of the WebSocket and JSON libraries.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace websocket {

// Send found no live connection (before the first dial, while reconnecting,
// after Close).
extern const base::Error ErrNotConnected;
// The operation was refused or ended because the client was closed.
extern const base::Error ErrClosed;

// What the connection offers the dispatch and subscriptions.
class Sender {
 public:
  virtual ~Sender() = default;

  // True while a dialled connection is up.
  virtual bool IsConnected() const = 0;

  // The sending path of other parts (the message router): queues `json` (one
  // complete JSON text) as one text message on the current connection and
  // waits until it is written. Fails with ErrNotConnected when no connection
  // is up, and with a wrapped error when the write fails or misses its
  // deadline (30 s); such a failure also tears the connection down, and a
  // reconnect follows.
  virtual base::Status Send(std::string json) = 0;

  // The internal path of replies and heartbeats: queues `json` without
  // waiting. Without a live connection it logs one warning and drops the
  // message (nothing is kept for a later connection); a write failure is
  // logged and leads to a reconnect.
  virtual void Post(std::string json) = 0;

  // The client's lifetime: done once Close was called. Subscription tickers
  // and handler tasks end on it.
  virtual base::Context Lifetime() const = 0;
};

// What the connection hands its messages and connection changes to.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;

  // One data message of the appliance (text or binary frame, whole, at most
  // the read limit of 1 MiB), on the reader task.
  virtual void HandleMessage(std::string_view payload) = 0;

  // The connection whose messages came before was lost and a reconnect
  // starts (read error, close frame, missed read deadline, failed ping or
  // write). Subscriptions do not survive this: the appliance subscribes
  // again on the next connection. On the reader task, after the last
  // message of that connection.
  virtual void OnConnectionLost() = 0;

  // Close was called: stop every subscription (entries may stay). Called
  // once, on the thread calling Close, possibly while a HandleMessage call
  // is still running on the reader task; no HandleMessage call starts after
  // Close returns.
  virtual void OnClose() = 0;
};

}  // namespace websocket
