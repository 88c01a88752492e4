// The WebSocket connection against the stand-in appliance (real TLS on
// loopback), a scriptable TLS server for certificate cases and a CONNECT
// proxy.

#include "websocket/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/sync.h"
#include "base/json.h"
#include "httpclient/testing.h"
#include "logger/logger.h"
#include "support/appliance.h"
#include "support/log_capture.h"
#include "support/test_tls.h"
#include "websocket/client_internal.h"
#include "websocket/stream_internal.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using httpclient::testing::Cert;
using websocket::Client;
using websocket::ClientConfig;

constexpr char kUUID[] = "6b1e7c1a-1111-4222-8333-444455556666";

// One appliance per test process, started before the trust store is first
// built: its CA and a CA whose roots carry a distrust-after date go into
// SSL_CERT_FILE.
struct Env {
  std::unique_ptr<testsupport::Appliance> app;
  Cert distrust_ca;
  Cert test_ca;  // trusted, no distrust-after date
  std::string dir;
};

Env& TheEnv() {
  static Env* env = [] {
    auto* e = new Env();
    auto app = testsupport::Appliance::Start();
    if (!app) {
      ADD_FAILURE() << app.error().message();
      return e;
    }
    e->app = std::move(*app);
    e->distrust_ca = httpclient::testing::MakeCA("WebSocket Test Distrusted CA",
                                                 base::Time::ParseRFC3339("2018-01-01T00:00:00Z").value());
    e->test_ca = httpclient::testing::MakeCA("WebSocket Test CA");
    e->dir = e->app->Dir();
    std::string bundle = base::ReadFile(e->app->CAFile()).value() + e->distrust_ca.cert_pem + e->test_ca.cert_pem;
    std::string path = e->dir + "/trusted.pem";
    std::ofstream(path) << bundle;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    (void)httpclient::RegisterDistrustAfter(e->distrust_ca.sha256_hex,
                                            base::Time::ParseRFC3339("2020-01-01T00:00:00Z").value());
    std::atexit([] { TheEnv().app.reset(); });
    return e;
  }();
  return *env;
}

testsupport::Appliance& App() { return *TheEnv().app; }

// Records what the client hands on, in order.
class Recorder final : public websocket::MessageHandler {
 public:
  void HandleMessage(std::string_view payload) override {
    std::lock_guard lk(mu);
    messages.emplace_back(payload);
    events.push_back("message");
    cv.notify_all();
  }
  void OnConnectionLost() override {
    std::lock_guard lk(mu);
    ++lost;
    events.push_back("lost");
    cv.notify_all();
  }
  void OnClose() override { ++closes; }

  bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, bound, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<std::string> events;
  int lost = 0;
  std::atomic<int> closes{0};
};

