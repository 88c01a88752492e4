// The WebSocket connection: the I/O thread with the dial loop, one
// Connection object per dialled connection (its reads, write queue, pings
// and deadlines end with it), the reader task that hands messages to the
// handler, and the statistics.
//
// Every member marked "I/O thread" is touched only by handlers running in
// `ioc.run()`, which is one thread: those need no lock. Other threads reach
// them by posting to `ioc`.

#include "websocket/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/backoff.h"
#include "base/task.h"
#include "base/time.h"
#include "config/redact.h"
#include "httpclient/url.h"
#include "logger/logger.h"
#include "models/sanitize.h"
#include "websocket/client_internal.h"
#include "websocket/stream_internal.h"

namespace websocket {

const base::Error ErrNotConnected("WebSocket not connected");
const base::Error ErrClosed("WebSocket client closed");

using namespace internal;
using std::chrono::nanoseconds;
namespace ws = beast::websocket;

namespace {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
constexpr SteadyTime kNever = SteadyTime::max();

// The reader task keeps reading while the handler is busy, up to this
// backlog; beyond it reading pauses until half of it is handled.
constexpr std::size_t kBacklogMessages = 256;
constexpr std::size_t kBacklogBytes = std::size_t{8} << 20;
// Bytes a read appends at most; the read limit is checked after each.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// After the appliance's close frame, how long the closing handshake may take
// before the connection is dropped (a proxy may hold the line open).
constexpr auto kCloseGrace = std::chrono::seconds(2);
// How long Close waits for each of its threads before leaving it behind.
constexpr auto kThreadExitBound = std::chrono::seconds(10);

SteadyTime After(nanoseconds d) {
  auto now = SteadyClock::now();
  return d >= kNever - now ? kNever : now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal closure";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    default: return "unknown";
  }
}

// Why a connection ended, as the statistics and the log see it.
struct Loss {
  enum class Kind { kOther, kBadOpcode, kBadHandshake };
  Kind kind = Kind::kOther;
  bool normal = false;  // a close the appliance meant (1001, or the line just ended): info, not warning
  std::string text;
};

struct WriteItem {
  bool ping = false;
  std::string text;
  std::function<void(const base::Status&)> done;  // may be empty
};

// One dialled connection. Its timers and queued writes die with it; every
// handler checks `dead` before it acts.
struct Connection {
  Connection(std::uint64_t g, std::unique_ptr<Stream> s, net::io_context& ioc)
      : gen(g), ws(std::move(s)), ping_timer(ioc), watchdog(ioc) {}

  const std::uint64_t gen;
  std::unique_ptr<Stream> ws;
  net::steady_timer ping_timer;
  net::steady_timer watchdog;
  beast::flat_buffer buffer;
  std::deque<WriteItem> queue;  // front is being written while `writing`
  bool writing = false;
  bool dead = false;
  bool reading_paused = false;
  SteadyTime read_deadline = kNever;
  SteadyTime write_deadline = kNever;
  SteadyTime close_deadline = kNever;  // set once the appliance's close frame arrived
  SteadyTime watchdog_at = kNever;  // when the armed watchdog wakes; kNever: not armed
  std::chrono::steady_clock::time_point up_since{};  // the client's clock
  std::vector<std::pair<SteadyTime, std::function<void(base::Result<nanoseconds>)>>> pong_waiters;
};

// What the reader task hands on, in order.
struct Event {
  enum class Kind { kMessage, kConnected, kLost };
  Kind kind = Kind::kMessage;
  std::uint64_t gen = 0;
  std::string payload;
};

// A Send waiting for its write.
struct SendWaiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;
  void Set(const base::Status& s) {
    {
      std::lock_guard lk(mu);
      if (result) return;
      result = s;
    }
    cv.notify_all();
  }
};

}  // namespace

