// The REST client against the stand-in appliance over real TLS.
#include "providers/quorvel/client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/capture_server.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "support/test_tls.h"
#include "logger/logger.h"
#include "sentry/sentry.h"
#include "support/appliance.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr char kAgentKey[] = "k3y-Secret-Value-0042";
constexpr char kUUID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Records every wait between attempts, then waits for real.
class RecordingSleeper : public base::Sleeper {
 public:
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      hook = on_sleep_;
    }
    if (hook) hook();
    return base::RealSleeper().Sleep(ctx, d);
  }
  // Called (on the sleeping thread) as each back-off wait begins.
  void OnSleep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    waits_.clear();
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::function<void()> on_sleep_;
};

RetryConfig FastRetry(int max_retries = 2) {
  RetryConfig rc;
  rc.max_retries = max_retries;
  rc.initial_delay = 20ms;
  rc.max_delay = 30ms;
  rc.backoff_factor = 2.0;
  rc.per_attempt_timeout = 2s;
  return rc;
}

using testsupport::LogCapture;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::ApplianceOptions o;
    o.agent_key = kAgentKey;
    auto a = testsupport::Appliance::Start(o);
    ASSERT_TRUE(a) << a.error().message();
    app_ = a->release();
    // The appliance's CA and the test CA of the misbehaving TLS servers,
    // trusted through one file (read once, when the trust store is built).
    auto& pki = httpclient::testing::PKI::Get();
    auto app_ca = base::ReadFile(app_->CAFile());
    ASSERT_TRUE(app_ca);
    const std::string both = (pki.dir / "appliance-and-test-ca.pem").string();
    ASSERT_TRUE(base::WriteFileAtomic(both, *app_ca + pki.trusted_ca.cert_pem, 0644));
    setenv("SSL_CERT_FILE", both.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(app_->Reset());
    ASSERT_TRUE(app_->SetAgentKey(kAgentKey));
  }

  std::shared_ptr<Client> MakeClient(RetryConfig rc = FastRetry(), std::string base_url = {},
                                     std::string proxy_url = {}) {
    ClientConfig c;
    c.proxy_url = std::move(proxy_url);
    c.base_url = base_url.empty() ? app_->BaseURL() + "/" : base_url;
    c.api_key = kAgentKey;
    c.uuid = kUUID;
    c.bios_uuid = "bios-1";
    c.version = "1.2.3";
    c.build_id = "b77";
    c.debug_mode = true;
    c.retry_config = rc;
    c.sleeper = &sleeper_;
    return NewClient(c);
  }

  Json Log(const std::string& endpoint) {
    auto r = app_->Requests(endpoint);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json::array();
  }

  void Script(const std::string& endpoint, const char* answers) {
    ASSERT_TRUE(app_->Script(endpoint, Json::parse(answers)));
  }

  static testsupport::Appliance* app_;
  RecordingSleeper sleeper_;
};

testsupport::Appliance* ClientTest::app_ = nullptr;

// The text of the HTTP status error in the chain (empty when none).
std::string StatusText(const base::Error& e) {
  for (const base::Error* p = &e; p; p = p->cause()) {
    if (p->message().starts_with("HTTP ")) return p->message();
  }
  return {};
}