using testsupport::LogCapture;

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Short delays so that reconnect cases run in well under a second.
ClientConfig TestConfig(std::string url = {}) {
  ClientConfig c;
  c.url = url.empty() ? App().WebSocketURL(kUUID) : std::move(url);
  c.headers = {{"User-Agent", "quorvel-agent/test"}, {"Authorization", "Bearer " + App().AgentKey()}};
  c.reconnect_delay = 50ms;
  c.max_reconnect_delay = 400ms;
  c.handshake_timeout = 10s;
  c.jitter_seed = 1;
  return c;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TheEnv().app) << "the stand-in appliance did not start";
    ASSERT_TRUE(App().Reset());
    // Connections of an earlier test in this process are gone before this one counts.
    ASSERT_TRUE(App().WaitWsConnections([](const Json& j) {
      for (const auto& c : j)
        if (c["open"].get<bool>()) return false;
      return true;
    }));
    ASSERT_TRUE(App().Reset());
  }

  std::shared_ptr<Client> Make(ClientConfig config) {
    auto c = Client::New(std::move(config));
    c->SetHandler(recorder_);
    return c;
  }

  static int OpenCount(const Json& conns) {
    int n = 0;
    for (const auto& c : conns) n += c["open"].get<bool>() ? 1 : 0;
    return n;
  }
  // Waits until the appliance has seen `n` connections and the newest is open.
  static Json WaitConnections(std::size_t n) {
    auto j = App().WaitWsConnections([n](const Json& c) { return c.size() >= n && c.back()["open"].get<bool>(); });
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : Json::array();
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(ClientTest, ConnectsSendsAndReceivesOverTLS) {
  auto client = Make(TestConfig());
  auto before = client->GetStats();
  EXPECT_FALSE(before.connected);
  EXPECT_EQ(before.total_connections, 0u);
  EXPECT_EQ(client->Send("{}").error().Is(websocket::ErrNotConnected), true);

  ASSERT_TRUE(client->ConnectWithRetry());
  EXPECT_TRUE(client->IsConnected());
  Json conns = WaitConnections(1);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["uuid"], kUUID);
  EXPECT_EQ(conns[0]["headers"]["User-Agent"], "quorvel-agent/test");
  EXPECT_EQ(conns[0]["headers"]["Authorization"], "Bearer " + App().AgentKey());

  ASSERT_TRUE(client->Send(R"({"type":"hello","n":1})"));
  client->Post(R"({"type":"hello","n":2})");
  auto msgs = App().WaitWsMessages([](const Json& m) { return m.size() >= 2; });
  ASSERT_TRUE(msgs) << msgs.error().message();
  EXPECT_EQ((*msgs)[0]["json"]["n"], 1);
  EXPECT_EQ((*msgs)[1]["json"]["n"], 2);

  // Text and binary messages both reach the handler, in order.
  ASSERT_TRUE(App().WsSendJson({{"type", "welcome"}}));
  ASSERT_TRUE(App().WsSend({{"binary_b64", "eyJ0eXBlIjoiYmluIn0="}}));  // {"type":"bin"}
  ASSERT_TRUE(recorder_->Wait([&] { return recorder_->messages.size() >= 2; }));
  EXPECT_EQ(recorder_->messages[0], R"({"type":"welcome"})");
  EXPECT_EQ(recorder_->messages[1], R"({"type":"bin"})");

  auto stats = client->GetStats();
  EXPECT_TRUE(stats.connected);
  EXPECT_FALSE(stats.reconnecting);
  EXPECT_EQ(stats.total_connections, 1u);
  EXPECT_EQ(stats.total_disconnects, 0u);
  EXPECT_FALSE(stats.connected_since.IsZero());
  // The client pings right after the dial.
  EXPECT_TRUE(App().WaitWsConnections([](const Json& c) { return c[0]["pings"].get<int>() >= 1; }));

  ASSERT_TRUE(client->Close());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(client->Lifetime().Done());
  EXPECT_EQ(recorder_->closes.load(), 1);
  EXPECT_TRUE(client->Send("{}").error().Is(websocket::ErrNotConnected));
  EXPECT_TRUE(client->ConnectWithRetry().error().Is(websocket::ErrClosed));
}

TEST_F(ClientTest, WithoutTheAgentKeyTheUpgradeIsRefused) {
  LogCapture log;
  auto config = TestConfig();
  config.headers = {{"User-Agent", "quorvel-agent/test"}};
  auto client = Make(config);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1500ms);
  auto st = client->ConnectWithRetry(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(client->IsConnected());
  auto reqs = App().Requests("ws_agent");
  ASSERT_TRUE(reqs);
  ASSERT_GE(reqs->size(), 1u);
  EXPECT_EQ((*reqs)[0]["status"], 401);
  EXPECT_NE(log.Text().find("WebSocket handshake refused: HTTP 401"), std::string::npos);
}

