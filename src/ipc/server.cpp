#include "ipc/server.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/task.h"
#include "ipc/vocabulary.h"
#include "os/proctools.h"
#include "paths/paths.h"
#include "sentry/sentry.h"

namespace ipc {

const base::Error ErrNotConnected{"component not connected"};
const base::Error ErrQueueFull{"send queue full"};
const base::Error ErrQueueClosed{"send queue closed"};
const base::Error ErrMessageTooLarge{"message too large for a frame"};
const base::Error ErrNoResponse{"no response in time"};
const base::Error ErrServerStopped{"pipe server stopped"};

std::string DefaultSocketPath() { return base::JoinPath({paths::RunDir(), kPipeFileName}); }

namespace {

using Steady = std::chrono::steady_clock;

constexpr char kReportComponent[] = "ipc_server";
constexpr std::size_t kFrameHeaderBytes = 4;

// Refusal reasons written back to a component.
constexpr std::string_view kReasonRegistrationRequired = "registration required: the first message must be ipc_register";
constexpr std::string_view kReasonInvalidRegistration = "invalid registration";
constexpr std::string_view kReasonNotAllowed = "component not allowed";
constexpr std::string_view kReasonInvalidName = "invalid component name";
constexpr std::string_view kReasonTooManyTypes = "too many message types";
constexpr std::string_view kReasonDuplicate = "duplicate registration";

// At most `max` bytes of outside text for a log line (the logger escapes it).
std::string Clip(std::string_view s, std::size_t max = kMaxNameBytes) {
  if (s.size() <= max) return std::string(s);
  return fmt::format("{}... ({} bytes)", s.substr(0, max), s.size());
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string Ms(std::chrono::nanoseconds d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// `body` with its header, as one piece: one write sends it.
std::string Frame(std::string_view body) {
  std::string frame = FrameHeader(static_cast<std::uint32_t>(body.size()));
  frame.reserve(kFrameHeaderBytes + body.size());
  frame += body;
  return frame;
}

void Report(const base::Error& err, std::string_view step) {
  sentry::CaptureError(err, {{sentry::kTagComponent, kReportComponent}, {sentry::kTagStep, std::string(step)}});
}

}  // namespace

// One registered component.
//
// Its frames reach the connection in one order, whichever task writes
// them: a task writes only while it holds the write claim (`writing`),
// taken and let go under mu. A sender whose frame finds the queue empty
// and the claim free takes the claim and writes the frame itself, without
// waiting (waking the writer task costs more than the write); what the
// socket does not take goes to the front of the queue for the writer. The
// writer takes the claim for each batch. Frames queued while a task writes
// go after what it writes, so the order is the order of sending.
struct Server::Client {
  enum class Push { kQueued, kWritten, kClosed, kFull, kFailed };

  ClientInfo info;  // last_seen under mu; the rest fixed
  std::shared_ptr<os::PipeConnection> conn;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // whole frames for the writer (the front one may be the rest of one)
  bool closed = false;
  // A task writes to conn. Held by the registration until its answer is
  // written and the writer starts (WriteLoop lets it go first).
  bool writing = true;

  // Sends one frame: written here when nothing waits or is being written,
  // else queued. kFailed: the direct write failed (`error`); the
  // connection is shut down and the queue closed.
  Push Put(std::string frame, std::size_t slots, std::optional<base::Error>* error = nullptr) {
    bool direct = false;
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (closed) return Push::kClosed;
      if (queue.empty() && !writing) {
        writing = true;
        direct = true;
      } else {
        if (queue.size() >= slots) return Push::kFull;
        queue.push_back(std::move(frame));
        // The writer waits only on an empty queue or on another task's
        // claim, whose holder wakes it when it lets go; while it holds the
        // claim itself it takes this one with the next batch.
        wake = queue.size() == 1 && !writing;
      }
    }
    if (direct) return WriteDirect(std::move(frame), error);
    // Woken after the lock is let go, so the writer does not wake only to
    // wait for it.
    if (wake) cv.notify_one();
    return Push::kQueued;
  }

  // Writes `frame` under the claim this task took, without waiting; hands
  // the rest to the writer and lets the claim go.
  Push WriteDirect(std::string frame, std::optional<base::Error>* error) {
    auto n = conn->TryWrite(frame);
    if (!n) {
      // As a failed write of the writer: ending the connection ends its
      // handler, which removes the record. Shut down before the claim is
      // let go: the handler closes the connection only once it is free.
      conn->Shutdown();
      {
        std::lock_guard lock(mu);
        writing = false;
        closed = true;
        queue.clear();
      }
      cv.notify_all();
      if (error != nullptr) *error = n.error();
      return Push::kFailed;
    }
    const bool whole = *n == frame.size();
    bool wake = false;
    {
      std::lock_guard lock(mu);
      writing = false;
      if (!whole && !closed) queue.push_front(*n == 0 ? std::move(frame) : frame.substr(*n));
      wake = !queue.empty() || closed;
    }
    if (wake) cv.notify_all();
    return whole ? Push::kWritten : Push::kQueued;
  }

  // Closes the queue once; what waits in it is dropped.
  void CloseQueue() {
    std::lock_guard lock(mu);
    closed = true;
    queue.clear();
    cv.notify_all();
  }
  // Waits until no task writes to conn, once the queue is closed: then
  // none will again, and conn may be closed.
  void WaitNoWriter() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !writing; });
  }
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