TEST_F(ClientTest, FetchRetriesTransientFailuresWithBackoff) {
  struct Case {
    const char* name;
    const char* answers;
    bool ok;
    size_t attempts;
    std::vector<std::chrono::nanoseconds> waits;
    const char* status_prefix;  // of the status error in the chain, when failing
  };
  const Case cases[] = {
      {"503 503 200", R"([{"status": 503, "times": 2}])", true, 3, {20ms, 30ms}, ""},
      {"429 then 200", R"([{"status": 429}])", true, 2, {20ms}, ""},
      {"404 fails at once", R"([{"status": 404, "body": "no such agent"}])", false, 1, {}, "HTTP 404: no such agent"},
      // The status decides, not words in the body.
      {"404 naming a transient condition", R"([{"status": 404, "body": "upstream timeout"}])", false, 1, {},
       "HTTP 404: upstream timeout"},
      {"400 naming a reset connection", R"([{"status": 400, "body": "Connection RESET by peer"}])", false, 1, {},
       "HTTP 400: Connection RESET"},
      {"503 until the attempts are used up", R"([{"status": 503, "body": "busy", "times": 5}])", false, 3,
       {20ms, 30ms}, "HTTP 503: busy"},
      {"dropped connection then 200", R"([{"drop": true}])", true, 2, {20ms}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(app_->Reset());
    Script("server_config", tc.answers);
    sleeper_.Clear();
    auto client = MakeClient();
    auto cfg = client->FetchServerConfig(base::Context::Background(), kUUID, false);
    EXPECT_EQ(cfg.has_value(), tc.ok) << (cfg ? "" : cfg.error().message());
    EXPECT_EQ(Log("server_config").size(), tc.attempts);
    EXPECT_EQ(sleeper_.Waits(), tc.waits);
    if (tc.ok) {
      EXPECT_FALSE(cfg->tenant_uuid.empty());
    } else {
      EXPECT_TRUE(StatusText(cfg.error()).starts_with(tc.status_prefix)) << cfg.error().message();
      const auto* detail = cfg.error().As<HTTPStatusError>();
      ASSERT_NE(detail, nullptr);
    }
  }
}

// Transfer failures that a later attempt may not meet again, each from a
// loopback TLS server that misbehaves on its first connection or request
// only: the fetch is retried once and succeeds.
TEST_F(ClientTest, TransientTransferFailuresAreRetried) {
  using httpclient::testing::ServerConn;
  using httpclient::testing::ServerRequest;
  enum class Fault { kNone, kCutBody, kEmptyReply };
  struct Case {
    const char* name;
    httpclient::testing::ServerOptions server;
    Fault fault;
  } cases[] = {
      {"server closes during the TLS handshake", {.close_in_handshake = 1}, Fault::kNone},
      {"body cut short", {}, Fault::kCutBody},
      {"empty reply", {}, Fault::kEmptyReply},
      {"HTTP/2 stream reset", {.h2_reset_streams = 1}, Fault::kNone},
  };
  const std::string config = R"({"tenant_uuid": "7d0c6a52-0000-4000-8000-000000000001"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> served{0};
    httpclient::testing::TLSServer server(
        httpclient::testing::PKI::Get().localhost_leaf,
        [&](const ServerRequest&, ServerConn& conn) {
          const bool first = served.fetch_add(1) == 0;
          if (first && c.fault == Fault::kCutBody) {
            conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"tenant");
            conn.Close();
            return;
          }
          if (first && c.fault == Fault::kEmptyReply) {
            conn.Close();
            return;
          }
          conn.Reply(200, config);
        },
        c.server);
    sleeper_.Clear();
    auto cfg = MakeClient(FastRetry(2), server.URL("127.0.0.1"))->FetchServerConfig(base::Context::Background(),
                                                                                    kUUID, false);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->tenant_uuid, "7d0c6a52-0000-4000-8000-000000000001");
    EXPECT_EQ(sleeper_.Waits().size(), 1u);
  }
}

TEST_F(ClientTest, BackoffStopsAtTheCapAndTheFirstRetryWaitsTheInitialDelay) {
  RetryConfig rc = FastRetry(4);
  rc.initial_delay = 40ms;  // above the cap: the first retry still waits it
  rc.max_delay = 30ms;
  Script("server_config", R"([{"status": 500, "times": 4}])");
  auto cfg = MakeClient(rc)->FetchServerConfig(base::Context::Background(), kUUID, false);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(sleeper_.Waits(), (std::vector<std::chrono::nanoseconds>{40ms, 30ms, 30ms, 30ms}));

  rc = FastRetry(3);
  rc.initial_delay = 10ms;
  rc.max_delay = 1s;
  rc.backoff_factor = 1.5;
  sleeper_.Clear();
  Script("server_config", R"([{"status": 502, "times": 3}])");
  cfg = MakeClient(rc)->FetchServerConfig(base::Context::Background(), kUUID, false);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(sleeper_.Waits(), (std::vector<std::chrono::nanoseconds>{10ms, 15ms, 22500us}));
}