TEST_F(ClientTest, HeaderValuesAndProxyCredentialsNeverReachTheLog) {
  LogCapture log;
  httpclient::testing::ConnectProxy proxy;
  auto config = TestConfig();
  config.proxy_url = fmt::format("http://tunnel-user:s3cr%40t-proxy-pass@127.0.0.1:{}", proxy.port());
  auto client = Make(config);
  ASSERT_TRUE(client->ConnectWithRetry());
  ASSERT_TRUE(client->Send(R"({"type":"x"})"));
  ASSERT_TRUE(App().WsClose(1001));
  ASSERT_TRUE(WaitUntil([&] { return client->GetStats().total_connections >= 2 && client->IsConnected(); }));
  ASSERT_TRUE(client->Close());

  auto seen = proxy.seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, fmt::format("127.0.0.1:{}", App().Ready()["https_port"].get<int>()));
  EXPECT_EQ(seen[0].proxy_authorization, "Basic dHVubmVsLXVzZXI6czNjckB0LXByb3h5LXBhc3M=");  // tunnel-user:s3cr@t-proxy-pass
  std::string text = log.Text();
  EXPECT_NE(text.find("through the proxy"), std::string::npos);
  for (const std::string& secret : {std::string("s3cr@t-proxy-pass"), std::string("s3cr%40t-proxy-pass"),
                                    App().AgentKey(), std::string("dHVubmVsLXVzZXI6czNjckB0LXByb3h5LXBhc3M=")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Certificates the dial must refuse; the trust store is the agent's.
TEST_F(ClientTest, VerifiesTheCertificateChainAndHostNameWithTheTrustStore) {
  struct Case {
    const char* name;
    Cert cert;
    std::string host;
    bool tls_ok;
    const char* expect;
  };
  Cert untrusted_ca = httpclient::testing::MakeCA("WebSocket Test Unknown CA");
  const Env& env = TheEnv();
  std::vector<Case> cases = {
      {"trusted, host name matches", httpclient::testing::IssueLeaf(env.test_ca, {"localhost"}), "localhost", true,
       "WebSocket handshake refused: HTTP 500"},
      {"unknown CA", httpclient::testing::IssueLeaf(untrusted_ca, {"localhost"}), "127.0.0.1", false,
       "certificate verification"},
      {"root distrusted after the leaf's issue date", httpclient::testing::IssueLeaf(env.distrust_ca, {"localhost"}),
       "127.0.0.1", false, "distrust-after"},
      {"leaf for another host name", httpclient::testing::IssueLeaf(env.test_ca, {"other.test"}), "localhost", false,
       "certificate verification: hostname mismatch"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    httpclient::testing::TLSServer server(c.cert, [](const auto&, auto& conn) { conn.Reply(500, "no"); });
    auto client = Make(TestConfig(fmt::format("wss://{}:{}/ws/agent/{}", c.host, server.port(), kUUID)));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
    ASSERT_FALSE(client->ConnectWithRetry(ctx));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_GE(server.connections(), 1);
    EXPECT_EQ(server.requests().empty(), !c.tls_ok);
    EXPECT_NE(log.Text().find(c.expect), std::string::npos) << log.Text();
  }
}

TEST_F(ClientTest, RefusedUpgradesAreRetriedWithDoublingJitteredWaits) {
  LogCapture log;
  ASSERT_TRUE(App().Script("ws_agent", Json::array({{{"status", 503}, {"times", 3}}})));
  auto config = TestConfig();
  config.reconnect_delay = 100ms;
  config.max_reconnect_delay = 1s;
  config.jitter_seed = 0;
  auto client = Make(config);
  ASSERT_TRUE(client->ConnectWithRetry());
  auto reqs = App().Requests("ws_agent");
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 4u);
  // The appliance saw the attempts at least the waits apart.
  const double waits[] = {0.100, 0.200, 0.400};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*reqs)[i]["status"], 503);
    EXPECT_GE((*reqs)[i + 1]["time"].get<double>() - (*reqs)[i]["time"].get<double>(), waits[i] - 0.005);
  }
  // The waits logged: each the doubled delay plus up to a fifth.
  std::string text = log.Text();
  std::vector<long> logged;
  for (std::size_t at = 0; (at = text.find("next attempt in ", at)) != std::string::npos;) {
    at += 16;
    logged.push_back(std::strtol(text.c_str() + at, nullptr, 10));
  }
  ASSERT_EQ(logged.size(), 3u) << text;
  EXPECT_NE(text.find("HTTP 503"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(logged[i], static_cast<long>(waits[i] * 1000));
    EXPECT_LT(logged[i], static_cast<long>(waits[i] * 1200));
  }
  EXPECT_EQ(client->GetStats().total_connections, 1u);
}