struct Client::Impl {
  explicit Impl(ClientConfig c)
      : config(std::move(c)),
        clock(config.clock ? *config.clock : base::SystemClock()),
        work(net::make_work_guard(ioc)),
        retry_timer(ioc),
        rng(config.jitter_seed ? config.jitter_seed
                               : static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count())) {
    using namespace std::chrono_literals;
    if (config.reconnect_delay <= 0ns) config.reconnect_delay = 5s;
    if (config.max_reconnect_delay <= 0ns) config.max_reconnect_delay = 60s;
    if (config.max_reconnect_delay < config.reconnect_delay) config.max_reconnect_delay = config.reconnect_delay;
    if (config.handshake_timeout <= 0ns) config.handshake_timeout = 30s;
    if (config.read_deadline <= 0ns) config.read_deadline = 90s;
    if (config.ping_interval <= 0ns) config.ping_interval = 10s;
    if (config.ping_write_deadline <= 0ns) config.ping_write_deadline = 10s;
    if (config.write_deadline <= 0ns) config.write_deadline = 30s;
    if (config.read_limit == 0) config.read_limit = std::size_t{1} << 20;
    if (config.max_queued_writes == 0) config.max_queued_writes = 1;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    lifetime = ctx;
    cancel_lifetime = cancel;
    display_url = config::RedactURL(config.url);
    auto ep = ParseEndpoint(config.url);
    if (ep) {
      endpoint = *ep;
    } else {
      endpoint_error = ep.error();
    }
    tls = MakeTLSContext();
  }

  // --- threads ---------------------------------------------------------------
  void RunIO();
  void RunReader();
  void Shutdown();
  bool OnIOThread() const { return std::this_thread::get_id() == io_id.load(); }
  bool OnReaderThread() const { return std::this_thread::get_id() == reader_id.load(); }

  // --- I/O thread ------------------------------------------------------------
  void StartDialLoop();
  void DialOnce();
  void OnDialDone(DialOutcome out);
  nanoseconds NextWait();
  void Attach(std::unique_ptr<Stream> stream);
  void StartRead(const std::shared_ptr<Connection>& c);
  void OnRead(const std::shared_ptr<Connection>& c, const beast::error_code& ec);
  void Resume(std::uint64_t gen);
  bool Enqueue(const std::shared_ptr<Connection>& c, WriteItem item);
  void WriteNext(const std::shared_ptr<Connection>& c);
  void OnWritten(const std::shared_ptr<Connection>& c, const beast::error_code& ec);
  void EnqueueData(std::string json, std::function<void(const base::Status&)> done);
  void QueuePing(const std::shared_ptr<Connection>& c, std::function<void(base::Result<nanoseconds>)> on_pong = {});
  void SchedulePing(const std::shared_ptr<Connection>& c);
  void ArmWatchdog(const std::shared_ptr<Connection>& c);
  void OnWatchdog(const std::shared_ptr<Connection>& c);
  Loss ReadLoss(const Connection& c, const beast::error_code& ec) const;
  Loss CloseLoss(const Connection& c) const;
  // Tears `c` down and starts the reconnect, when `c` is still the current
  // connection; a report from a connection already replaced is ignored.
  void Lose(std::shared_ptr<Connection> c, Loss loss);  // by value: callers pass `current`
  void Kill(Connection& c, const base::Error& why);
  void RecordLoss(const Loss& loss);

  // --- reader queue ----------------------------------------------------------
  void Push(Event e);
  bool Backlogged() const;  // q_mu held

  ClientConfig config;
  const base::Clock& clock;
  std::string display_url;
  std::optional<Endpoint> endpoint;
  std::optional<base::Error> endpoint_error;

  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work;
  std::unique_ptr<net::ssl::context> tls;

  base::Context lifetime;
  base::CancelFunc cancel_lifetime;

  std::atomic<bool> closed{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> reconnecting{false};
  std::atomic<std::uint64_t> current_gen{0};

  // I/O thread.
  std::shared_ptr<Connection> current;
  std::uint64_t next_gen = 0;
  bool dialing = false;  // a dial or the wait before one is in progress
  int attempts = 0;      // back-off steps taken since the last reset
  std::shared_ptr<DialControl> dial;
  net::steady_timer retry_timer;
  std::mt19937_64 rng;
  bool proxy_warned = false;

  // ConnectWithRetry's waiters.
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  std::uint64_t connects = 0;  // successful dials, under wait_mu

  mutable std::mutex stats_mu;
  models::WebSocketConnectionStats stats;  // connected/reconnecting filled on read

  std::mutex handler_mu;
  std::weak_ptr<MessageHandler> handler;

  // Reader queue.
  mutable std::mutex q_mu;
  std::condition_variable q_cv;
  std::deque<Event> events;
  std::size_t q_bytes = 0;
  bool q_stop = false;
  std::atomic<bool> read_paused{false};

  // Threads.
  std::thread io_thread;
  std::thread reader_thread;
  std::atomic<std::thread::id> io_id{};
  std::atomic<std::thread::id> reader_id{};
  std::atomic<bool> io_exited{false};
  std::mutex exit_mu;
  std::condition_variable exit_cv;
  bool reader_exited = false;  // under exit_mu
  bool io_done = false;        // under exit_mu
};