TEST_F(ClientTest, ForbiddenIsNeverRetriedNorDecoded) {
  struct Case {
    const char* name;
    const char* answers;
    const base::Error* sentinel;
  };
  const Case cases[] = {
      {"403 marking the agent disabled",
       R"([{"status": 403, "body": {"error": "agent_disabled", "tenant_uuid": ""}}])", &ErrAgentDisabled},
      {"403 pending approval", R"([{"status": 403, "body": "agent_pending_approval"}])", &ErrPendingApproval},
      {"plain 403", R"([{"status": 403, "body": "forbidden"}])", nullptr},
      // The body names a transient condition; a 403 is still not retried.
      {"403 naming a transient condition", R"([{"status": 403, "body": "forbidden: upstream timeout"}])", nullptr},
      {"403 disabled and pending approval",
       R"([{"status": 403, "body": {"error": "agent_disabled", "state": "agent_pending_approval"}}])",
       &ErrPendingApproval},
      {"200 pending approval", R"([{"status": 200, "body": {"state": "agent_pending_approval"}}])",
       &ErrPendingApproval},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(app_->Reset());
    Script("server_config", tc.answers);
    auto cfg = MakeClient()->FetchServerConfig(base::Context::Background(), kUUID, false);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(Log("server_config").size(), 1u);
    if (tc.sentinel) {
      EXPECT_TRUE(cfg.error().Is(*tc.sentinel)) << cfg.error().message();
    } else {
      EXPECT_TRUE(StatusText(cfg.error()).starts_with("HTTP 403")) << cfg.error().message();
    }
  }
}

TEST_F(ClientTest, CredentialOnEveryRequestAndInNoLogLine) {
  LogCapture capture;
  auto client = MakeClient();
  Script("server_config", R"([{"status": 503}, {"status": 400, "body": {"agent_key": "k3y-Secret-Value-0042"}}])");
  auto cfg = client->FetchServerConfig(base::Context::Background(), kUUID, true);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message().find(kAgentKey), std::string::npos) << cfg.error().message();
  ASSERT_TRUE(client->FetchServerConfig(base::Context::Background(), kUUID, false));
  models::AgentStatusPayload payload;
  payload.agent_uuid = kUUID;
  ASSERT_TRUE(client->PostAgentStatus(base::Context::Background(), kUUID, payload));
  ASSERT_TRUE(client->Ping(base::Context::Background()));

  Json log = Log("");
  ASSERT_EQ(log.size(), 5u);
  for (const auto& e : log) {
    SCOPED_TRACE(e["path"].dump());
    EXPECT_EQ(e["headers"]["Authorization"], std::string("Bearer ") + kAgentKey);
    EXPECT_EQ(e["headers"]["X-Agent-UUID"], kUUID);
    EXPECT_EQ(e["headers"]["User-Agent"], client->UserAgent());
  }
  // The tunnel-refresh header only on the fetches that asked for it.
  EXPECT_EQ(log[0]["headers"]["X-Quorvel-Tunnel-Refresh"], "1");
  EXPECT_EQ(log[1]["headers"]["X-Quorvel-Tunnel-Refresh"], "1");
  EXPECT_FALSE(log[2]["headers"].contains("X-Quorvel-Tunnel-Refresh"));
  EXPECT_EQ(log[3]["headers"]["Content-Type"], "application/json");

  std::string text = capture.Text();
  EXPECT_NE(text.find("appliance request"), std::string::npos) << "debug lines were written";
  EXPECT_EQ(text.find(kAgentKey), std::string::npos);
}