// What ends a connection, and how the statistics class it. Each case ends
// the connection once; the client reconnects.
TEST_F(ClientTest, LossesAreCountedClassedAndFollowedByAReconnect) {
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* text;
    std::uint64_t bad_opcode;
  };
  std::vector<Case> cases = {
      {"close 1001", [] { ASSERT_TRUE(App().WsClose(1001, "maintenance")); }, "close 1001 (going away): maintenance", 0},
      {"close 4000", [] { ASSERT_TRUE(App().WsClose(4000)); }, "close 4000", 0},
      // The reason leaves the agent in the status report: sanitised.
      {"close with a token in its reason",
       [] { ASSERT_TRUE(App().WsClose(4001, "bad eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlLXBhcnQ")); },
       "close 4001 (unknown): bad [TOKEN]", 0},
      {"dropped TCP connection", [] { ASSERT_TRUE(App().WsDrop()); }, "close 1006", 0},
      // FIN, reserved opcode 3, no payload.
      {"reserved opcode", [] { ASSERT_TRUE(App().WsSend({{"raw_b64", "gwA="}})); }, "opcode", 1},
      {"message over the read limit", [] { ASSERT_TRUE(App().WsSend({{"fill", (1 << 20) + 1}})); }, "read limit", 0},
  };
  auto client = Make(TestConfig());
  ASSERT_TRUE(client->ConnectWithRetry());
  std::uint64_t disconnects = 0, bad_opcodes = 0;
  std::size_t conns = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitConnections(conns);
    c.end();
    ++disconnects;
    bad_opcodes += c.bad_opcode;
    ASSERT_TRUE(WaitUntil([&] { return client->GetStats().total_disconnects == disconnects; }));
    ++conns;
    WaitConnections(conns);
    ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
    auto s = client->GetStats();
    EXPECT_EQ(s.total_connections, conns);
    EXPECT_EQ(s.bad_opcode_count, bad_opcodes);
    EXPECT_EQ(s.last_bad_opcode_time.IsZero(), bad_opcodes == 0);
    EXPECT_EQ(s.bad_handshake_count, 0u);
    EXPECT_FALSE(s.last_disconnect_time.IsZero());
    EXPECT_NE(s.last_disconnect_err.find(c.text), std::string::npos) << s.last_disconnect_err;
  }
  // The handler heard of every loss.
  EXPECT_TRUE(recorder_->Wait([&] { return recorder_->lost == static_cast<int>(cases.size()); }));
}

TEST_F(ClientTest, AMessageOfExactlyTheReadLimitIsRead) {
  auto client = Make(TestConfig());
  ASSERT_TRUE(client->ConnectWithRetry());
  ASSERT_TRUE(App().WsSend({{"fill", 1 << 20}}));
  ASSERT_TRUE(recorder_->Wait([&] { return !recorder_->messages.empty(); }));
  EXPECT_EQ(recorder_->messages[0].size(), std::size_t{1} << 20);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->GetStats().total_disconnects, 0u);
}

TEST_F(ClientTest, AServerThatStopsAnsweringPingsIsDroppedAfterTheReadDeadline) {
  auto config = TestConfig();
  config.ping_interval = 200ms;
  config.read_deadline = 2s;
  auto client = Make(config);
  ASSERT_TRUE(client->ConnectWithRetry());
  // Pongs keep the connection up well past the read deadline.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(client->GetStats().total_disconnects, 0u);
  ASSERT_TRUE(App().WsMode({{"answer_pings", false}}));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return client->GetStats().total_disconnects == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_NE(client->GetStats().last_disconnect_err.find("read deadline"), std::string::npos);
  ASSERT_TRUE(App().WsMode({{"answer_pings", true}}));
  ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
}