// One request waiting for its reply.
struct Server::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Message> reply;
  bool stopped = false;
  bool canceled = false;
};

Server::Server(ServerConfig config) : config_(std::move(config)) {
  if (config_.socket_path.empty()) config_.socket_path = DefaultSocketPath();
  logger_ = config_.logger ? config_.logger : DefaultLoggerInstance();
  sleeper_ = config_.sleeper ? config_.sleeper : &base::RealSleeper();
  if (config_.send_queue_slots == 0) config_.send_queue_slots = 1;
}

Server::~Server() { (void)Stop(); }

base::Status Server::Start() {
  {
    std::lock_guard lock(state_mu_);
    if (state_ != State::kBuilt) return base::Fail("pipe server: started once already");
    state_ = State::kStarting;
  }
  auto listener = config_.listen ? config_.listen(config_.socket_path) : os::ListenPipe(config_.socket_path);
  std::unique_lock lock(state_mu_);
  if (!listener) {
    state_ = State::kStopped;
    return base::FailWrap(listener.error(), "pipe server: listen on {}", config_.socket_path);
  }
  if (state_ != State::kStarting) return base::Fail("pipe server: stopped while starting");
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  state_ = State::kStarted;
  // The listener lives as long as the accept task: it is closed (and its
  // socket removed) there, never under a running Accept.
  accept_task_ = base::StartTask("ipc-accept", [this, l = std::shared_ptr<os::PipeListener>(std::move(*listener))]() mutable {
    AcceptLoop(std::move(l));
  });
  lock.unlock();
  logger_->Infof("pipe server listening on {}", config_.socket_path);
  return base::Ok();
}

void Server::AcceptLoop(std::shared_ptr<os::PipeListener> listener) {
  int failures = 0;  // accept failures in a row
  while (!ctx_.Done()) {
    auto conn = listener->Accept(ctx_);
    if (!conn) {
      if (ctx_.Done()) break;
      // Out of descriptors, typically: retrying at once would spin. One line
      // per streak of failures, then growing short waits.
      if (failures == 0) logger_->Errorf("pipe server: accept failed, retrying with growing waits: {}", conn.error());
      const auto wait = config_.accept_backoff.Delay(failures);
      ++failures;
      sleeper_->Sleep(ctx_, wait);
      continue;
    }
    if (failures > 0) {
      logger_->Infof("pipe server: accepting again after {} failed accepts", failures);
      failures = 0;
    }
    std::shared_ptr<os::PipeConnection> c = std::move(*conn);
    {
      std::lock_guard lock(state_mu_);
      if (state_ != State::kStarted) break;  // stopping: c closes as it goes
      connections_.insert(c);
      wg_.Add();
    }
    base::StartDetachedTask("ipc-conn", [this, c] {
      HandleConnection(c);
      {
        std::lock_guard lock(state_mu_);
        connections_.erase(c);
      }
      c->Close();
      wg_.Done();
    });
  }
  listener.reset();
}