// A server that echoes the key (as plain text, in a header-like text, in a
// body that is no JSON) puts it in no error text, no log line and no report.
TEST_F(ClientTest, AnEchoedKeyShowsNowhere) {
  LogCapture capture;
  auto cap = capture::Server::Start();
  ASSERT_TRUE(cap) << cap.error().message();
  sentry::Options o;
  o.dsn = (*cap)->DSN();
  o.transport = capture::NewCurlTransport();
  ASSERT_TRUE(sentry::Init(o));
  const std::string key = kAgentKey;
  const Json answers = Json::array({
      {{"status", 401}, {"body", "token " + key + " rejected"}},
      {{"status", 400}, {"body", {{"detail", "Authorization: Bearer " + key}}}},
      {{"status", 503}, {"body", "upstream refused key=" + key + "\nsecond line"}, {"times", 2}},
      {{"status", 404}, {"body", "Bearer " + key}},
  });
  ASSERT_TRUE(app_->Script("server_config", answers));
  auto client = MakeClient(FastRetry(1));
  std::string errors;
  for (int i = 0; i < 4; ++i) {
    auto cfg = client->FetchServerConfig(base::Context::Background(), kUUID, false);
    ASSERT_FALSE(cfg);
    errors += cfg.error().message() + "\n";
  }
  EXPECT_TRUE(sentry::Flush(5s));
  EXPECT_EQ(errors.find(kAgentKey), std::string::npos) << errors;
  EXPECT_NE(errors.find("token [REDACTED] rejected"), std::string::npos) << errors;
  const std::string text = capture.Text();
  EXPECT_NE(text.find("attempt 1/2 failed"), std::string::npos) << text;
  EXPECT_EQ(text.find(kAgentKey), std::string::npos) << text;
  size_t reports = 0;
  for (const auto& r : (*cap)->Requests()) {
    ++reports;
    EXPECT_EQ(r.body.find(kAgentKey), std::string::npos) << r.body;
  }
  EXPECT_GT(reports, 0u);
  sentry::Close();
}

TEST_F(ClientTest, WrongCredentialIsRefusedAndNotRetried) {
  ASSERT_TRUE(app_->SetAgentKey("another-key"));
  auto cfg = MakeClient()->FetchServerConfig(base::Context::Background(), kUUID, false);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(StatusText(cfg.error()).starts_with("HTTP 401")) << cfg.error().message();
  EXPECT_EQ(Log("server_config").size(), 1u);
}

TEST_F(ClientTest, PingJudgesTheAnswer) {
  struct Case {
    const char* name;
    const char* answers;
    bool healthy;
  };
  const Case cases[] = {
      {"pong", "[]", true},
      {"the gateway's word in capitals", R"([{"body": "VESK ready"}])", true},
      {"another service", R"([{"body": "hello"}])", false},
      {"failed status", R"([{"status": 503, "body": "pong"}])", false},
      {"dropped", R"([{"drop": true}])", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(app_->Reset());
    Script("ping", tc.answers);
    EXPECT_EQ(MakeClient()->Ping(base::Context::Background()), tc.healthy);
    EXPECT_EQ(Log("ping").size(), 1u) << "no retry";
  }
}

TEST_F(ClientTest, PostAgentStatus) {
  models::AgentStatusPayload payload;
  payload.agent_uuid = kUUID;
  payload.timestamp = base::Time::FromUnix(1767225600);
  payload.agent.pid = 4242;
  payload.agent.version = "1.2.3";
  payload.subprocesses = {models::SubprocessStatus{.name = "quorvel-actions", .pid = 9, .state = "running"}};

  struct Case {
    const char* name;
    const char* answers;
    bool ok;
    size_t attempts;
  };
  const Case cases[] = {
      {"accepted", "[]", true, 1},
      {"500 then accepted", R"([{"status": 500}])", true, 2},
      {"201 is no success", R"([{"status": 201, "body": "created"}])", false, 1},
      {"refused", R"([{"status": 422, "body": {"error": "bad report"}}])", false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(app_->Reset());
    Script("agent_status", tc.answers);
    auto st = MakeClient()->PostAgentStatus(base::Context::Background(), kUUID, payload);
    EXPECT_EQ(st.has_value(), tc.ok) << (st ? "" : st.error().message());
    Json log = Log("agent_status");
    ASSERT_EQ(log.size(), tc.attempts);
    auto sent = models::Decode<models::AgentStatusPayload>(log.back()["body"].get<std::string>());
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, payload);
    EXPECT_EQ(log.back()["path"], std::string("/api/agent/v1/agents/") + kUUID + "/status");
  }

  ASSERT_TRUE(app_->Reset());
  EXPECT_TRUE(MakeClient()->PostAgentStatus(base::Context::Background(), kUUID, nullptr));
  EXPECT_TRUE(Log("").empty()) << "no payload, nothing sent";
}

TEST_F(ClientTest, ContextEndsTheCall) {
  // Cancelled before the first attempt: the context's own error, nothing sent.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cfg = MakeClient()->FetchServerConfig(ctx, kUUID, false);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Is(base::ErrCanceled));
  EXPECT_TRUE(Log("").empty());

  // Ended during the back-off wait: the last attempt's error, wrapped, at once.
  RetryConfig rc = FastRetry(3);
  rc.initial_delay = 20s;
  rc.max_delay = 20s;
  Script("server_config", R"([{"status": 503, "body": "busy"}])");
  auto [tctx, tcancel] = base::WithCancel(base::Context::Background());
  sleeper_.OnSleep(tcancel);
  auto t0 = std::chrono::steady_clock::now();
  cfg = MakeClient(rc)->FetchServerConfig(tctx, kUUID, false);
  sleeper_.OnSleep(nullptr);
  tcancel();
  ASSERT_FALSE(cfg);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(StatusText(cfg.error()).starts_with("HTTP 503")) << cfg.error().message();
  EXPECT_NE(cfg.error().message().find("1 of 4 attempts"), std::string::npos) << cfg.error().message();
}

TEST_F(ClientTest, SlowAttemptsEndAtTheirDeadlineAndAreRetried) {
  RetryConfig rc = FastRetry(1);
  rc.per_attempt_timeout = 150ms;
  Script("server_config", R"([{"status": 200, "delay_ms": 1500, "pass": true, "times": 2}])");
  auto cfg = MakeClient(rc)->FetchServerConfig(base::Context::Background(), kUUID, false);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("timed out"), std::string::npos) << cfg.error().message();
  EXPECT_EQ(sleeper_.Waits().size(), 1u);
}