// A server that accepts and closes at once: the wait grows across the
// reconnects instead of starting again at the first delay after each dial.
TEST_F(ClientTest, TheWaitGrowsAcrossReconnectsToAServerThatClosesAtOnce) {
  auto config = TestConfig();
  config.reconnect_delay = 100ms;
  config.max_reconnect_delay = 800ms;
  auto client = Make(config);
  ASSERT_TRUE(App().WsMode({{"on_open", "close"}, {"times", 4}}));
  ASSERT_TRUE(client->ConnectWithRetry());
  Json conns = WaitConnections(5);
  ASSERT_EQ(conns.size(), 5u);
  const double waits[] = {0.100, 0.200, 0.400, 0.800};
  for (int i = 0; i < 4; ++i)
    EXPECT_GE(conns[i + 1]["opened"].get<double>() - conns[i]["opened"].get<double>(), waits[i] - 0.005) << i;
  EXPECT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
  EXPECT_EQ(client->GetStats().total_connections, 5u);
}

// The wait starts from the first delay again only once a connection stayed up.
TEST_F(ClientTest, TheWaitResetsAfterAConnectionStayedUp) {
  LogCapture log;
  base::FakeClock clock;
  auto config = TestConfig();
  config.reconnect_delay = 100ms;
  config.max_reconnect_delay = 10s;
  config.backoff_reset_after = 1h;
  config.clock = &clock;
  ASSERT_TRUE(App().Script("ws_agent", Json::array({{{"status", 503}, {"times", 2}}})));
  auto client = Make(config);
  ASSERT_TRUE(client->ConnectWithRetry());  // waited 100 and 200 ms
  // Up for less than the reset time: the next wait is the third step.
  ASSERT_TRUE(App().WsDrop());
  WaitConnections(2);
  ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
  // Up for longer: dialled again at once, and the wait starts over.
  clock.Advance(2h);
  ASSERT_TRUE(App().Script("ws_agent", Json::array({{{"status", 503}, {"times", 1}}})));
  ASSERT_TRUE(App().WsDrop());
  WaitConnections(3);
  ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
  std::string text = log.Text();
  std::vector<long> logged;
  for (std::size_t at = 0; (at = text.find(" in ", at)) != std::string::npos;) {
    at += 4;
    if (text.compare(at - 16, 16, "next attempt in ") == 0 || text.compare(at - 13, 13, "next dial in ") == 0)
      logged.push_back(std::strtol(text.c_str() + at, nullptr, 10) / 100);
  }
  // 100, 200 before the first connection; 400 after the short one; 100
  // after the long one's immediate redial was refused.
  EXPECT_EQ(logged, (std::vector<long>{1, 2, 4, 1})) << text;
}

TEST_F(ClientTest, AFailureOfAReplacedConnectionLeavesTheCurrentOneAlone) {
  auto client = Make(TestConfig());
  ASSERT_TRUE(client->ConnectWithRetry());
  const auto first = websocket::internal::ClientAccess::Generation(*client);
  ASSERT_GT(first, 0u);
  ASSERT_TRUE(App().WsClose(1001));
  ASSERT_TRUE(WaitUntil([&] { return client->IsConnected() && client->GetStats().total_connections == 2; }));
  const auto second = websocket::internal::ClientAccess::Generation(*client);
  EXPECT_GT(second, first);

  // A late report of the first connection's reader or ping loop.
  websocket::internal::ClientAccess::ReportFailure(*client, first, "late read error of the old connection");
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(websocket::internal::ClientAccess::Generation(*client), second);
  auto s = client->GetStats();
  EXPECT_EQ(s.total_disconnects, 1u);
  EXPECT_EQ(s.last_disconnect_err.find("late"), std::string::npos);
  // The current one's own report does tear it down.
  websocket::internal::ClientAccess::ReportFailure(*client, second, "read error of the current connection");
  EXPECT_EQ(client->GetStats().total_disconnects, 2u);
  ASSERT_TRUE(WaitUntil([&] { return client->IsConnected() && client->GetStats().total_connections == 3; }));
}