// ---------------------------------------------------------------------------
// Threads

void Client::Impl::RunIO() {
  io_id = std::this_thread::get_id();
  // A handler that throws is reported by the guard; the loop goes on and the
  // connection that was being served is replaced.
  while (!base::RunGuarded("websocket-io", [this] { ioc.run(); })) {
    if (current) Lose(current, Loss{Loss::Kind::kOther, false, "unexpected failure on the WebSocket I/O thread"});
  }
  io_exited = true;
  {
    std::lock_guard lk(exit_mu);
    io_done = true;
  }
  exit_cv.notify_all();
}

void Client::Impl::RunReader() {
  reader_id = std::this_thread::get_id();
  for (;;) {
    Event e;
    {
      std::unique_lock lk(q_mu);
      q_cv.wait(lk, [this] { return q_stop || !events.empty(); });
      if (q_stop) break;
      e = std::move(events.front());
      events.pop_front();
      q_bytes -= e.payload.size();
      if (read_paused && events.size() <= kBacklogMessages / 2 && q_bytes <= kBacklogBytes / 2) {
        read_paused = false;
        net::post(ioc, [this, gen = e.gen] { Resume(gen); });
      }
    }
    if (closed) break;
    std::shared_ptr<MessageHandler> h;
    {
      std::lock_guard lk(handler_mu);
      h = handler.lock();
    }
    bool ok = base::RunGuarded("websocket-reader", [&] {
      switch (e.kind) {
        case Event::Kind::kMessage:
          if (h) h->HandleMessage(e.payload);
          break;
        case Event::Kind::kConnected:
          if (config.on_connect) config.on_connect();
          break;
        case Event::Kind::kLost:
          if (config.on_disconnect) config.on_disconnect();
          if (h) h->OnConnectionLost();
          break;
      }
    });
    if (!ok && e.kind == Event::Kind::kMessage) {
      // An unexpected failure while handling a message drops that connection.
      net::post(ioc, [this, gen = e.gen] {
        if (current && current->gen == gen)
          Lose(current, Loss{Loss::Kind::kOther, false, "unexpected failure while handling a WebSocket message"});
      });
    }
  }
  {
    std::lock_guard lk(exit_mu);
    reader_exited = true;
  }
  exit_cv.notify_all();
}

void Client::Impl::Push(Event e) {
  {
    std::lock_guard lk(q_mu);
    if (q_stop) return;
    q_bytes += e.payload.size();
    events.push_back(std::move(e));
  }
  q_cv.notify_one();
}

bool Client::Impl::Backlogged() const { return events.size() >= kBacklogMessages || q_bytes >= kBacklogBytes; }

// Runs on the I/O thread once Close was called: ends the connection, the
// dial and the wait before the next one.
void Client::Impl::Shutdown() {
  retry_timer.cancel();
  if (dial) dial->Abort(ErrClosed);
  if (current) {
    auto c = std::move(current);
    current_gen = 0;
    connected = false;
    Kill(*c, ErrClosed);
  }
}

// ---------------------------------------------------------------------------
// Dial loop (I/O thread)

void Client::Impl::StartDialLoop() {
  if (closed || dialing || current) return;
  dialing = true;
  DialOnce();
}

void Client::Impl::DialOnce() {
  if (closed) {
    dialing = false;
    return;
  }
  if (!endpoint) {
    OnDialDone(DialOutcome{nullptr, *endpoint_error});
    return;
  }
  std::optional<base::Error> warning;
  auto proxy = SelectProxy(config.proxy_url, config.url, &warning);
  if (warning && !proxy_warned) {
    proxy_warned = true;
    logger::Warnf("WebSocket proxy setting not used ({}); the environment's proxy rules apply", *warning);
  }
  if (!proxy) {
    OnDialDone(DialOutcome{nullptr, proxy.error()});
    return;
  }
  if (*proxy) logger::Debugf("WebSocket dial through the proxy {}", (*proxy)->display);
  DialRequest req{*endpoint, *proxy, config.headers, config.handshake_timeout};
  dial = std::make_shared<DialControl>();
  net::co_spawn(ioc, Dial(ioc, *tls, std::move(req), dial), [this](std::exception_ptr ep, DialOutcome out) {
    if (ep) {
      out.stream.reset();
      out.error = base::Error("unexpected failure in the WebSocket dial");
    }
    OnDialDone(std::move(out));
  });
}