TEST_F(ClientTest, UnreachableApplianceIsRetried) {
  // A loopback port that nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);

  auto client = MakeClient(FastRetry(2), fmt::format("https://127.0.0.1:{}", port));
  auto cfg = client->FetchServerConfig(base::Context::Background(), kUUID, false);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(sleeper_.Waits().size(), 2u) << cfg.error().message();
  EXPECT_NE(cfg.error().message().find("giving up after 3 attempts"), std::string::npos);
}

TEST_F(ClientTest, OwnProxyTextDecidesTheTransportsProxy) {
  LogCapture capture;
  httpclient::testing::ConnectProxy proxy;
  const std::string app_host = app_->BaseURL().substr(std::string("https://").size());

  // A proxy that parses carries every request, its credential going to the proxy only.
  auto via = MakeClient(FastRetry(), {}, fmt::format("http://alice:pr0xy-pass@127.0.0.1:{}", proxy.port()));
  ASSERT_TRUE(via->FetchServerConfig(base::Context::Background(), kUUID, false));
  ASSERT_TRUE(via->Ping(base::Context::Background()));
  auto seen = proxy.seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) {
    EXPECT_EQ(s.target, app_host);
    EXPECT_EQ(s.proxy_authorization, "Basic YWxpY2U6cHIweHktcGFzcw==");  // alice:pr0xy-pass
  }
  for (const auto& e : Log("")) EXPECT_FALSE(e["headers"].contains("Proxy-Authorization"));

  // A proxy text that does not parse leaves the environment's rules, which
  // send loopback addresses direct.
  const size_t before = proxy.seen().size();
  auto direct = MakeClient(FastRetry(), {}, fmt::format("ftp://alice:pr0xy-pass@127.0.0.1:{}", proxy.port()));
  ASSERT_TRUE(direct->FetchServerConfig(base::Context::Background(), kUUID, false));
  EXPECT_EQ(proxy.seen().size(), before);

  std::string text = capture.Text();
  EXPECT_NE(text.find("ignoring the configured proxy"), std::string::npos) << text;
  EXPECT_EQ(text.find("pr0xy-pass"), std::string::npos) << text;
}