// Every connection pings on its own clock; the loops of replaced
// connections end with them.
TEST_F(ClientTest, OnlyTheCurrentConnectionPings) {
  auto config = TestConfig();
  config.ping_interval = 50ms;
  config.reconnect_delay = 1ms;
  config.max_reconnect_delay = 2ms;
  auto client = Make(config);
  ASSERT_TRUE(client->ConnectWithRetry());
  for (std::size_t n = 1; n <= 5; ++n) {
    WaitConnections(n);
    ASSERT_TRUE(App().WsDrop());
  }
  Json conns = WaitConnections(6);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  auto conns_after = App().WsConnections();
  ASSERT_TRUE(conns_after);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  const Json& last = conns_after->back();
  ASSERT_TRUE(last["open"].get<bool>());
  const int pings = last["pings"].get<int>() - conns.back()["pings"].get<int>();
  // One loop: about one ping per interval (never more, a late timer gives fewer).
  EXPECT_LE(pings, static_cast<int>(elapsed / 50ms) + 3);
  EXPECT_GE(pings, 1);
  // The replaced connections are all closed.
  EXPECT_EQ(OpenCount(*conns_after), 1);
}

TEST_F(ClientTest, CloseIsIdempotentAndSucceedsAfterTheConnectionWasLost) {
  auto config = TestConfig();
  config.reconnect_delay = 10s;  // stay disconnected
  auto client = Make(config);
  EXPECT_TRUE(client->Close());  // before any dial
  auto client2 = Make(config);
  ASSERT_TRUE(client2->ConnectWithRetry());
  ASSERT_TRUE(App().WsDrop());
  ASSERT_TRUE(WaitUntil([&] { return !client2->IsConnected(); }));
  EXPECT_TRUE(client2->Close());
  EXPECT_TRUE(client2->Close());
  EXPECT_FALSE(client2->IsConnected());
  EXPECT_TRUE(client2->Send("{}").error().Is(websocket::ErrNotConnected));
  client2->Post("{}");  // dropped with a warning
  // No dial after Close.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(App().WsConnections()->size(), 1u);
}

TEST_F(ClientTest, CloseEndsADialInProgressAndAWaitingConnect) {
  // A server that takes TCP connections and never answers the TLS handshake.
  Cert ca = httpclient::testing::MakeCA("WebSocket Test Stall CA");
  httpclient::testing::TLSServer server(httpclient::testing::IssueLeaf(ca, {"localhost"}),
                                        [](const auto&, auto&) {}, {.stall_handshake = true});
  auto config = TestConfig(fmt::format("wss://127.0.0.1:{}/ws/agent/{}", server.port(), kUUID));
  config.handshake_timeout = 60s;
  auto client = Make(config);
  base::Status result;
  std::thread waiter([&] { result = client->ConnectWithRetry(); });
  ASSERT_TRUE(WaitUntil([&] { return server.connections() >= 1; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close());
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(websocket::ErrClosed));
}

TEST_F(ClientTest, ASlowHandlerDoesNotStopPingsAndLosesNoMessage) {
  // The handler blocks on the first message while more arrive and pongs
  // must keep the read deadline alive.
  struct Slow final : websocket::MessageHandler {
    void HandleMessage(std::string_view p) override {
      if (count++ == 0) release.Wait(base::Context::Background(), 20s);
      std::lock_guard lk(mu);
      got.emplace_back(p);
    }
    void OnConnectionLost() override {}
    void OnClose() override { release.Raise(); }
    std::atomic<int> count{0};
    base::Signal release;
    std::mutex mu;
    std::vector<std::string> got;
  };
  auto slow = std::make_shared<Slow>();
  auto config = TestConfig();
  config.ping_interval = 200ms;
  config.read_deadline = 2s;
  auto client = Client::New(config);
  client->SetHandler(slow);
  ASSERT_TRUE(client->ConnectWithRetry());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(App().WsSendJson({{"type", "n"}, {"i", i}}));
  // Reading paused at the backlog's bound: the read deadline rests.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->GetStats().total_disconnects, 0u);
  slow->release.Raise();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(slow->mu);
    return slow->got.size() == 300;
  }));
  std::lock_guard lk(slow->mu);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(base::ParseJson(slow->got[i]).value()["i"], i);
  EXPECT_EQ(client->GetStats().total_disconnects, 0u);
}

