// WebSocket connection figures: the round trip of a ping over loopback TLS
// through websocket::Client (its write queue, I/O thread and pong handling)
// beside the same ping from a minimal Beast client on one thread, both
// against one Beast echo server in this process.
// Run by hand: build/<dir>/bench/websocket_bench
//
// Each benchmark reports the percentiles of its samples as counters (p50_us,
// p99_us, max_us).

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench_stats.h"
#include "bench_tls.h"
#include "websocket/client.h"
#include "websocket/client_internal.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A Beast WebSocket server on 127.0.0.1 that echoes data messages and (as
// Beast does while reading) answers pings. One thread.
class EchoServer {
 public:
  EchoServer() : tls_(net::ssl::context::tls_server), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    bench::Pki::Get("websocket-bench").UseLeaf(tls_);
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  using Stream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, net::ssl::context& ctx) : stream(std::move(s), ctx) {}
    void Start() {
      stream.next_layer().async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](auto ec) {
        if (ec) return;
        self->stream.async_accept([self](auto ec2) {
          if (!ec2) self->Read();
        });
      });
    }
    void Read() {
      stream.async_read(buffer, [self = shared_from_this()](auto ec, std::size_t) {
        if (ec) return;
        self->stream.text(self->stream.got_text());
        self->stream.async_write(self->buffer.data(), [self](auto ec2, std::size_t) {
          if (ec2) return;
          self->buffer.clear();
          self->Read();
        });
      });
    }
    Stream stream;
    beast::flat_buffer buffer;
  };
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s), tls_)->Start();
      Accept();
    });
  }
  net::io_context ioc_;
  net::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

EchoServer& Server() {
  static EchoServer* s = new EchoServer();
  return *s;
}

void BM_ClientPingRoundTrip(benchmark::State& state) {
  websocket::ClientConfig config;
  config.url = "wss://localhost:" + std::to_string(Server().port()) + "/ws/agent/bench";
  config.ping_interval = std::chrono::hours(1);  // only the benchmark's pings
  auto client = websocket::Client::New(config);
  if (auto st = client->ConnectWithRetry(); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    auto rtt = websocket::internal::ClientAccess::PingRoundTrip(*client, base::Context::Background());
    if (!rtt) {
      state.SkipWithError(rtt.error().message().c_str());
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(*rtt).count());
  }
  (void)client->Close();
  bench::ReportPercentiles(state, std::move(samples), "us");
}
BENCHMARK(BM_ClientPingRoundTrip)->UseRealTime()->MinTime(2.0);

// The same ping from the smallest Beast client: one thread, a read kept
// pending so the pong is seen, no queue.
void BM_BareBeastPingRoundTrip(benchmark::State& state) {
  net::io_context ioc;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file((bench::Pki::Get("websocket-bench").dir / "ca.pem").string());
  tls.set_verify_mode(net::ssl::verify_peer);
  ws::stream<beast::ssl_stream<beast::tcp_stream>> stream(ioc, tls);
  tcp::resolver resolver(ioc);
  beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", std::to_string(Server().port())));
  SSL_set_tlsext_host_name(stream.next_layer().native_handle(), "localhost");
  stream.next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
  stream.next_layer().handshake(net::ssl::stream_base::client);
  stream.handshake("localhost", "/ws/agent/bench");
  bool pong = false;
  stream.control_callback([&](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::pong) pong = true;
  });
  beast::flat_buffer buffer;
  std::function<void()> read = [&] {
    stream.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      if (!ec) read();
    });
  };
  read();
  std::vector<double> samples;
  for (auto _ : state) {
    pong = false;
    auto t0 = Clock::now();
    stream.async_ping({}, [](beast::error_code) {});
    while (!pong) ioc.run_one();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  beast::get_lowest_layer(stream).close();
  ioc.run();
  bench::ReportPercentiles(state, std::move(samples), "us");
}
BENCHMARK(BM_BareBeastPingRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