TEST_F(ClientTest, ErrorTextsCarryTheRedactedBodyCutShort) {
  std::string long_tail(2000, 'x');
  Json body = {{"message", "refused"}, {"Tunnel_Token", "tt-secret"}, {"API_KEY", "ak-secret"},
               {"nested", {{"jump_proxy_jwt", "eyJabc"}, {"list", {{{"password", "pw-secret"}}}}}},
               {"padding", long_tail}};
  ASSERT_TRUE(app_->Script("server_config", Json::array({{{"status", 400}, {"body", body}}})));
  auto cfg = MakeClient()->FetchServerConfig(base::Context::Background(), kUUID, false);
  ASSERT_FALSE(cfg);
  const std::string& text = cfg.error().message();
  for (const char* secret : {"tt-secret", "ak-secret", "eyJabc", "pw-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
  EXPECT_NE(text.find("...(truncated)"), std::string::npos);
  EXPECT_LT(text.size(), 600u);
}

// A hostile answer nested far deeper than any stack allows, as a success, a
// refusal and a retried failure: each call fails cleanly, the log lines and
// the error text stay bounded, with debug lines on and off.
TEST_F(ClientTest, DeeplyNestedAnswersFailCleanly) {
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  for (bool debug : {false, true}) {
    for (int status : {200, 403, 503}) {
      SCOPED_TRACE(fmt::format("debug {} status {}", debug, status));
      LogCapture capture(debug);
      ASSERT_TRUE(app_->Reset());
      ASSERT_TRUE(app_->Script("server_config", Json::array({{{"status", status}, {"body", deep}, {"times", 4}}})));
      auto cfg = MakeClient(FastRetry(1))->FetchServerConfig(base::Context::Background(), kUUID, false);
      ASSERT_FALSE(cfg);
      EXPECT_LT(cfg.error().message().size(), 1000u) << cfg.error().message().substr(0, 300);
      if (status != 200) {
        EXPECT_TRUE(StatusText(cfg.error()).starts_with(fmt::format("HTTP {}: [[[", status)));
      }
      std::istringstream lines(capture.Text());
      for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 2000u);
    }
  }
}

TEST_F(ClientTest, ConnectionsAreKeptAliveBetweenRequests) {
  auto client = MakeClient();
  ASSERT_TRUE(client->FetchServerConfig(base::Context::Background(), kUUID, false));
  ASSERT_TRUE(client->Ping(base::Context::Background()));
  ASSERT_TRUE(client->PostAgentStatus(base::Context::Background(), kUUID, models::AgentStatusPayload{}));
  Json log = Log("");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["peer"], log[1]["peer"]);
  EXPECT_EQ(log[1]["peer"], log[2]["peer"]);
}

TEST_F(ClientTest, OversizedAnswerFails) {
  Script("server_config", R"([{"body_fill": 16777217}])");
  auto cfg = MakeClient(FastRetry(0))->FetchServerConfig(base::Context::Background(), kUUID, false);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message().find("xxxxxxxx"), std::string::npos);
  EXPECT_LT(cfg.error().message().size(), 1000u);
}

TEST_F(ClientTest, RequestsCarryTheTraceAndFailuresAreReported) {
  auto cap = capture::Server::Start();
  ASSERT_TRUE(cap) << cap.error().message();
  sentry::Options o;
  o.dsn = (*cap)->DSN();
  o.traces_sample_rate = 1.0;
  o.transport = capture::NewCurlTransport();
  ASSERT_TRUE(sentry::Init(o));
  auto [span, ctx] = sentry::StartTransaction(base::Context::Background(), "state sync", "test");

  auto client = MakeClient(FastRetry(0));
  Script("server_config", R"([{"status": 403, "body": {"error": "agent_disabled"}},
                              {"status": 404, "body": {"agent_key": "k3y-Secret-Value-0042", "detail": "gone"}}])");
  EXPECT_FALSE(client->FetchServerConfig(ctx, kUUID, false));
  EXPECT_FALSE(client->FetchServerConfig(ctx, kUUID, false));
  EXPECT_TRUE(client->Ping(ctx));
  EXPECT_TRUE(sentry::Flush(5s));

  Json log = Log("");
  ASSERT_EQ(log.size(), 3u);
  for (const auto& e : log) {
    ASSERT_TRUE(e["headers"].contains("sentry-trace")) << e["path"];
    EXPECT_TRUE(e["headers"]["sentry-trace"].get<std::string>().starts_with(span.TraceID()));
  }
  size_t events = 0;
  for (const auto& env : (*cap)->Envelopes()) {
    for (const auto& item : env.items) {
      if (item.header.value("type", "") == "event") ++events;
    }
  }
  EXPECT_EQ(events, 2u) << "one report for the disabled agent, one for the 404";
  for (const auto& r : (*cap)->Requests()) EXPECT_EQ(r.body.find(kAgentKey), std::string::npos);
  span.Finish();
  sentry::Close();
}

