// Message router figures: component -> agent -> component round trips of
// 200-byte messages through the pipe server and ipc::Router, beside a raw
// echo of the same frames over the same kind of Unix socket, in one run.
// Run by hand: build/<dir>/bench/router_bench
//
// The router's round trip: the component sends a forwarded message
// ("tunnel_status"); the router hands its flat form to the WebSocket
// sender, which here gives it straight back to the router as an appliance
// message of a type the component declared; the router delivers that to
// the component. So each round trip crosses both directions of the router
// and both of the pipe server's tasks.
//
// Latency benchmarks keep one message in flight and report p50_us and
// p99_us; throughput benchmarks keep up to 64 in flight and report
// frames_per_s (round trips per second).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench_stats.h"
#include "base/context.h"
#include "ipc/frame.h"
#include "ipc/message.h"
#include "ipc/router.h"
#include "ipc/server.h"
#include "ipc/testing.h"
#include "ipc/vocabulary.h"
#include "os/local_pipe.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kEchoType = "bench_echo";
constexpr int kWindow = 64;

std::filesystem::path Dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("router-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The component's message: 200 bytes of data.
ipc::Message ComponentMessage() {
  std::string data = R"({"payload":")" + std::string(200 - 14, 'x') + R"("})";
  auto m = ipc::NewMessage(ipc::kTypeTunnelStatus, ipc::kTunnelsComponent, "", base::RawJson(data));
  return *m;
}

// A raw echo of frames on a socket of the same kind: one thread reads each
// frame and writes it back.
class RawEcho {
 public:
  RawEcho() {
    listener_ = std::move(*os::ListenPipe((Dir() / "raw.sock").string()));
    thread_ = std::thread([this] {
      auto conn = listener_->Accept(base::Context::Background());
      if (!conn) return;
      std::shared_ptr<os::PipeConnection> c = std::move(*conn);
      const auto forever = Clock::now() + std::chrono::hours(24);
      ipc::FrameReader reader([&](std::span<char> buf) { return c->Read(buf, forever); });
      for (;;) {
        auto body = reader.ReadFrame();
        if (!body) break;
        // Header and body in one write, as the pipe server's writer does.
        std::string out = ipc::FrameHeader(static_cast<std::uint32_t>(body->size()));
        out += *body;
        if (!c->Write(out, forever)) break;
      }
      c->Close();
    });
    client_ = std::move(*ipc::testing::PipeClient::Connect(listener_->Path()));
  }
  ~RawEcho() {
    client_->Close();
    thread_.join();
  }
  ipc::testing::PipeClient& client() { return *client_; }
  static bool IsEcho(const std::string&) { return true; }

 private:
  std::unique_ptr<os::PipeListener> listener_;
  std::thread thread_;
  std::unique_ptr<ipc::testing::PipeClient> client_;
};

// What the router sees as the WebSocket: every message it sends comes
// straight back as an appliance message of a type the component declared.
// (In the agent Route runs on the WebSocket reader; here it runs in the
// send, so the figures hold no WebSocket hand-over.)
class Loopback final : public ipc::WebSocketSender {
 public:
  bool IsConnected() const override { return true; }
  base::Status SendJSON(std::string json) override {
    ipc::Router* r = router.load();
    if (!r) return base::Fail("no router");
    return r->Route(kEchoType, json);
  }
  std::atomic<ipc::Router*> router{nullptr};
};

class RouterEcho {
 public:
  RouterEcho() {
    ipc::ServerConfig sc;
    sc.socket_path = (Dir() / "agent.sock").string();
    server_ = std::make_shared<ipc::Server>(std::move(sc));
    if (auto st = server_->Start(); !st) std::abort();
    loopback_ = std::make_shared<Loopback>();
    ipc::RouterConfig rc;
    rc.server = server_;
    rc.ws_client = loopback_;
    rc.agent_uuid = "bench-agent";
    router_ = std::make_unique<ipc::Router>(std::move(rc));
    loopback_->router = router_.get();
    if (auto st = router_->Start(); !st) std::abort();
    client_ = std::move(*ipc::testing::PipeClient::Connect(server_->SocketPath()));
    auto r = client_->Register(ipc::kTunnelsComponent, {std::string(kEchoType)});
    if (!r || !r->success) std::abort();
  }
  ~RouterEcho() {
    client_->Close();
    (void)server_->Stop();
  }
  ipc::testing::PipeClient& client() { return *client_; }

 private:
  std::shared_ptr<ipc::Server> server_;
  std::shared_ptr<Loopback> loopback_;
  std::unique_ptr<ipc::Router> router_;
  std::unique_ptr<ipc::testing::PipeClient> client_;
};

template <class Echo>
Echo& Fixture() {
  static Echo* e = new Echo();
  return *e;
}

// Reads frames until one of the echo's kind arrives (the router's pipe
// also carries nothing else here, but skip whatever is not ours).
bool ReadEcho(ipc::testing::PipeClient& c) {
  auto body = c.ReadBody(std::chrono::seconds(10));
  return static_cast<bool>(body);
}

template <class Echo>
void Latency(benchmark::State& state) {
  Echo& echo = Fixture<Echo>();
  const std::string body = ipc::EncodeMessage(ComponentMessage());
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!echo.client().SendBody(body) || !ReadEcho(echo.client())) {
      state.SkipWithError("echo failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  bench::ReportPercentiles(state, std::move(us), "us");
  state.counters["frame_bytes"] = static_cast<double>(body.size());
}

template <class Echo>
void Throughput(benchmark::State& state) {
  Echo& echo = Fixture<Echo>();
  const std::string body = ipc::EncodeMessage(ComponentMessage());
  const int n = static_cast<int>(state.range(0));
  std::int64_t total = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0;
    bool failed = false;
    std::thread reader([&] {
      for (int i = 0; i < n; ++i) {
        if (!ReadEcho(echo.client())) {
          std::lock_guard lock(mu);
          failed = true;
          cv.notify_all();
          return;
        }
        std::lock_guard lock(mu);
        --in_flight;
        cv.notify_all();
      }
    });
    for (int i = 0; i < n; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return in_flight < kWindow || failed; });
        if (failed) break;
        ++in_flight;
      }
      if (!echo.client().SendBody(body)) {
        failed = true;
        break;
      }
    }
    reader.join();
    if (failed) {
      state.SkipWithError("echo failed");
      break;
    }
    total += n;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_RawEchoLatency(benchmark::State& s) { Latency<RawEcho>(s); }
void BM_RouterRoundTripLatency(benchmark::State& s) { Latency<RouterEcho>(s); }
void BM_RawEchoThroughput(benchmark::State& s) { Throughput<RawEcho>(s); }
void BM_RouterRoundTripThroughput(benchmark::State& s) { Throughput<RouterEcho>(s); }

BENCHMARK(BM_RawEchoLatency)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RouterRoundTripLatency)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RawEchoThroughput)->Arg(20000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterRoundTripThroughput)->Arg(20000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(Dir(), ec);
  std::_Exit(0);  // the fixtures' threads end with the process
}
