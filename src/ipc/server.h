#pragma once
// The agent's end of the component pipe.
//
// The server listens on the local pipe, makes every new connection register
// as one of the allowed components within a deadline, keeps one record per
// registered component with a writer task and a bounded send queue, answers
// heartbeats, matches replies to the requests it sent, and hands every other
// message to one handler (the message router).
//
// Only processes of the agent's own user or of the superuser are served: the
// kernel names the peer's user and process, and the PID a record holds is
// the kernel's, not the one the component declares.
//
// Tasks: one accept task; per connection one handler task that reads every
// frame and runs the message handler for it (so one component's messages
// are handled one at a time, in order); per registered record one writer
// task, the only one that writes to its connection once it runs. Callbacks
// run with no server lock held. Stop shuts every connection down; each
// handler closes its own connection's descriptor.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/raw_json.h"
#include "base/sync.h"
#include "base/time.h"
#include "ipc/frame.h"
#include "ipc/health_check.h"
#include "ipc/logger.h"
#include "ipc/message.h"
#include "os/local_pipe.h"

namespace ipc {

// The pipe's file name in the agent's run directory.
inline constexpr std::string_view kPipeFileName = "quorvel-agent.sock";
// kPipeFileName in the run directory.
std::string DefaultSocketPath();

// The component is not registered.
extern const base::Error ErrNotConnected;
// The component's send queue is full; the message was not queued.
extern const base::Error ErrQueueFull;
// The component's connection is closing; the message was not queued.
extern const base::Error ErrQueueClosed;
// The message's frame would be longer than kMaxFrameBytes (LimitError detail).
extern const base::Error ErrMessageTooLarge;
// No reply came within the time limit.
extern const base::Error ErrNoResponse;
// The server was stopped (or never started) while a request waited.
extern const base::Error ErrServerStopped;

// What the server knows of one registered component.
struct ClientInfo {
  std::string name;
  std::string version;
  std::int64_t pid = 0;           // the peer's process, from the kernel
  std::int64_t declared_pid = 0;  // the PID the registration declared (0: none)
  std::uint32_t uid = 0;          // the peer's user, from the kernel
  std::vector<std::string> message_types;
  base::Time last_seen;           // last frame read from it
};

// Receives every message the server does not handle itself; `Source` is
// the registered name of the connection, whatever the component wrote.
using MessageHandler = std::function<base::Status(const Message& message)>;
// Told (on a task of its own) that a second registration under a registered
// name was refused: the name, the registered PID, the refused newcomer's
// PID (both the kernel's).
using DuplicateHandler = std::function<void(const std::string& name, std::int64_t existing_pid, std::int64_t new_pid)>;
// Told, on the component's handler task, that it registered (after its
// answer was written, before its registration message reaches the message
// handler) or that its record is gone.
using RegistrationHandler = std::function<void(const ClientInfo& client)>;
using UnregistrationHandler = std::function<void(const std::string& name)>;

struct ServerConfig {
  std::string socket_path;  // empty: DefaultSocketPath()
  std::string agent_version;
  // Refuse a second registration under a registered name when both PIDs
  // are known and differ and the registered process still runs (otherwise
  // the newer one replaces the older).
  bool reject_duplicate_registrations = true;
  DuplicateHandler on_duplicate_registration;
  MessageHandler on_message;
  RegistrationHandler on_registered;
  UnregistrationHandler on_unregistered;
  std::shared_ptr<Logger> logger;  // null: logs nothing

  // The whole registration must arrive within this time.
  std::chrono::nanoseconds registration_timeout = std::chrono::seconds(60);
  // A registered component that sends nothing for this long is dropped.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);
  // Each frame must be written within this time.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // The time limit of a request or health check given a limit of 0.
  std::chrono::nanoseconds default_request_limit = std::chrono::seconds(10);
  // Frames waiting per component.
  std::size_t send_queue_slots = 1000;
  // Waits after failed accepts, growing with the failures in a row.
  base::ExponentialBackoff accept_backoff{std::chrono::milliseconds(10), std::chrono::seconds(1)};
  base::Sleeper* sleeper = nullptr;  // null: real time
  // Opens the listener; null: os::ListenPipe.
  std::function<base::Result<std::unique_ptr<os::PipeListener>>(const std::string& path)> listen;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  // Stops the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the pipe and starts accepting. A server starts once: a stopped
  // one (or one whose start failed) is replaced, not restarted.
  base::Status Start();
  // Shuts every connection down, waits for every task of the server (and
  // for the duplicate handlers it started) and removes the pipe. Always
  // succeeds; later calls do nothing. Not from the server's own callbacks.
  base::Status Stop();