void Server::HandleConnection(std::shared_ptr<os::PipeConnection> conn) {
  const os::PipePeer& peer = conn->Peer();
  if (!peer.known || !(peer.same_user || peer.administrator)) {
    // The pipe's own permissions keep other users out; this is the second
    // line, and the kernel's word, not the peer's.
    if (peer.known) {
      logger_->Warnf("pipe server: refusing a connection from process {} of user {}: only the agent's user and the "
                     "superuser may connect",
                     peer.pid, peer.uid);
    } else {
      logger_->Warnf("pipe server: refusing a connection whose peer the system cannot name");
    }
    return;
  }
  logger_->Debugf("pipe server: connection from process {} (user {})", peer.pid, peer.uid);

  Steady::time_point read_deadline = Steady::now() + config_.registration_timeout;
  FrameReader reader([&conn, &read_deadline](std::span<char> buf) { return conn->Read(buf, read_deadline); });
  Message registration;
  std::shared_ptr<Client> client = Register(conn, reader, read_deadline, registration);
  if (!client) return;

  RegistrationHandler on_registered;
  {
    std::lock_guard lock(callbacks_mu_);
    on_registered = config_.on_registered;
  }
  if (on_registered) {
    ClientInfo info;
    {
      std::lock_guard lock(client->mu);
      info = client->info;
    }
    on_registered(info);
  }
  if (MessageHandler handler = message_handler()) {
    if (auto st = handler(registration); !st) {
      logger_->Errorf("pipe server: handling the registration of {}: {}", client->info.name, st.error());
    }
  }

  std::thread writer = base::StartTask("ipc-write", [this, client] { WriteLoop(client); });
  ReadLoop(client, reader, read_deadline);
  const bool removed = [&] {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(client->info.name);
    if (it == clients_.end() || it->second != client) return false;
    clients_.erase(it);
    return true;
  }();
  client->CloseQueue();
  writer.join();
  // A sender may still be writing a frame itself: the connection is
  // closed once it is done.
  client->WaitNoWriter();
  if (removed) {
    logger_->Infof("pipe server: {} unregistered", client->info.name);
    UnregistrationHandler on_unregistered;
    {
      std::lock_guard lock(callbacks_mu_);
      on_unregistered = config_.on_unregistered;
    }
    if (on_unregistered) on_unregistered(client->info.name);
  }
}