TEST_F(ClientTest, OnConnectAndOnDisconnectRunInOrderWithTheMessages) {
  std::mutex mu;
  std::vector<std::string> order;
  auto config = TestConfig();
  config.on_connect = [&] {
    std::lock_guard lk(mu);
    order.push_back("connect");
  };
  config.on_disconnect = [&] {
    std::lock_guard lk(mu);
    order.push_back("disconnect");
  };
  auto client = Make(config);
  ASSERT_TRUE(client->ConnectWithRetry());
  ASSERT_TRUE(App().WsSendJson({{"type", "a"}}));
  ASSERT_TRUE(recorder_->Wait([&] { return recorder_->messages.size() == 1; }));
  ASSERT_TRUE(App().WsClose(1001));
  ASSERT_TRUE(recorder_->Wait([&] { return recorder_->lost == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return order.size() == 3;
  }));
  ASSERT_TRUE(client->Close());
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"connect", "disconnect", "connect"}));
  std::lock_guard lk2(recorder_->mu);
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"message", "lost"}));
}

// What the process holds, from /proc.
struct Holdings {
  int threads = 0;
  int fds = 0;
  long rss_kib = 0;
};
Holdings Measure() {
  Holdings h;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++h.threads;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++h.fds;
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  h.rss_kib = resident * 4;
  return h;
}