nanoseconds Client::Impl::NextWait() {
  nanoseconds wait = base::ExponentialBackoff{config.reconnect_delay, config.max_reconnect_delay}.Delay(attempts);
  if (attempts < 64) ++attempts;
  return Jittered(wait, rng);
}

void Client::Impl::OnDialDone(DialOutcome out) {
  dial.reset();
  if (closed) {
    if (out.stream) beast::get_lowest_layer(*out.stream).close();
    dialing = false;
    wait_cv.notify_all();
    return;
  }
  if (out.error) {
    nanoseconds wait = NextWait();
    logger::Warnf("WebSocket dial of {} failed: {}; next attempt in {}", display_url, *out.error,
                  std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    retry_timer.expires_after(wait);
    retry_timer.async_wait([this](const beast::error_code& ec) {
      if (!ec) DialOnce();
    });
    return;
  }
  dialing = false;
  Attach(std::move(out.stream));
}

void Client::Impl::Attach(std::unique_ptr<Stream> stream) {
  auto c = std::make_shared<Connection>(++next_gen, std::move(stream), ioc);
  c->up_since = clock.Monotonic();
  // The connection is current and the reconnect over before any of its
  // tasks runs, so that a failure of the new connection is never dropped.
  current = c;
  current_gen = c->gen;
  reconnecting = false;
  connected = true;
  {
    std::lock_guard lk(stats_mu);
    ++stats.total_connections;
    stats.connected_since = base::Time::FromSystem(clock.Now());
  }

  // The read limit is the client's own (OnRead): when the library enforces
  // it, its closing handshake can replace the reason by a TLS error.
  c->ws->read_message_max(0);
  Connection* raw = c.get();  // the callback lives in the stream, which the connection owns
  c->ws->control_callback([this, raw](ws::frame_type kind, beast::string_view) {
    if (raw->dead) return;
    if (kind == ws::frame_type::close) {
      raw->close_deadline = After(kCloseGrace);
      if (auto self = current; self && self.get() == raw) ArmWatchdog(self);
      return;
    }
    if (kind != ws::frame_type::pong) return;
    raw->read_deadline = After(config.read_deadline);
    auto now = SteadyClock::now();
    for (auto& [sent, fn] : raw->pong_waiters) fn(std::chrono::duration_cast<nanoseconds>(now - sent));
    raw->pong_waiters.clear();
  });
  c->read_deadline = After(config.read_deadline);

  Push(Event{Event::Kind::kConnected, c->gen, {}});
  {
    std::lock_guard lk(wait_mu);
    ++connects;
  }
  wait_cv.notify_all();
  logger::Infof("WebSocket connected to {}", display_url);

  StartRead(c);
  QueuePing(c);
  SchedulePing(c);
  ArmWatchdog(c);
}

// ---------------------------------------------------------------------------
// Reading (I/O thread)

void Client::Impl::StartRead(const std::shared_ptr<Connection>& c) {
  c->ws->async_read_some(c->buffer, kReadChunk,
                         [this, c](const beast::error_code& ec, std::size_t) { OnRead(c, ec); });
}

void Client::Impl::OnRead(const std::shared_ptr<Connection>& c, const beast::error_code& ec) {
  if (c->dead) return;
  if (ec) {
    Lose(c, ReadLoss(*c, ec));
    return;
  }
  c->read_deadline = After(config.read_deadline);
  if (c->buffer.size() > config.read_limit) {
    Lose(c, Loss{Loss::Kind::kOther, false,
                 fmt::format("read: a message exceeded the read limit of {} bytes", config.read_limit)});
    return;
  }
  if (!c->ws->is_message_done()) {
    StartRead(c);
    return;
  }
  Event e{Event::Kind::kMessage, c->gen, beast::buffers_to_string(c->buffer.data())};
  c->buffer.clear();
  if (c->buffer.capacity() > (std::size_t{64} << 10)) c->buffer.shrink_to_fit();
  bool pause = false;
  {
    std::lock_guard lk(q_mu);
    if (q_stop) return;
    q_bytes += e.payload.size();
    events.push_back(std::move(e));
    if (Backlogged()) {
      pause = true;
      read_paused = true;
    }
  }
  q_cv.notify_one();
  if (pause) {
    // The handler is behind: a slow handler is no sign of a dead peer, so
    // the read deadline rests until reading resumes.
    c->reading_paused = true;
    return;
  }
  StartRead(c);
}

void Client::Impl::Resume(std::uint64_t) {
  // Whichever connection is current reads again (a paused one may have been
  // replaced meanwhile).
  if (!current || !current->reading_paused) return;
  current->reading_paused = false;
  current->read_deadline = After(config.read_deadline);
  StartRead(current);
  ArmWatchdog(current);
}

Loss Client::Impl::ReadLoss(const Connection& c, const beast::error_code& ec) const {
  Loss loss;
  // After the appliance's close frame the close is the reason, whatever the
  // end of the line reported.
  if (ec == ws::error::closed || c.close_deadline != kNever) {
    return CloseLoss(c);
  } else if (ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == net::error::connection_reset) {
    // The line ended without a close frame: what the protocol calls 1006.
    loss.text = fmt::format("close 1006 (abnormal closure): {}", ec.message());
    loss.normal = true;
  } else if (ec == ws::error::bad_opcode) {
    loss.kind = Loss::Kind::kBadOpcode;
    loss.text = fmt::format("read: {}", ec.message());
  } else if (ec == ws::condition::handshake_failed) {
    loss.kind = Loss::Kind::kBadHandshake;
    loss.text = fmt::format("read: {}", ec.message());
  } else if (ec == ws::error::message_too_big) {
    loss.text = fmt::format("read: a message exceeded the read limit of {} bytes", config.read_limit);
  } else {
    loss.text = fmt::format("read: {}", ec.message());
  }
  return loss;
}

Loss Client::Impl::CloseLoss(const Connection& c) const {
  Loss loss;
  const ws::close_reason& r = c.ws->reason();
  const int code = static_cast<int>(r.code);
  loss.text = fmt::format("close {} ({})", code, CloseCodeName(code));
  if (!r.reason.empty()) loss.text += fmt::format(": {}", std::string_view(r.reason).substr(0, 123));
  loss.normal = code == 1001 || code == 1006;
  return loss;
}

// ---------------------------------------------------------------------------
// Writing (I/O thread)

bool Client::Impl::Enqueue(const std::shared_ptr<Connection>& c, WriteItem item) {
  if (c->queue.size() >= config.max_queued_writes) return false;
  c->queue.push_back(std::move(item));
  if (!c->writing) WriteNext(c);
  return true;
}

void Client::Impl::WriteNext(const std::shared_ptr<Connection>& c) {
  if (c->dead || c->queue.empty()) {
    c->writing = false;
    return;
  }
  c->writing = true;
  WriteItem& item = c->queue.front();
  c->write_deadline = After(item.ping ? config.ping_write_deadline : config.write_deadline);
  ArmWatchdog(c);
  auto done = [this, c](const beast::error_code& ec, std::size_t = 0) { OnWritten(c, ec); };
  if (item.ping) {
    c->ws->async_ping({}, done);
  } else {
    c->ws->text(true);
    c->ws->async_write(net::buffer(item.text), done);
  }
}

void Client::Impl::OnWritten(const std::shared_ptr<Connection>& c, const beast::error_code& ec) {
  c->write_deadline = kNever;
  c->writing = false;
  if (c->queue.empty()) return;
  WriteItem item = std::move(c->queue.front());
  c->queue.pop_front();
  if (c->dead) {  // Kill has answered every item already
    c->queue.clear();
    return;
  }
  if (ec) {
    const std::string what = item.ping ? "ping" : "write";
    auto err = base::Errorf("WebSocket {}: {}", what, ec.message());
    if (item.done) item.done(base::Fail(err));
    if (!item.ping && !item.done) logger::Warnf("WebSocket message of {} bytes not sent: {}", item.text.size(), ec.message());
    Lose(c, Loss{Loss::Kind::kOther, false, err.message()});
    return;
  }
  if (item.ping) {
    logger::Debugf("WebSocket ping sent");
  } else {
    logger::Debugf("WebSocket message sent ({} bytes)", item.text.size());
  }
  if (item.done) item.done(base::Ok());
  WriteNext(c);
}

void Client::Impl::EnqueueData(std::string json, std::function<void(const base::Status&)> done) {
  if (!current) {
    if (done) {
      done(base::Fail(ErrNotConnected));
    } else {
      logger::Warnf("WebSocket not connected; message of {} bytes dropped", json.size());
    }
    return;
  }
  const std::size_t size = json.size();
  if (!Enqueue(current, WriteItem{false, std::move(json), done})) {
    auto err = base::Errorf("WebSocket write queue full ({} messages)", config.max_queued_writes);
    if (done) {
      done(base::Fail(err));
    } else {
      logger::Warnf("{}; message of {} bytes dropped", err, size);
    }
  }
}

void Client::Impl::QueuePing(const std::shared_ptr<Connection>& c,
                             std::function<void(base::Result<nanoseconds>)> on_pong) {
  if (on_pong) {
    c->pong_waiters.emplace_back(SteadyClock::now(), std::move(on_pong));
  }
  if (!Enqueue(c, WriteItem{true, {}, {}})) logger::Warnf("WebSocket write queue full; ping skipped");
}

void Client::Impl::SchedulePing(const std::shared_ptr<Connection>& c) {
  c->ping_timer.expires_after(config.ping_interval);
  c->ping_timer.async_wait([this, c](const beast::error_code& ec) {
    if (ec || c->dead) return;
    QueuePing(c);
    SchedulePing(c);
  });
}

// One timer per connection watches both deadlines: it wakes at the earlier
// one and re-arms itself when data or a pong moved the read deadline on.
void Client::Impl::ArmWatchdog(const std::shared_ptr<Connection>& c) {
  if (c->dead) return;
  SteadyTime next =
      std::min({c->reading_paused ? kNever : c->read_deadline, c->write_deadline, c->close_deadline});
  if (next == kNever || next >= c->watchdog_at) return;  // the armed wake-up comes first and re-checks
  c->watchdog_at = next;
  c->watchdog.expires_at(next);
  c->watchdog.async_wait([this, c, next](const beast::error_code& ec) {
    if (ec || c->watchdog_at != next) return;  // replaced by an earlier wake-up
    c->watchdog_at = kNever;
    OnWatchdog(c);
  });
}

void Client::Impl::OnWatchdog(const std::shared_ptr<Connection>& c) {
  if (c->dead) return;
  auto now = SteadyClock::now();
  if (now >= c->close_deadline) {
    Lose(c, CloseLoss(*c));
    return;
  }
  if (!c->reading_paused && now >= c->read_deadline) {
    Lose(c, Loss{Loss::Kind::kOther, false,
                 fmt::format("read deadline: nothing received from the appliance for {}",
                             std::chrono::duration_cast<std::chrono::milliseconds>(config.read_deadline))});
    return;
  }
  if (now >= c->write_deadline) {
    Lose(c, Loss{Loss::Kind::kOther, false, "write deadline: a write did not finish in time"});
    return;
  }
  ArmWatchdog(c);
}

// ---------------------------------------------------------------------------
// Loss and reconnect (I/O thread)

void Client::Impl::Kill(Connection& c, const base::Error& why) {
  c.dead = true;
  c.ping_timer.cancel();
  c.watchdog.cancel();
  beast::get_lowest_layer(*c.ws).close();
  // The item being written stays in the queue until its handler ran (its
  // buffer is still in use); every waiting sender is answered now.
  for (auto& item : c.queue) {
    if (item.done) std::exchange(item.done, nullptr)(base::Fail(base::Error::Wrap(why, "WebSocket connection lost")));
  }
  if (c.writing) {
    c.queue.erase(c.queue.begin() + 1, c.queue.end());
  } else {
    c.queue.clear();
  }
  for (auto& [sent, fn] : c.pong_waiters) fn(base::Fail(base::Error::Wrap(why, "WebSocket connection lost")));
  c.pong_waiters.clear();
}

void Client::Impl::Lose(std::shared_ptr<Connection> c, Loss loss) {
  if (c != current || c->dead) return;
  current.reset();
  current_gen = 0;
  connected = false;
  Kill(*c, base::Error(loss.text));
  RecordLoss(loss);

  // The wait grows across reconnects; only a connection that stayed up for
  // a while starts it again from the first delay.
  const bool lasted = clock.Monotonic() - c->up_since >= config.backoff_reset_after;
  if (lasted) attempts = 0;
  Push(Event{Event::Kind::kLost, c->gen, {}});
  if (closed) return;
  reconnecting = true;
  logger::Infof("WebSocket reconnecting to {}", display_url);
  dialing = true;
  if (lasted) {
    DialOnce();
    return;
  }
  nanoseconds wait = NextWait();
  logger::Infof("WebSocket connection ended soon after it was made; next dial in {}",
                std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  retry_timer.expires_after(wait);
  retry_timer.async_wait([this](const beast::error_code& ec) {
    if (!ec) DialOnce();
  });
}

void Client::Impl::RecordLoss(const Loss& loss) {
  const base::Time now = base::Time::FromSystem(clock.Now());
  {
    std::lock_guard lk(stats_mu);
    ++stats.total_disconnects;
    stats.last_disconnect_time = now;
    stats.last_disconnect_err = models::SanitizeErrorText(loss.text);
    if (loss.kind == Loss::Kind::kBadOpcode) {
      ++stats.bad_opcode_count;
      stats.last_bad_opcode_time = now;
    } else if (loss.kind == Loss::Kind::kBadHandshake) {
      ++stats.bad_handshake_count;
      stats.last_bad_handshake_time = now;
    }
  }
  if (closed) return;
  if (loss.normal) {
    logger::Infof("WebSocket connection closed: {}", loss.text);
  } else if (loss.kind == Loss::Kind::kBadOpcode) {
    logger::Warnf("WebSocket connection lost on an invalid frame opcode: {}", loss.text);
  } else if (loss.kind == Loss::Kind::kBadHandshake) {
    logger::Warnf("WebSocket connection lost on a bad handshake: {}", loss.text);
  } else {
    logger::Warnf("WebSocket connection lost: {}", loss.text);
  }
}

// ---------------------------------------------------------------------------
// Client

std::shared_ptr<Client> Client::New(ClientConfig config) {
  auto impl = std::make_shared<Impl>(std::move(config));
  impl->io_thread = base::StartTask("websocket-io", [impl] { impl->RunIO(); });
  impl->reader_thread = base::StartTask("websocket-read", [impl] { impl->RunReader(); });
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  (void)Close();
  for (std::thread* t : {&impl_->io_thread, &impl_->reader_thread}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // the last reference went away on the client's own thread
    } else {
      t->join();
    }
  }
}

void Client::SetHandler(std::weak_ptr<MessageHandler> handler) {
  std::lock_guard lk(impl_->handler_mu);
  impl_->handler = std::move(handler);
}

base::Status Client::ConnectWithRetry(const base::Context& ctx) {
  Impl& im = *impl_;
  if (im.closed) return base::Fail(ErrClosed);
  std::uint64_t before;
  {
    std::lock_guard lk(im.wait_mu);
    if (im.connected) return base::Ok();
    before = im.connects;
  }
  net::post(im.ioc, [&im] { im.StartDialLoop(); });
  if (im.OnIOThread()) return base::Ok();  // cannot wait for itself
  auto on_done = ctx.OnDone([&im] {
    std::lock_guard lk(im.wait_mu);
    im.wait_cv.notify_all();
  });
  std::unique_lock lk(im.wait_mu);
  im.wait_cv.wait(lk, [&] { return im.connects > before || im.closed || ctx.Done(); });
  if (im.connects > before) return base::Ok();
  if (im.closed) return base::Fail(ErrClosed);
  return base::Fail(*ctx.Err());
}

bool Client::IsConnected() const { return impl_->connected; }

base::Status Client::Send(std::string json) {
  Impl& im = *impl_;
  if (im.closed || !im.connected) return base::Fail(ErrNotConnected);
  if (im.OnIOThread()) {
    im.EnqueueData(std::move(json), nullptr);
    return base::Ok();
  }
  auto waiter = std::make_shared<SendWaiter>();
  net::post(im.ioc, [&im, json = std::move(json), waiter]() mutable {
    im.EnqueueData(std::move(json), [waiter](const base::Status& s) { waiter->Set(s); });
  });
  std::unique_lock lk(waiter->mu);
  // The I/O thread answers every queued send (written, failed, lost or
  // closed); it can only fail to when it is gone.
  while (!waiter->result) {
    if (waiter->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return waiter->result.has_value(); })) break;
    if (im.io_exited) return base::Fail(ErrClosed);
  }
  return *waiter->result;
}