TEST(RedactJSONTest, MasksSensitiveMembers) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"not json {", "not json {"},
      {"upstream timeout", "upstream timeout"},
      {"404 page not found", "404 page not found"},
      {R"({"b":1, "a" : "<x>&" })", R"({"b":1,"a":"<x>&"})"},
      {R"({" AUTHORIZATION ":"Bearer x"})", R"({" AUTHORIZATION ":"[REDACTED]"})"},
      {R"({"pass\u0077ord":"p"})", R"({"pass\u0077ord":"[REDACTED]"})"},
      {R"({"session_jwt":{"deep":[1,{"x":2}]},"token":"t","tunnel_token":"s"})",
       R"({"session_jwt":"[REDACTED]","token":"t","tunnel_token":"[REDACTED]"})"},
      {R"([{"agentKey":"k"},{"signed_grant":null},3])", R"([{"agentKey":"[REDACTED]"},{"signed_grant":"[REDACTED]"},3])"},
      {R"({"api_key":"a\"b\\","n":{"password":["x"]}})", R"({"api_key":"[REDACTED]","n":{"password":"[REDACTED]"}})"},
      {R"("just a string")", R"("just a string")"},
      {"{\"password\":\"raw\ncontrol\"}", "{\"password\":\"[REDACTED]\"}"},
      // Broken after a good start: the masked part up to the fault.
      {R"({"a":1,"password":"p" "b":2})", R"({"a":1,"password":"[REDACTED]")"},
      {R"({"jwt":"x"}} trailing)", R"({"jwt":"[REDACTED]"})"},
      // Stray bytes that are not UTF-8 do not keep a body from being masked.
      {"{\"tunnel_token\":\"s3cr3t\",\"note\":\"a\xff\xc0\xaf" "b\"}",
       "{\"tunnel_token\":\"[REDACTED]\",\"note\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\"}"},
      {"{\"x\":\"\xe2\x82\xac \xf0\x9f\x98\x80\"}", "{\"x\":\"\xe2\x82\xac \xf0\x9f\x98\x80\"}"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactJSON(tc.in), tc.out) << tc.in;
}

// Only a prefix is read; a cut never shows a sensitive value, wherever it falls.
TEST(RedactJSONTest, ReadsOnlyAPrefixAndCutsSafely) {
  const std::string body = R"({"message": "refused", "password": "pw-secret-1", "jwt": {"a": ["tok-secret-2"]}, "z": 1})";
  for (std::size_t limit = 0; limit <= body.size() + 1; ++limit) {
    SCOPED_TRACE(limit);
    std::string out = RedactJSON(body, limit);
    EXPECT_EQ(out.find("pw-secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("tok-secret"), std::string::npos) << out;
    EXPECT_LE(out.size(), limit + 12);  // a mask may stand for a shorter value
  }
  EXPECT_EQ(RedactJSON(body, 22), R"({"message":"refused",)");
  EXPECT_EQ(RedactJSON(body, 16), R"({"message":"ref)");
  EXPECT_EQ(RedactJSON(body, 40), R"({"message":"refused","password":"[REDACTED]")");
}

// A hostile answer: nesting far beyond any stack, and bodies of many megabytes.
TEST(RedactJSONTest, DeepAndLargeBodies) {
  const std::size_t depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(RedactJSON(deep), deep);
  EXPECT_EQ(RedactJSON(deep, 8), "[[[[[[[[");
  std::string deep_obj;
  for (std::size_t i = 0; i < depth; ++i) deep_obj += "{\"a\":";
  deep_obj += "{\"password\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  for (std::size_t i = 0; i < depth; ++i) deep_obj += "}";
  std::string out = RedactJSON(deep_obj);
  EXPECT_NE(out.find("{\"password\":\"[REDACTED]\"}"), std::string::npos);
  EXPECT_EQ(out.find("[["), std::string::npos);
  std::string big = "{\"items\":[" ;
  while (big.size() < (15u << 20)) big += R"({"k":"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},)";
  big += "1]}";
  EXPECT_EQ(RedactJSON(big, 500).size(), 500u);
}