std::shared_ptr<Server::Client> Server::Register(const std::shared_ptr<os::PipeConnection>& conn, FrameReader& reader,
                                                 Steady::time_point& read_deadline, Message& registration) {
  read_deadline = Steady::now() + config_.registration_timeout;
  auto frame = reader.ReadFrame();
  if (!frame) {
    if (frame.error().Is(os::ErrPipeTimeout)) {
      logger_->Errorf("pipe server: no registration within {}", Ms(config_.registration_timeout));
    } else {
      logger_->Errorf("pipe server: reading the registration: {}", frame.error());
    }
    return nullptr;
  }
  auto msg = ParseMessage(*frame);
  if (!msg) {
    logger_->Errorf("pipe server: unreadable registration: {}", msg.error());
    return nullptr;
  }
  auto refuse = [&](std::string_view reason) {
    if (auto st = SendResponse(*conn, msg->id, false, reason, {}); !st) {
      logger_->Warnf("pipe server: answering a refused registration: {}", st.error());
    }
    return nullptr;
  };
  if (msg->type != kTypeRegister) {
    logger_->Errorf("pipe server: the first message is of type {}, not a registration", Clip(msg->type));
    return refuse(kReasonRegistrationRequired);
  }
  auto req = models::Decode<RegisterRequest>(msg->data.IsNull() ? std::string_view("null") : msg->data.text());
  if (!req) {
    logger_->Errorf("pipe server: invalid registration: {}", req.error());
    Report(base::Error::Wrap(req.error(), "pipe registration"), "decode_registration");
    return refuse(kReasonInvalidRegistration);
  }
  if (!IsAllowedComponent(req->name)) {
    logger_->Errorf("pipe server: component {} may not register", Clip(req->name));
    Report(base::Errorf("pipe registration of a component that is not allowed: {}", Clip(req->name)),
           "component_not_allowed");
    return refuse(kReasonNotAllowed);
  }
  if (!ValidName(req->name)) {
    logger_->Errorf("pipe server: invalid component name {}", Clip(req->name));
    return refuse(kReasonInvalidName);
  }
  if (req->message_types.size() > kMaxMessageTypes) {
    logger_->Errorf("pipe server: {} declares {} message types, more than {}", req->name, req->message_types.size(),
                    kMaxMessageTypes);
    return refuse(kReasonTooManyTypes);
  }

  const os::PipePeer& peer = conn->Peer();
  auto client = std::make_shared<Client>();
  client->info.name = req->name;
  client->info.version = req->version;
  client->info.pid = peer.pid;
  client->info.declared_pid = req->pid;
  client->info.uid = peer.uid;
  client->info.message_types = std::move(req->message_types);
  client->info.last_seen = base::Time::Now().UTC();
  client->conn = conn;
  if (req->pid != 0 && req->pid != peer.pid) {
    logger_->Warnf("pipe server: {} declares process {}, the system names process {}; {} is recorded", req->name,
                   req->pid, peer.pid, peer.pid);
  }

  std::shared_ptr<Client> replaced;
  {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(req->name);
    if (it != clients_.end()) {
      const std::int64_t existing_pid = it->second->info.pid;
      // A registration whose process is gone is stale, whatever its
      // connection still looks like (its end not yet read, or held open by
      // a child the process left behind): a component restarted after a
      // crash takes its place instead of being refused as a duplicate.
      const bool stale = existing_pid != 0 && existing_pid != peer.pid && !os::ProcessExists(existing_pid);
      if (stale) {
        logger_->Warnf("pipe server: process {} of the registration of {} is gone; process {} takes its place",
                       existing_pid, req->name, peer.pid);
      }
      if (config_.reject_duplicate_registrations && !stale && existing_pid != 0 && peer.pid != 0 &&
          existing_pid != peer.pid) {
        lock.unlock();
        logger_->Errorf("pipe server: refusing a second registration of {} (registered process {}, new process {})",
                        req->name, existing_pid, peer.pid);
        RunDuplicateHandler(req->name, existing_pid, peer.pid);
        return refuse(kReasonDuplicate);
      }
      replaced = it->second;
      it->second = client;
    } else {
      clients_.emplace(req->name, client);
    }
  }
  if (replaced) {
    logger_->Warnf("pipe server: a new registration of {} replaces the previous one", req->name);
    replaced->CloseQueue();
    replaced->conn->Shutdown();  // its own handler closes it
  }
  logger_->Infof("pipe server: {} registered (version {}, process {})", req->name, Clip(req->version), peer.pid);

  RegisterResponse answer;
  answer.success = true;
  answer.agent_version = config_.agent_version;
  if (auto st = SendResponse(*conn, msg->id, true, {}, base::RawJson(models::Encode(answer))); !st) {
    logger_->Errorf("pipe server: answering the registration of {}: {}", req->name, st.error());
    Unregister(client);
    return nullptr;
  }
  registration = std::move(*msg);
  registration.source = client->info.name;
  return client;
}

void Server::ReadLoop(const std::shared_ptr<Client>& client, FrameReader& reader, Steady::time_point& read_deadline) {
  const std::string& name = client->info.name;
  for (;;) {
    if (ctx_.Done()) return;
    read_deadline = Steady::now() + config_.idle_timeout;
    auto frame = reader.ReadFrame();
    if (!frame) {
      const base::Error& e = frame.error();
      if (e.Is(ErrEndOfStream)) {
        logger_->Infof("pipe server: {} closed its connection", name);
      } else if (e.Is(os::ErrPipeTimeout)) {
        logger_->Warnf("pipe server: {} sent nothing for {}; dropping it", name, Ms(config_.idle_timeout));
      } else {
        logger_->Errorf("pipe server: reading from {}: {}", name, e);
      }
      return;
    }
    auto msg = ParseMessage(*frame);
    if (!msg) {
      logger_->Errorf("pipe server: unreadable message from {}: {}", name, msg.error());
      continue;
    }
    {
      std::lock_guard lock(client->mu);
      client->info.last_seen = base::Time::Now().UTC();
    }
    // Receivers tell components apart by Source: it is the connection's
    // registered name, whatever the component wrote.
    msg->source = name;
    if (msg->type == kTypeHeartbeat) {
      HandleHeartbeat(client, *msg);
    } else if (msg->type == kTypeDisconnect) {
      logger_->Infof("pipe server: {} disconnects", name);
      return;
    } else if (IsReplyType(msg->type)) {
      if (!DeliverResponse(*msg)) {
        logger_->Warnf("pipe server: reply {} from {} answers no waiting request", Clip(msg->id), name);
      }
    } else if (MessageHandler handler = message_handler()) {
      if (auto st = handler(*msg); !st) logger_->Errorf("pipe server: handling a message from {}: {}", name, st.error());
    }
  }
}

void Server::WriteLoop(std::shared_ptr<Client> client) {
  // Frames that wait together go out in one write, up to this many bytes
  // (a larger frame goes alone): a busy component costs one system call
  // per batch, not two per frame.
  constexpr std::size_t kBatchBytes = 64 * 1024;
  std::string out;
  {
    // The registration's answer is written: frames may go out now.
    std::lock_guard lock(client->mu);
    client->writing = false;
  }
  for (;;) {
    out.clear();
    {
      std::unique_lock lock(client->mu);
      client->cv.wait(lock, [&] { return client->closed || (!client->queue.empty() && !client->writing); });
      if (client->closed) return;
      client->writing = true;
      std::size_t frames = 0;
      while (!client->queue.empty()) {
        std::string& frame = client->queue.front();
        if (frames > 0 && out.size() + frame.size() > kBatchBytes) break;
        if (frames == 0) {
          out.swap(frame);
        } else {
          out += frame;
        }
        client->queue.pop_front();
        ++frames;
      }
    }
    const auto deadline = Steady::now() + config_.write_timeout;
    auto st = client->conn->Write(out, deadline);
    if (!st) {
      // A deaf component must not stay registered: ending the connection
      // ends its handler, which removes the record.
      logger_->Errorf("pipe server: writing to {}: {}; closing its connection", client->info.name, st.error());
      client->conn->Shutdown();
    }
    {
      std::lock_guard lock(client->mu);
      client->writing = false;
    }
    if (!st) return;
  }
}

void Server::HandleHeartbeat(const std::shared_ptr<Client>& client, const Message& heartbeat) {
  HeartbeatResponse payload;
  payload.timestamp = base::Time::Now().UTC();
  payload.healthy = true;
  Message reply;
  reply.id = heartbeat.id;
  reply.type = kTypeHeartbeatReply;
  reply.source = kAgentSource;
  reply.target = client->info.name;
  reply.timestamp = payload.timestamp;
  reply.data = base::RawJson(models::Encode(payload));
  std::string body = EncodeMessage(reply);
  if (body.size() > kMaxFrameBytes) {
    logger_->Errorf("pipe server: the heartbeat reply to {} does not fit a frame", client->info.name);
    return;
  }
  std::optional<base::Error> error;
  switch (client->Put(Frame(body), config_.send_queue_slots, &error)) {
    case Client::Push::kFull:
      logger_->Warnf("pipe server: send queue of {} full; heartbeat reply dropped", client->info.name);
      break;
    case Client::Push::kFailed:
      logger_->Errorf("pipe server: writing to {}: {}; closing its connection", client->info.name, *error);
      break;
    default: break;
  }
}

base::Status Server::SendResponse(os::PipeConnection& conn, const std::string& id, bool success,
                                  std::string_view error, base::RawJson data) {
  Response r;
  r.id = id;
  r.success = success;
  r.error = error;
  r.data = std::move(data);
  Message m;
  m.id = id;
  m.type = kTypeResponse;
  m.source = kAgentSource;
  m.timestamp = base::Time::Now().UTC();
  m.data = base::RawJson(models::Encode(r));
  const std::string body = EncodeMessage(m);
  const auto deadline = Steady::now() + config_.write_timeout;
  return WriteFrame([&](std::string_view bytes) { return conn.Write(bytes, deadline); }, body);
}

bool Server::DeliverResponse(const Message& reply) {
  std::shared_ptr<Waiter> w;
  {
    std::shared_lock lock(waiters_mu_);
    auto it = waiters_.find(reply.id);
    if (it == waiters_.end()) return false;
    w = it->second;
  }
  std::lock_guard lock(w->mu);
  if (w->reply) return false;
  w->reply = reply;
  w->cv.notify_all();
  return true;
}

void Server::Unregister(const std::shared_ptr<Client>& client) {
  {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(client->info.name);
    if (it != clients_.end() && it->second == client) clients_.erase(it);
  }
  client->CloseQueue();
}

std::shared_ptr<Server::Client> Server::Find(std::string_view component) const {
  std::shared_lock lock(clients_mu_);
  auto it = clients_.find(component);
  return it == clients_.end() ? nullptr : it->second;
}

void Server::RunDuplicateHandler(const std::string& name, std::int64_t existing_pid, std::int64_t new_pid) {
  DuplicateHandler handler;
  {
    std::lock_guard lock(callbacks_mu_);
    handler = config_.on_duplicate_registration;
  }
  if (!handler) return;
  wg_.Add();
  base::StartDetachedTask("ipc-duplicate", [this, handler = std::move(handler), name, existing_pid, new_pid] {
    struct Done {
      base::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{wg_};
    handler(name, existing_pid, new_pid);
  });
}

MessageHandler Server::message_handler() const {
  std::lock_guard lock(callbacks_mu_);
  return config_.on_message;
}

base::Status Server::SendToClient(std::string_view component, const Message& message) {
  auto client = Find(component);
  if (!client) return base::FailWrap(ErrNotConnected, "send to {}", Clip(component));
  std::string body = EncodeMessage(message);
  if (body.size() > kMaxFrameBytes) {
    return base::Fail(base::Error::Typed(
        LimitError{"frame", body.size(), kMaxFrameBytes},
        fmt::format("send to {}: message of {} bytes, more than the {} a frame holds", client->info.name, body.size(),
                    kMaxFrameBytes),
        ErrMessageTooLarge));
  }
  std::optional<base::Error> error;
  switch (client->Put(Frame(body), config_.send_queue_slots, &error)) {
    case Client::Push::kQueued:
    case Client::Push::kWritten: return base::Ok();
    case Client::Push::kClosed: return base::FailWrap(ErrQueueClosed, "send to {}", client->info.name);
    case Client::Push::kFull: return base::FailWrap(ErrQueueFull, "send to {}", client->info.name);
    case Client::Push::kFailed:
      logger_->Errorf("pipe server: writing to {}: {}; closing its connection", client->info.name, *error);
      return base::FailWrap(*error, "send to {}", client->info.name);
  }
  return base::Ok();
}

base::Result<Message> Server::SendRequest(std::string_view component, std::string_view type, base::RawJson data,
                                          std::chrono::nanoseconds limit) {
  return SendRequest(base::Context::Background(), component, type, std::move(data), limit);
}

base::Result<Message> Server::SendRequest(const base::Context& ctx, std::string_view component, std::string_view type,
                                          base::RawJson data, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) limit = config_.default_request_limit;
  auto client = Find(component);
  if (!client) return base::FailWrap(ErrNotConnected, "request to {}", Clip(component));
  if (client->Closed()) return base::FailWrap(ErrQueueClosed, "request to {}", client->info.name);
  auto request = NewMessage(type, kAgentSource, component, std::move(data));
  if (!request) return base::FailWrap(request.error(), "request to {}", client->info.name);

  auto waiter = std::make_shared<Waiter>();
  {
    std::unique_lock lock(waiters_mu_);
    waiters_[request->id] = waiter;
  }
  struct Forget {
    Server* s;
    const std::string& id;
    ~Forget() {
      std::unique_lock lock(s->waiters_mu_);
      s->waiters_.erase(id);
    }
  } forget{this, request->id};

  if (auto st = SendToClient(component, *request); !st) return base::FailWrap(st.error(), "request");

  const auto deadline = Steady::now() + limit;
  base::Context server_ctx;
  {
    std::lock_guard lock(state_mu_);
    server_ctx = ctx_;
  }
  auto on_stop = server_ctx.OnDone([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->stopped = true;
    waiter->cv.notify_all();
  });
  auto on_cancel = ctx.OnDone([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->canceled = true;
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait_until(lock, deadline, [&] { return waiter->reply || waiter->stopped || waiter->canceled; });
  if (waiter->reply) return std::move(*waiter->reply);
  if (waiter->stopped) return base::FailWrap(ErrServerStopped, "request to {}", client->info.name);
  if (waiter->canceled) return base::FailWrap(ctx.Err().value_or(base::ErrCanceled), "request to {}", client->info.name);
  return base::FailWrap(ErrNoResponse, "no response from {} within {}", client->info.name, Ms(limit));
}

base::Result<HealthCheckResponse> Server::HealthCheck(std::string_view component, std::chrono::nanoseconds limit) {
  return HealthCheck(base::Context::Background(), component, limit);
}

base::Result<HealthCheckResponse> Server::HealthCheck(const base::Context& ctx, std::string_view component,
                                                      std::chrono::nanoseconds limit) {
  HealthCheckRequest request;
  request.timestamp = base::Time::Now().UTC();
  auto reply = QV_TRY(SendRequest(ctx, component, kTypeHealthCheck, base::RawJson(models::Encode(request)), limit));
  auto health = models::Decode<HealthCheckResponse>(reply.data.IsNull() ? std::string_view("null") : reply.data.text());
  if (!health) return base::FailWrap(health.error(), "health check of {}", Clip(component));
  return health;
}

std::optional<ClientInfo> Server::GetClient(std::string_view component) const {
  auto client = Find(component);
  if (!client) return std::nullopt;
  std::lock_guard lock(client->mu);
  return client->info;
}

std::vector<std::string> Server::ListClients() const {
  std::shared_lock lock(clients_mu_);
  std::vector<std::string> out;
  out.reserve(clients_.size());
  for (const auto& [name, _] : clients_) out.push_back(name);
  return out;
}

bool Server::IsClientConnected(std::string_view component) const { return Find(component) != nullptr; }

void Server::SetMessageHandler(MessageHandler handler) {
  std::lock_guard lock(callbacks_mu_);
  config_.on_message = std::move(handler);
}
void Server::SetDuplicateHandler(DuplicateHandler handler) {
  std::lock_guard lock(callbacks_mu_);
  config_.on_duplicate_registration = std::move(handler);
}
void Server::SetRegistrationHandler(RegistrationHandler handler) {
  std::lock_guard lock(callbacks_mu_);
  config_.on_registered = std::move(handler);
}
void Server::SetUnregistrationHandler(UnregistrationHandler handler) {
  std::lock_guard lock(callbacks_mu_);
  config_.on_unregistered = std::move(handler);
}

base::Status Server::Stop() {
  bool was_started = false;
  {
    std::lock_guard lock(state_mu_);
    if (stop_called_) return base::Ok();
    stop_called_ = true;
    was_started = state_ == State::kStarted;
    state_ = State::kStopped;
    // Shut down, never closed here: each handler closes its own descriptor
    // once nothing reads it, so its number cannot be reused under a read.
    for (const auto& c : connections_) c->Shutdown();
  }
  if (cancel_) cancel_();
  if (accept_task_.joinable()) accept_task_.join();
  std::vector<std::string> closed;
  {
    std::unique_lock lock(clients_mu_);
    for (const auto& [name, client] : clients_) {
      closed.push_back(name);
      client->CloseQueue();
      client->conn->Shutdown();
    }
    clients_.clear();
  }
  for (const auto& name : closed) logger_->Infof("pipe server: closing the connection of {}", name);
  {
    std::unique_lock lock(waiters_mu_);
    waiters_.clear();
  }
  wg_.Wait();
  if (was_started) logger_->Infof("pipe server stopped");
  return base::Ok();
}

}  // namespace ipc