// 1,000 connections that the appliance accepts and closes at once, with the
// waits shortened: afterwards the client holds what it held after its first
// connection (no task, socket or timer of a replaced connection is left).
TEST_F(ClientTest, SoakAThousandAcceptThenCloseReconnectsLeaveNothingBehind) {
  constexpr int kCycles = 1000;
  auto config = TestConfig();
  config.reconnect_delay = 1ms;
  config.max_reconnect_delay = 2ms;
  auto client = Make(config);
  ASSERT_TRUE(client->ConnectWithRetry());
  ASSERT_TRUE(client->Send(R"({"type":"warm-up"})"));
  ASSERT_TRUE(App().WsSendJson({{"type", "warm-up"}}));
  ASSERT_TRUE(recorder_->Wait([&] { return recorder_->messages.size() == 1; }));
  std::this_thread::sleep_for(200ms);
  const Holdings before = Measure();

  ASSERT_TRUE(App().WsMode({{"on_open", "close"}, {"times", kCycles}}));
  ASSERT_TRUE(App().WsDrop());
  auto end = std::chrono::steady_clock::now() + 240s;
  std::uint64_t connections = 0;
  while (std::chrono::steady_clock::now() < end) {
    connections = client->GetStats().total_connections;
    if (connections >= kCycles + 2 && client->IsConnected()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(connections, static_cast<std::uint64_t>(kCycles + 2));
  ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
  ASSERT_TRUE(client->Send(R"({"type":"still-here"})"));
  std::this_thread::sleep_for(200ms);
  const Holdings after = Measure();
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer allocators keep freed memory on purpose; the bound holds for the real one.
  EXPECT_LE(after.rss_kib - before.rss_kib, 8 * 1024) << before.rss_kib << " KiB -> " << after.rss_kib << " KiB";
#endif
  std::printf("soak: %d cycles; threads %d -> %d, fds %d -> %d, rss %ld -> %ld KiB\n", kCycles, before.threads,
              after.threads, before.fds, after.fds, before.rss_kib, after.rss_kib);
  EXPECT_EQ(client->GetStats().total_disconnects, static_cast<std::uint64_t>(kCycles + 1));
}

TEST(ClientBackoff, TheJitterIsUpToAFifthAndNoneBelowOneNanosecond) {
  std::mt19937_64 rng(3);
  for (auto d : {1ns, 4ns}) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(websocket::internal::Jittered(d, rng), d);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(websocket::internal::Jittered(5ns, rng), 5ns);  // [0, 1)
  std::set<std::chrono::nanoseconds::rep> seen;
  for (int i = 0; i < 200; ++i) {
    auto w = websocket::internal::Jittered(5s, rng);
    EXPECT_GE(w, 5s);
    EXPECT_LT(w, 6s);
    seen.insert(w.count());
  }
  EXPECT_GT(seen.size(), 100u);
}

TEST(ClientAddress, OnlyWssAddressesAreDialled) {
  struct Case {
    const char* url;
    bool ok;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"wss://appliance.test/ws/agent/u", true, "appliance.test", "/ws/agent/u"},
      {"WSS://appliance.test:8443/ws?x=1#f", true, "appliance.test:8443", "/ws?x=1"},
      {"wss://[::1]:9000", true, "[::1]:9000", "/"},
      {"ws://appliance.test/ws", false, "", ""},
      {"https://appliance.test/ws", false, "", ""},
      {"wss:///nohost", false, "", ""},
      {"not a url", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = websocket::internal::ParseEndpoint(c.url);
    ASSERT_EQ(e.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e->host_header, c.host_header);
    EXPECT_EQ(e->target, c.target);
  }
  EXPECT_TRUE(websocket::internal::ParseEndpoint("wss://127.0.0.1:1/x")->host_is_ip);
  EXPECT_FALSE(websocket::internal::ParseEndpoint("wss://localhost:1/x")->host_is_ip);
}

TEST(ClientProxy, TheSettingElseTheEnvironmentChoosesTheProxy) {
  ::setenv("HTTPS_PROXY", "http://env-proxy.test:3128", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  const std::string url = "wss://appliance.test/ws/agent/u";
  struct Case {
    const char* setting;
    const char* host;  // empty: an error; "-": direct
    bool warning;
  };
  const Case cases[] = {
      {"", "env-proxy.test", false},
      {"   ", "env-proxy.test", false},
      {"http://user:pw@proxy.test:8080", "proxy.test", false},
      {"HTTP://proxy.test", "proxy.test", false},
      {"ftp://proxy.test", "env-proxy.test", true},       // refused: the environment applies
      {"proxy.test:8080", "env-proxy.test", true},         // no scheme
      {"socks5://proxy.test:1080", "", false},             // not a CONNECT proxy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::optional<base::Error> warning;
    auto p = websocket::internal::SelectProxy(c.setting, url, &warning);
    EXPECT_EQ(warning.has_value(), c.warning);
    if (std::string(c.host).empty()) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->host, c.host);
  }
  auto with_creds = websocket::internal::SelectProxy("http://user:pw@proxy.test:8080", url, nullptr);
  EXPECT_EQ((*with_creds)->port, "8080");
  EXPECT_EQ((*with_creds)->authorization, "Basic dXNlcjpwdw==");
  EXPECT_EQ((*with_creds)->display.find("pw"), std::string::npos);
  // Loopback appliances and NO_PROXY go direct.
  ::setenv("NO_PROXY", "appliance.test", 1);
  EXPECT_FALSE(websocket::internal::SelectProxy("", url, nullptr)->has_value());
  ::unsetenv("NO_PROXY");
  EXPECT_FALSE(websocket::internal::SelectProxy("", "wss://127.0.0.1:5/x", nullptr)->has_value());
  ::unsetenv("HTTPS_PROXY");
}

}  // namespace