TEST(RetryRuleTest, ReadsTheTypedErrorsNotTheText) {
  using K = httpclient::TransferError::Kind;
  const std::vector<int> codes = {429, 500, 502, 503, 504};
  auto status = [](long code, const char* body) {
    return base::Error::Typed(HTTPStatusError{code, body}, fmt::format("HTTP {}: {}", code, body));
  };
  auto transfer = [](K kind, int curl_code, const char* text) {
    return base::Error::Wrap(base::Error::Typed(httpclient::TransferError{kind, curl_code}, text), "request failed");
  };
  struct Case {
    const char* name;
    base::Error err;
    bool retry;
  };
  const Case cases[] = {
      {"503", status(503, "busy"), true},
      {"429", status(429, ""), true},
      {"404", status(404, "gone"), false},
      {"404 naming a reset", status(404, "Connection RESET"), false},
      {"wrapped 502", base::Error::Wrap(status(502, "x"), "attempt timed out"), true},
      {"connection refused", transfer(K::kConnect, 7, "connection failed"), true},
      {"handshake cut off", transfer(K::kTls, 35, "TLS failure: SSL_ERROR_SYSCALL"), true},
      {"body cut short", transfer(K::kOther, 18, "transfer closed with 490 bytes remaining"), true},
      {"HTTP/2 stream error", transfer(K::kOther, 92, "stream error"), true},
      {"time-out", transfer(K::kTimeout, 28, "timeout"), true},
      {"certificate refused", transfer(K::kTls, 60, "SSL certificate problem"), false},
      {"canceled", transfer(K::kCanceled, 0, "request canceled"), false},
      {"untyped text naming a transient condition", base::Error("Couldn't connect to server: timed out"), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsRetryableError(tc.err, codes), tc.retry) << tc.name;
}

TEST(ClientConfigTest, DefaultsAndUserAgent) {
  struct FakeTransport : httpclient::Transport {
    base::Result<httpclient::Response> Do(const base::Context&, const httpclient::Request&) override {
      return base::Fail("unused");
    }
  };
  ClientConfig c;
  c.base_url = "https://appliance.example//";
  c.transport = std::make_shared<FakeTransport>();
  auto client = NewClient(c);
  EXPECT_EQ(client->BaseURL(), "https://appliance.example");
  EXPECT_EQ(client->UserAgent(), "quorvel-agent/dev; unknown; rest");
  EXPECT_EQ(client->Retry().retryable_errors, (std::vector<int>{429, 500, 502, 503, 504}));
  EXPECT_GT(client->Retry().per_attempt_timeout.count(), 0);

  c.version = "2.0";
  c.build_id = "abc";
  c.bios_uuid = "B";
  c.uuid = "U";
  EXPECT_EQ(NewClient(c)->UserAgent(), "quorvel-agent/2.0; abc; B; U; rest");
  c.user_agent = "custom/1";
  EXPECT_EQ(NewClient(c)->UserAgent(), "custom/1");

  RetryConfig rc;
  rc.retryable_errors = {418};
  c.retry_config = rc;
  EXPECT_EQ(NewClient(c)->Retry().retryable_errors, (std::vector<int>{418}));
}

TEST(ClientConfigTest, ProxyWarningShowsNoCredential) {
  LogCapture capture;
  for (const char* proxy : {"ftp://user:pr0xy-pass@proxy:21", "user:pr0xy-pass@proxy:3128", "http://u:pr0xy-pass@/"}) {
    ClientConfig c;
    c.base_url = "https://appliance.example";
    c.proxy_url = proxy;
    NewClient(c);
  }
  std::string text = capture.Text();
  EXPECT_NE(text.find("proxy"), std::string::npos);
  EXPECT_EQ(text.find("pr0xy-pass"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvel
