// WebSocket dispatch throughput: messages per second received and dispatched
// by the agent's link (websocket::Client with the dispatch: small
// "component_action" and "subscribe" messages, each answered) beside the
// same figure for a minimal Beast client that echoes every message, both
// against one Beast server in this process over loopback TLS.
// Run by hand: build/<dir>/bench/websocket_dispatch_bench
//
// Each iteration is one batch: the server writes kBatch messages (one
// write outstanding at a time) and reads the answers; the iteration ends
// with the last answer. The "msgs_per_s" counter is the figure.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench_tls.h"
#include "websocket/dispatch_link.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 2000;

const std::string kMessages[] = {
    R"({"type":"component_action","vm_uuid":"vm-1","component":"quorvel-reporter","action":"start","request_id":"r-1"})",
    R"({"type":"subscribe","subscription":"heartbeat","interval":30})",
};

// A Beast server on 127.0.0.1, one thread. Each accepted connection becomes
// the current session; Batch() makes it write n messages and waits until n
// answers were read.
class BatchServer {
 public:
  BatchServer() : tls_(net::ssl::context::tls_server), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    bench::Pki::Get("websocket-dispatch-bench").UseLeaf(tls_);
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~BatchServer() {
    ioc_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // Waits (bounded) for a session.
  bool WaitSession() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return current_ != nullptr; });
  }
  // One batch of n messages; the time until the last answer, or nothing
  // after 60 s.
  std::optional<Clock::duration> Batch(int n) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu_);
      s = current_;
    }
    if (!s) return std::nullopt;
    auto done = std::make_shared<std::promise<Clock::duration>>();
    auto f = done->get_future();
    net::post(ioc_, [s, n, done] { s->StartBatch(n, done); });
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  void Drop() {
    std::lock_guard lk(mu_);
    current_.reset();
  }

 private:
  using Stream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, net::ssl::context& ctx) : stream(std::move(s), ctx) {}
    void Start(BatchServer* server) {
      stream.next_layer().async_handshake(net::ssl::stream_base::server, [self = shared_from_this(), server](auto ec) {
        if (ec) return;
        self->stream.async_accept([self, server](auto ec2) {
          if (ec2) return;
          self->stream.text(true);
          self->Read();
          std::lock_guard lk(server->mu_);
          server->current_ = self;
          server->cv_.notify_all();
        });
      });
    }
    void StartBatch(int n, std::shared_ptr<std::promise<Clock::duration>> done) {
      to_send = n;
      to_read = n;
      promise = std::move(done);
      t0 = Clock::now();
      Write();
    }
    void Write() {
      if (to_send == 0) return;
      const std::string& m = kMessages[to_send % 2];
      --to_send;
      stream.async_write(net::buffer(m), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->Write();
      });
    }
    void Read() {
      stream.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->buffer.clear();
        if (self->to_read > 0 && --self->to_read == 0 && self->promise) {
          self->promise->set_value(Clock::now() - self->t0);
          self->promise.reset();
        }
        self->Read();
      });
    }
    Stream stream;
    beast::flat_buffer buffer;
    int to_send = 0;
    int to_read = 0;
    Clock::time_point t0;
    std::shared_ptr<std::promise<Clock::duration>> promise;
  };
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s), tls_)->Start(this);
      Accept();
    });
  }
  net::io_context ioc_;
  net::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Session> current_;
};

BatchServer& Server() {
  static BatchServer* s = new BatchServer();
  return *s;
}

void RunBatches(benchmark::State& state) {
  double total_s = 0;
  std::int64_t messages = 0;
  for (auto _ : state) {
    auto took = Server().Batch(kBatch);
    if (!took) {
      state.SkipWithError("a batch was not answered within 60 s");
      break;
    }
    const double s = std::chrono::duration<double>(*took).count();
    state.SetIterationTime(s);
    total_s += s;
    messages += kBatch;
  }
  if (total_s > 0) state.counters["msgs_per_s"] = static_cast<double>(messages) / total_s;
}

// Carries out every component action at once.
class InstantActions final : public websocket::ComponentActionHandler {
 public:
  base::Status HandleComponentAction(const models::ComponentActionMessage&) override { return base::Ok(); }
};

void BM_LinkDispatch(benchmark::State& state) {
  Server().Drop();
  websocket::LinkConfig config;
  config.client.url = "wss://localhost:" + std::to_string(Server().port()) + "/ws/agent/bench";
  config.client.ping_interval = std::chrono::hours(1);
  auto link = websocket::Link::New(config);
  link->dispatcher().SetComponentActionHandler(std::make_shared<InstantActions>());
  if (auto st = link->client().ConnectWithRetry(); !st || !Server().WaitSession()) {
    state.SkipWithError("the link did not connect");
    return;
  }
  RunBatches(state);
  (void)link->Close();
  (void)link->dispatcher().WaitForTasks(std::chrono::seconds(30));
}
BENCHMARK(BM_LinkDispatch)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The smallest Beast client: one thread, each message read and written back.
void BM_BareBeastEcho(benchmark::State& state) {
  Server().Drop();
  net::io_context ioc;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file((bench::Pki::Get("websocket-dispatch-bench").dir / "ca.pem").string());
  tls.set_verify_mode(net::ssl::verify_peer);
  ws::stream<beast::ssl_stream<beast::tcp_stream>> stream(ioc, tls);
  tcp::resolver resolver(ioc);
  beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", std::to_string(Server().port())));
  SSL_set_tlsext_host_name(stream.next_layer().native_handle(), "localhost");
  stream.next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
  stream.next_layer().handshake(net::ssl::stream_base::client);
  stream.handshake("localhost", "/ws/agent/bench");
  stream.text(true);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!stop) {
      stream.read(buffer, ec);
      if (ec) break;
      stream.write(buffer.data(), ec);
      if (ec) break;
      buffer.clear();
    }
  });
  if (!Server().WaitSession()) {
    state.SkipWithError("the bare client did not connect");
  } else {
    RunBatches(state);
  }
  stop = true;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both);
  echo.join();
}
BENCHMARK(BM_BareBeastEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