  // Queues `message` for the component without blocking. Fails with
  // ErrNotConnected, ErrMessageTooLarge, ErrQueueClosed or ErrQueueFull
  // (wrapped, naming the component). Success means queued, not written.
  base::Status SendToClient(std::string_view component, const Message& message);

  // Sends a request of `type` with `data` and waits for the reply with the
  // same ID: its data is left undecoded. Fails as SendToClient, with
  // ErrNoResponse after `limit` (0: the default limit), with ErrServerStopped
  // when the server stops, or with the context's error when `ctx` ends.
  base::Result<Message> SendRequest(std::string_view component, std::string_view type, base::RawJson data,
                                    std::chrono::nanoseconds limit);
  base::Result<Message> SendRequest(const base::Context& ctx, std::string_view component, std::string_view type,
                                    base::RawJson data, std::chrono::nanoseconds limit);

  // Asks the component for its health and decodes the answer.
  base::Result<HealthCheckResponse> HealthCheck(std::string_view component, std::chrono::nanoseconds limit);
  base::Result<HealthCheckResponse> HealthCheck(const base::Context& ctx, std::string_view component,
                                                std::chrono::nanoseconds limit);

  std::optional<ClientInfo> GetClient(std::string_view component) const;
  // The registered names, in no particular order.
  std::vector<std::string> ListClients() const;
  bool IsClientConnected(std::string_view component) const;

  // Replace the callbacks; safe at any time, also while the server runs.
  void SetMessageHandler(MessageHandler handler);
  void SetDuplicateHandler(DuplicateHandler handler);
  void SetRegistrationHandler(RegistrationHandler handler);
  void SetUnregistrationHandler(UnregistrationHandler handler);

  const std::string& SocketPath() const { return config_.socket_path; }

 private:
  struct Client;
  struct Waiter;
  enum class State { kBuilt, kStarting, kStarted, kStopped };

  void AcceptLoop(std::shared_ptr<os::PipeListener> listener);
  void HandleConnection(std::shared_ptr<os::PipeConnection> conn);
  // The registration phase; the record when the component registered.
  std::shared_ptr<Client> Register(const std::shared_ptr<os::PipeConnection>& conn, FrameReader& reader,
                                   std::chrono::steady_clock::time_point& read_deadline, Message& registration);
  void ReadLoop(const std::shared_ptr<Client>& client, FrameReader& reader,
                std::chrono::steady_clock::time_point& read_deadline);
  void WriteLoop(std::shared_ptr<Client> client);
  void HandleHeartbeat(const std::shared_ptr<Client>& client, const Message& heartbeat);
  base::Status SendResponse(os::PipeConnection& conn, const std::string& id, bool success, std::string_view error,
                            base::RawJson data);
  bool DeliverResponse(const Message& reply);
  void Unregister(const std::shared_ptr<Client>& client);
  std::shared_ptr<Client> Find(std::string_view component) const;
  void RunDuplicateHandler(const std::string& name, std::int64_t existing_pid, std::int64_t new_pid);

  MessageHandler message_handler() const;

  ServerConfig config_;
  std::shared_ptr<Logger> logger_;
  base::Sleeper* sleeper_;

  mutable std::mutex state_mu_;  // state_, stop_called_, ctx_, cancel_, connections_
  State state_ = State::kBuilt;
  bool stop_called_ = false;
  std::set<std::shared_ptr<os::PipeConnection>> connections_;  // every live connection

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread accept_task_;
  base::WaitGroup wg_;  // connection handlers and duplicate handlers

  mutable std::shared_mutex clients_mu_;
  std::map<std::string, std::shared_ptr<Client>, std::less<>> clients_;

  mutable std::shared_mutex waiters_mu_;
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> waiters_;

  mutable std::mutex callbacks_mu_;  // the handlers in config_
};

}  // namespace ipc