void Client::Post(std::string json) {
  Impl& im = *impl_;
  if (im.closed || !im.connected) {
    logger::Warnf("WebSocket not connected; message of {} bytes dropped", json.size());
    return;
  }
  if (im.OnIOThread()) {
    im.EnqueueData(std::move(json), nullptr);
    return;
  }
  net::post(im.ioc, [&im, json = std::move(json)]() mutable { im.EnqueueData(std::move(json), nullptr); });
}

base::Context Client::Lifetime() const { return impl_->lifetime; }

models::WebSocketConnectionStats Client::GetStats() const {
  models::WebSocketConnectionStats s;
  const bool connected = impl_->connected;
  {
    std::lock_guard lk(impl_->stats_mu);
    s = impl_->stats;
  }
  s.connected = connected;
  s.reconnecting = impl_->reconnecting;
  return s;
}

base::Status Client::Close() {
  Impl& im = *impl_;
  if (im.closed.exchange(true)) return base::Ok();
  im.cancel_lifetime();
  std::shared_ptr<MessageHandler> h;
  {
    std::lock_guard lk(im.handler_mu);
    h = im.handler.lock();
  }
  if (h) base::RunGuarded("websocket-close", [&] { h->OnClose(); });

  net::post(im.ioc, [&im] { im.Shutdown(); });
  im.work.reset();
  {
    std::lock_guard lk(im.q_mu);
    im.q_stop = true;
    im.events.clear();
    im.q_bytes = 0;
  }
  im.q_cv.notify_all();
  {
    std::lock_guard lk(im.wait_mu);
  }
  im.wait_cv.notify_all();

  // Wait for both threads (unless called on one of them). The I/O thread
  // ends once the closed connection's handlers ran; one that does not (a
  // name lookup that hangs) is stopped.
  if (!im.OnIOThread() && im.io_thread.joinable()) {
    std::unique_lock lk(im.exit_mu);
    if (!im.exit_cv.wait_for(lk, kThreadExitBound, [&] { return im.io_done; })) {
      lk.unlock();
      logger::Warnf("WebSocket I/O thread slow to end; stopping it");
      im.ioc.stop();
    }
    if (lk.owns_lock()) lk.unlock();
    im.io_thread.join();
  }
  if (!im.OnReaderThread() && im.reader_thread.joinable()) {
    std::unique_lock lk(im.exit_mu);
    if (im.exit_cv.wait_for(lk, kThreadExitBound, [&] { return im.reader_exited; })) {
      lk.unlock();
      im.reader_thread.join();
    } else {
      lk.unlock();
      logger::Warnf("WebSocket message handler still busy at close; leaving it to finish");
      im.reader_thread.detach();
    }
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Test and benchmark hooks

nanoseconds internal::Jittered(nanoseconds wait, std::mt19937_64& rng) {
  const nanoseconds::rep bound = wait.count() / 5;
  if (bound <= 0) return wait;
  return wait + nanoseconds(std::uniform_int_distribution<nanoseconds::rep>(0, bound - 1)(rng));
}

std::uint64_t ClientAccess::Generation(const Client& client) { return client.impl_->current_gen; }

void ClientAccess::ReportFailure(Client& client, std::uint64_t generation, const std::string& why) {
  auto done = std::make_shared<SendWaiter>();
  Client::Impl& im = *client.impl_;
  net::post(im.ioc, [&im, generation, why, done] {
    // As a connection's own reader or ping loop reports: only the failing
    // connection is torn down, and only while it is current.
    if (im.current && im.current->gen == generation) im.Lose(im.current, Loss{Loss::Kind::kOther, false, why});
    done->Set(base::Ok());
  });
  std::unique_lock lk(done->mu);
  while (!done->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return done->result.has_value(); })) {
    if (im.io_exited) return;
  }
}

base::Result<nanoseconds> ClientAccess::PingRoundTrip(Client& client, const base::Context& ctx) {
  Client::Impl& im = *client.impl_;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<nanoseconds>> result;
  };
  auto w = std::make_shared<Wait>();
  auto set = [w](base::Result<nanoseconds> r) {
    std::lock_guard lk(w->mu);
    if (!w->result) w->result = std::move(r);
    w->cv.notify_all();
  };
  net::post(im.ioc, [&im, set] {
    if (!im.current) {
      set(base::Fail(ErrNotConnected));
      return;
    }
    im.QueuePing(im.current, set);
  });
  std::unique_lock lk(w->mu);
  while (!w->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return w->result.has_value(); })) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (im.io_exited) return base::Fail(ErrClosed);
  }
  return *w->result;
}

}  // namespace websocket
