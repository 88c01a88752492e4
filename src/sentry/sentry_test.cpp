#include "sentry/sentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/file.h"
#include "base/task.h"
#include "base/time.h"
#include "support/capture_server.h"
#include "logger/logger.h"
#include "logger/secrets.h"
#include "support/credential_cases.h"
#include "sentry/dsn.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::HasSubstr;
using testing::Not;

constexpr auto kBound = 5s;

// ---- DSN ----

TEST(DSNTest, ParsesAndBuildsEndpoint) {
  struct Case {
    const char* dsn;
    const char* url;
    const char* key;
    const char* secret;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/", "abc", ""},
      {"http://abc@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "abc", ""},
      {"https://abc:def@host/prefix/sub/9", "https://host/prefix/sub/api/9/envelope/", "abc", "def"},
      {"http://k@[::1]:8080/3/", "http://[::1]:8080/api/3/envelope/", "k", ""},
      {"HTTPS://k@host:443/5", "https://host:443/api/5/envelope/", "k", ""},
  };
  for (const auto& c : cases) {
    auto d = sentry::ParseDSN(c.dsn);
    ASSERT_TRUE(d) << c.dsn << ": " << d.error().message();
    EXPECT_EQ(d->EnvelopeURL(), c.url) << c.dsn;
    EXPECT_EQ(d->public_key, c.key) << c.dsn;
    EXPECT_EQ(d->secret_key, c.secret) << c.dsn;
  }
  auto d = sentry::ParseDSN("https://abc@host/42");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AuthHeader("client/1"), "Sentry sentry_version=7, sentry_key=abc, sentry_client=client/1");
}

TEST(DSNTest, RejectsMalformedWithoutQuotingKey) {
  const char* bad[] = {
      "secretkey@host/42",         // no scheme
      "ftp://secretkey@host/42",   // wrong scheme
      "https://host/42",           // no key
      "https://secretkey@/42",     // no host
      "https://secretkey@host",    // no project
      "https://secretkey@host/",   // no project
      "https://secretkey@host:0/1",
      "https://secretkey@host:99999/1",
      "https://secretkey@host:x/1",
      "https://secretkey@[::1/1",
      "https://secretkey@host/a b",
  };
  for (const char* text : bad) {
    auto d = sentry::ParseDSN(text);
    ASSERT_FALSE(d) << text;
    EXPECT_THAT(d.error().message(), Not(HasSubstr("secretkey"))) << text;
  }
}

// ---- masking ----

TEST(MaskTest, MasksSecretsKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"dial https://bob:hunter2@proxy.local:3128/x failed", "dial https://[REDACTED]@proxy.local:3128/x failed"},
      {"proxy http://token@host", "proxy http://[REDACTED]@host"},
      {"connect user:s3cr3t@proxy:3128: refused", "connect [REDACTED]@proxy:3128: refused"},
      {R"(proxy="bob:pw@proxy:3128")", R"([REDACTED]@proxy:3128")"},
      {"mail bob@example.com at 10:30", "mail bob@example.com at 10:30"},
      {R"(body {"agent_key":"s3cr3t","id":5})", R"(body {"agent_key":"[REDACTED]","id":5})"},
      {R"({"Password" : "a\"b", "user":"x"})", R"({"Password" : "[REDACTED]", "user":"x"})"},
      {R"({"access_token":"abc"})", R"({"access_token":"[REDACTED]"})"},
      {"GET /v1/x?api_key=abc123&page=2", "GET /v1/x?api_key=[REDACTED]&page=2"},
      {"password=hunter2 user=bob", "password=[REDACTED] user=bob"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [REDACTED]"},
      {"got eyJhbGciOi.eyJzdWIi.sig here", "got [REDACTED] here"},
      {"connection refused", "connection refused"},
      {"  spaces\tkept  ", "  spaces\tkept  "},
      {"", ""},
      // Passwords with characters that once ended the masked part early.
      {R"(GET "https://svc:pa/ss@host/api": refused)", R"(GET "https://[REDACTED]@host/api": refused)"},
      {"proxy http://u:it's@proxy:1 down", "proxy http://[REDACTED]@proxy:1 down"},
      {"http://a,b:#c@h", "http://[REDACTED]@h"},
      {"dial http://u:p?x@proxy/ failed", "dial http://[REDACTED]@proxy/ failed"},
  };
  for (const auto& c : cases) {
    const std::string once = sentry::MaskSecrets(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(sentry::MaskSecrets(once), once) << c.in;  // idempotent
  }
}

// A secret the agent was given is masked by its value, wherever it shows.
TEST(MaskTest, RegisteredSecretsAreMaskedByValue) {
  logger::ForgetSecretsForTesting();
  logger::RegisterSecret("AgentKey-Echoed-0042");
  EXPECT_EQ(sentry::MaskSecrets("HTTP 401: token AgentKey-Echoed-0042 rejected"), "HTTP 401: token [REDACTED] rejected");
  EXPECT_EQ(sentry::MaskSecrets("{\"error\":\"bad key AgentKey-Echoed-0042\"}"), "{\"error\":\"bad key [REDACTED]\"}");
  // A secret that begins inside what looks like an address's user
  // information: masked by value before the address rule could take its
  // first part and leave the rest unrecognised.
  logger::RegisterSecret("q@Sec-Ret-Value9");
  EXPECT_EQ(sentry::MaskSecrets("proxy u:q@Sec-Ret-Value9 refused"), "proxy u:[REDACTED] refused");
  logger::ForgetSecretsForTesting();
}

TEST(MaskTest, PropertiesOverRandomCredentials) {
  for (const auto& c : testsupport::CredentialCases(2000)) {
    SCOPED_TRACE(c.url);
    const std::string once = sentry::MaskSecrets("request to " + c.url + " failed: (" + c.url + ")");
    EXPECT_EQ(once.find(c.user_core), std::string::npos) << once;
    EXPECT_EQ(once.find(c.password_core), std::string::npos) << once;
    EXPECT_EQ(sentry::MaskSecrets(once), once);
  }
  for (const auto& t : testsupport::RandomTexts(5000)) {
    SCOPED_TRACE(t);
    const std::string once = sentry::MaskSecrets(t);
    EXPECT_EQ(sentry::MaskSecrets(once), once);
  }
}

// ---- against a loopback capture server ----

class SentryTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = capture::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override { sentry::Close(); }

  sentry::Options Opts() {
    sentry::Options o;
    o.dsn = server_->DSN();
    o.release = "1.2.3+abc";
    o.server_name = "host-1";
    o.component = "quorvel-agent";
    o.transport = capture::NewCurlTransport();
    o.send_timeout = 2s;
    o.panic_flush = 2s;
    return o;
  }
  void InitOrDie(const sentry::Options& o) { ASSERT_TRUE(sentry::Init(o)); }

  // Flushes and returns the payloads of every item received so far.
  std::vector<Json> Payloads(std::size_t want) {
    EXPECT_TRUE(sentry::Flush(kBound));
    EXPECT_TRUE(server_->WaitForRequests(want, kBound));
    std::vector<Json> out;
    for (const auto& e : server_->Envelopes()) {
      for (const auto& i : e.items) out.push_back(i.payload);
    }
    return out;
  }

  std::unique_ptr<capture::Server> server_;
};

TEST_F(SentryTest, ErrorEventCarriesComponentReleaseServerNameAndAuth) {
  InitOrDie(Opts());
  sentry::CaptureError(base::Wrapf(base::Error("connection refused"), "sync state"), {{sentry::kTagStep, "sync"}});
  auto payloads = Payloads(1);
  ASSERT_EQ(payloads.size(), 1u);
  const Json& ev = payloads[0];
  EXPECT_EQ(ev["release"], "1.2.3+abc");
  EXPECT_EQ(ev["server_name"], "host-1");
  EXPECT_EQ(ev["environment"], sentry::kDefaultEnvironment);
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["tags"]["component"], "quorvel-agent");
  EXPECT_EQ(ev["tags"]["step"], "sync");
  EXPECT_EQ(ev["event_id"].get<std::string>().size(), 32u);
  ASSERT_TRUE(ev["timestamp"].is_string());
  EXPECT_TRUE(base::Time::ParseRFC3339(ev["timestamp"].get<std::string>()));
  const Json& values = ev["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);  // the cause first, the reported error last
  EXPECT_EQ(values[0]["value"], "connection refused");
  EXPECT_EQ(values[1]["value"], "sync state: connection refused");
  EXPECT_EQ(values[1]["type"], "base::Error");

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/42/envelope/");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-sentry-envelope");
  EXPECT_THAT(reqs[0].headers["x-sentry-auth"],
              testing::StartsWith("Sentry sentry_version=7, sentry_key=testkey, sentry_client=quorvel-agent-sentry/"));
  auto env = server_->Envelopes();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].header["event_id"], ev["event_id"]);
  EXPECT_EQ(env[0].items[0].header["type"], "event");
}

TEST_F(SentryTest, TagsStayWithTheirReport) {
  InitOrDie(Opts());
  sentry::SetTag("os", "linux");
  sentry::SetContext("quorvel-agent", "1.2.3", "");
  sentry::CaptureError(base::Error("first"), {{sentry::kTagComponent, "websocket"}, {"request_id", "r-1"}});
  sentry::CaptureError(base::Error("second"));
  sentry::CaptureError(base::Status(base::Fail("third")), {{sentry::kTagStep, "s"}});
  sentry::CaptureError(base::Ok(), {{sentry::kTagStep, "ignored"}});  // success: nothing
  auto payloads = Payloads(3);
  ASSERT_EQ(payloads.size(), 3u);
  std::map<std::string, Json> by_text;
  for (const auto& p : payloads) by_text[p["exception"]["values"].back()["value"]] = p;
  // The caller's component tag wins over the default; the second report sees none of the first's tags.
  EXPECT_EQ(by_text["first"]["tags"]["component"], "websocket");
  EXPECT_EQ(by_text["first"]["tags"]["request_id"], "r-1");
  EXPECT_EQ(by_text["second"]["tags"]["component"], "quorvel-agent");
  EXPECT_FALSE(by_text["second"]["tags"].contains("request_id"));
  EXPECT_FALSE(by_text["second"]["tags"].contains("step"));
  EXPECT_EQ(by_text["third"]["tags"]["step"], "s");
  for (auto& [text, p] : by_text) {
    EXPECT_EQ(p["tags"]["os"], "linux") << text;
    EXPECT_EQ(p["contexts"]["agent"]["name"], "quorvel-agent") << text;
    EXPECT_FALSE(p["contexts"]["agent"].contains("agent_uuid")) << text;
  }
}

TEST_F(SentryTest, BreadcrumbsAndErrorTextsArriveMasked) {
  auto o = Opts();
  o.max_breadcrumbs = 3;
  InitOrDie(o);
  for (int i = 0; i < 5; ++i) sentry::AddBreadcrumb("stderr", fmt::format("line {}", i));
  sentry::AddBreadcrumb("http", "GET https://admin:pa55@updates.local/manifest failed");
  sentry::CaptureError(base::Error(R"(proxy https://user:pa55@proxy:8080 refused; body {"key":"k-123"})"));
  auto payloads = Payloads(1);
  ASSERT_EQ(payloads.size(), 1u);
  const Json& crumbs = payloads[0]["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 3u);  // the most recent ones
  EXPECT_EQ(crumbs[0]["message"], "line 3");
  EXPECT_EQ(crumbs[1]["category"], "stderr");
  EXPECT_EQ(crumbs[2]["category"], "http");
  EXPECT_EQ(crumbs[2]["message"], "GET https://[REDACTED]@updates.local/manifest failed");
  EXPECT_EQ(crumbs[2]["level"], "info");
  const std::string value = payloads[0]["exception"]["values"].back()["value"];
  EXPECT_EQ(value, R"(proxy https://[REDACTED]@proxy:8080 refused; body {"key":"[REDACTED]"})");
  EXPECT_THAT(server_->Requests()[0].body, Not(HasSubstr("pa55")));
}

TEST_F(SentryTest, TransactionCarriesItsSpans) {
  auto o = Opts();
  o.traces_sample_rate = 1;
  InitOrDie(o);
  auto [txn, tctx] = sentry::StartTransaction(base::Context::Background(), "reporting pass", "agent.report");
  ASSERT_TRUE(txn);
  std::string http_span_id;
  {
    auto [op, octx] = sentry::StartOperation(tctx, "component.reconcile", {"monitoring", "ignored"});
    sentry::SpanFinisher finish_op(op);
    auto [http, hctx] = sentry::StartSpan(octx, "GET", "https://u:p@appliance.local/api/v1/state");
    http.SetHTTPStatus(404);
    http_span_id = http.SpanID();
    EXPECT_EQ(http.TraceID(), txn.TraceID());
    http.Finish();
    http.Finish();  // once only
  }
  txn.SetStatus("internal_error");
  txn.Finish();
  auto payloads = Payloads(1);
  ASSERT_EQ(payloads.size(), 1u);
  const Json& t = payloads[0];
  EXPECT_EQ(t["type"], "transaction");
  EXPECT_EQ(t["transaction"], "reporting pass");
  EXPECT_EQ(t["release"], "1.2.3+abc");
  EXPECT_EQ(t["contexts"]["trace"]["trace_id"], txn.TraceID());
  EXPECT_EQ(t["contexts"]["trace"]["span_id"], txn.SpanID());
  EXPECT_EQ(t["contexts"]["trace"]["op"], "agent.report");
  EXPECT_EQ(t["contexts"]["trace"]["status"], "internal_error");
  ASSERT_TRUE(t["start_timestamp"].is_string());
  ASSERT_TRUE(t["timestamp"].is_string());
  ASSERT_EQ(t["spans"].size(), 2u);
  std::map<std::string, Json> by_op;
  for (const auto& s : t["spans"]) by_op[s["op"]] = s;
  const Json& rec = by_op["component.reconcile"];
  const Json& http = by_op["http.client"];
  EXPECT_EQ(rec["description"], "monitoring");
  EXPECT_EQ(rec["parent_span_id"], txn.SpanID());
  EXPECT_EQ(http["span_id"], http_span_id);
  EXPECT_EQ(http["parent_span_id"], rec["span_id"]);
  EXPECT_EQ(http["description"], "GET https://[REDACTED]@appliance.local/api/v1/state");
  EXPECT_EQ(http["status"], "not_found");
  EXPECT_EQ(http["trace_id"], txn.TraceID());
  EXPECT_TRUE(http.contains("start_timestamp") && http.contains("timestamp"));

  auto env = server_->Envelopes();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].items[0].header["type"], "transaction");
  EXPECT_EQ(env[0].header["trace"]["trace_id"], txn.TraceID());
  EXPECT_EQ(env[0].header["trace"]["public_key"], "testkey");
}

TEST_F(SentryTest, StartSpanStartsTransactionThenChild) {
  auto o = Opts();
  o.traces_sample_rate = 1;
  InitOrDie(o);
  auto [root, rctx] = sentry::StartSpan(base::Context::Background(), "POST", "/api/v1/status");
  auto [child, cctx] = sentry::StartSpan(rctx, "GET", "/api/v1/config");
  EXPECT_EQ(sentry::SpanFromContext(cctx).SpanID(), child.SpanID());
  EXPECT_EQ(child.TraceID(), root.TraceID());
  EXPECT_NE(child.SpanID(), root.SpanID());
  child.Finish();
  root.Finish();
  auto payloads = Payloads(1);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["transaction"], "POST /api/v1/status");
  EXPECT_EQ(payloads[0]["contexts"]["trace"]["op"], "http.client");
  ASSERT_EQ(payloads[0]["spans"].size(), 1u);
  EXPECT_EQ(payloads[0]["spans"][0]["description"], "GET /api/v1/config");
}

TEST_F(SentryTest, TraceHeadersAndEnvironment) {
  auto o = Opts();
  o.traces_sample_rate = 1;
  InitOrDie(o);
  httpclient::Request req;
  req.headers = {{"Sentry-Trace", "old"}, {"Accept", "*/*"}};
  sentry::InjectTraceHeaders(base::Context::Background(), req);  // no span: unchanged
  EXPECT_EQ(req.headers.size(), 2u);
  EXPECT_TRUE(sentry::TraceEnv(base::Context::Background()).empty());

  auto [span, ctx] = sentry::StartTransaction(base::Context::Background(), "pass", "agent.report");
  sentry::InjectTraceHeaders(ctx, req);
  std::map<std::string, std::string> h(req.headers.begin(), req.headers.end());
  EXPECT_EQ(req.headers.size(), 3u);  // the old trace header was replaced
  EXPECT_EQ(h["sentry-trace"], span.TraceID() + "-" + span.SpanID() + "-1");
  EXPECT_EQ(h["Accept"], "*/*");
  EXPECT_THAT(h["baggage"], HasSubstr("sentry-trace_id=" + span.TraceID()));
  EXPECT_THAT(h["baggage"], HasSubstr("sentry-public_key=testkey"));
  EXPECT_THAT(h["baggage"], HasSubstr("sentry-release=1.2.3%2Babc"));
  EXPECT_THAT(h["baggage"], HasSubstr("sentry-sampled=true"));

  auto env = sentry::TraceEnv(ctx);
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], "QUORVEL_SENTRY_TRACE=" + span.TraceHeader());
  EXPECT_EQ(env[1], "QUORVEL_SENTRY_BAGGAGE=" + span.Baggage());
  span.Finish();
}

TEST_F(SentryTest, SampleRate) {
  struct Case {
    double rate;
    const char* baggage_rate;
    bool always_sampled;
    bool never_sampled;
  };
  const Case cases[] = {
      {0, "sentry-sample_rate=0.1", false, false},  // zero means 0.1
      {1, "sentry-sample_rate=1,", true, false},
      {-1, "sentry-sample_rate=-1,", false, true},  // passed on unchanged: never sampled
  };
  for (const auto& c : cases) {
    auto o = Opts();
    o.traces_sample_rate = c.rate;
    InitOrDie(o);
    int sampled = 0;
    for (int i = 0; i < 50; ++i) {
      auto [span, ctx] = sentry::StartTransaction(base::Context::Background(), "t", "op");
      EXPECT_THAT(span.Baggage(), HasSubstr(c.baggage_rate)) << c.rate;
      EXPECT_THAT(span.TraceHeader(), testing::EndsWith(span.Sampled() ? "-1" : "-0"));
      sampled += span.Sampled();
    }
    if (c.always_sampled) {
      EXPECT_EQ(sampled, 50) << c.rate;
    }
    if (c.never_sampled) {
      EXPECT_EQ(sampled, 0) << c.rate;
    }
    if (!c.always_sampled && !c.never_sampled) {
      EXPECT_LT(sampled, 50) << c.rate;
    }
  }
}

TEST_F(SentryTest, CapturePanicReportsMessageOrException) {
  InitOrDie(Opts());
  sentry::CapturePanic("vector::_M_range_check: __n (which is 7)", {{sentry::kTagTask, "reader"}});
  sentry::CapturePanic(base::Error("broken state"));
  auto payloads = Payloads(2);
  ASSERT_EQ(payloads.size(), 2u);
  const Json* msg = nullptr;
  const Json* exc = nullptr;
  for (const auto& p : payloads) (p.contains("message") ? msg : exc) = &p;
  ASSERT_TRUE(msg && exc);
  EXPECT_EQ((*msg)["level"], "fatal");
  EXPECT_EQ((*msg)["message"]["formatted"], "unexpected failure: vector::_M_range_check: __n (which is 7)");
  EXPECT_EQ((*msg)["tags"]["task"], "reader");
  EXPECT_EQ((*msg)["tags"]["component"], "quorvel-agent");
  EXPECT_FALSE((*msg)["extra"]["stacktrace"].get<std::string>().empty());
  EXPECT_EQ((*exc)["level"], "fatal");
  EXPECT_EQ((*exc)["exception"]["values"][0]["value"], "broken state");
  EXPECT_EQ((*exc)["exception"]["values"][0]["mechanism"]["handled"], false);
}

TEST_F(SentryTest, TaskThatThrowsIsReportedAndLogged) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  logger::Config lc;
  lc.service_name = "sentry-test";
  lc.echo_fd = wr.get();
  auto lg = logger::New(lc);
  ASSERT_TRUE(lg) << lg.error().message();
  auto previous = logger::SetGlobal(*lg);
  InitOrDie(Opts());
  auto t = base::StartTask("worker-x", [] { throw std::runtime_error("bad token=abc in reply"); });
  t.join();
  logger::SetGlobal(previous);
  std::string logged(4096, '\0');
  ssize_t n = ::read(rd.get(), logged.data(), logged.size());
  logged.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_THAT(logged, HasSubstr("task worker-x failed unexpectedly: bad token=[REDACTED] in reply"));
  EXPECT_THAT(logged, Not(HasSubstr("abc")));
  auto payloads = Payloads(1);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["tags"]["task"], "worker-x");
  EXPECT_EQ(payloads[0]["message"]["formatted"], "unexpected failure: bad token=[REDACTED] in reply");
}

TEST_F(SentryTest, RateLimitedCategoryIsDropped) {
  server_->SetAnswer(429, {{"X-Sentry-Rate-Limits", "60:error:organization"}});
  auto o = Opts();
  o.traces_sample_rate = 1;
  InitOrDie(o);
  sentry::CaptureError(base::Error("one"));
  ASSERT_TRUE(sentry::Flush(kBound));
  sentry::CaptureError(base::Error("two"));  // errors are limited now
  auto [span, ctx] = sentry::StartTransaction(base::Context::Background(), "t", "op");
  span.Finish();  // transactions are not
  ASSERT_TRUE(sentry::Flush(kBound));
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body, HasSubstr("\"one\""));
  EXPECT_THAT(reqs[1].body, HasSubstr("\"transaction\""));
}

TEST(SentryOffTest, EmptyDSNSendsNothing) {
  auto s = capture::Server::Start();
  ASSERT_TRUE(s);
  auto server = std::move(*s);
  // A client first, then reporting switched off: the earlier client is gone too.
  sentry::Options o;
  o.dsn = server->DSN();
  o.transport = capture::NewCurlTransport();
  ASSERT_TRUE(sentry::Init(o));
  o.dsn.clear();
  ASSERT_TRUE(sentry::Init(o));

  sentry::SetTag("k", "v");
  sentry::SetContext("a", "b", "c");
  sentry::AddBreadcrumb("c", "m");
  sentry::CaptureError(base::Error("e"), {{"t", "v"}});
  sentry::CapturePanic("p");
  auto [span, ctx] = sentry::StartSpan(base::Context::Background(), "GET", "/x");
  EXPECT_FALSE(span);
  auto [op, octx] = sentry::StartOperation(ctx, "op");
  auto [txn, tctx] = sentry::StartTransaction(ctx, "n", "op");
  EXPECT_FALSE(op || txn);
  EXPECT_TRUE(sentry::TraceEnv(tctx).empty());
  httpclient::Headers h;
  sentry::InjectTraceHeaders(octx, h);
  EXPECT_TRUE(h.empty());
  span.Finish();
  txn.Finish();
  EXPECT_TRUE(sentry::Flush(1s));
  EXPECT_FALSE(server->WaitForRequests(1, 200ms));
  sentry::Close();
}

TEST(SentryInitTest, BadDSNFailsWithoutQuotingIt) {
  sentry::Options o;
  o.dsn = "https://supersecret@/1";
  o.transport = capture::NewCurlTransport();
  auto st = sentry::Init(o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("initialising error reporting failed"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("supersecret")));
  EXPECT_TRUE(sentry::Flush(100ms));  // no client
}

TEST(SentryInitTest, DSNFromEnvironment) {
  ::unsetenv(sentry::kDSNEnvVar);
  EXPECT_EQ(sentry::DefaultDSN(), "");
  ::setenv(sentry::kDSNEnvVar, "http://k@127.0.0.1:1/2", 1);
  EXPECT_EQ(sentry::DefaultDSN(), "http://k@127.0.0.1:1/2");
  ::unsetenv(sentry::kDSNEnvVar);
}

// ---- delivery against unreachable or silent servers ----

TEST(SentryDeliveryTest, FlushReturnsWithinLimitWhenServerUnreachable) {
  struct Case {
    const char* name;
    bool hang;
  };
  for (const Case c : {Case{"nobody listens", false}, Case{"accepts, never answers", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<capture::Server> server;
    sentry::Options o;
    if (c.hang) {
      auto s = capture::Server::Start(capture::Server::Mode::kHang);
      ASSERT_TRUE(s);
      server = std::move(*s);
      o.dsn = server->DSN();
    } else {
      o.dsn = fmt::format("http://k@127.0.0.1:{}/1", capture::UnusedPort());
    }
    o.transport = capture::NewCurlTransport();
    o.panic_flush = 300ms;
    ASSERT_TRUE(sentry::Init(o));
    for (int i = 0; i < 5; ++i) sentry::CaptureError(base::Error("e"));

    auto start = std::chrono::steady_clock::now();
    bool flushed = sentry::Flush(300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 300ms + 2s);
    if (c.hang) {
      EXPECT_FALSE(flushed);
    }

    start = std::chrono::steady_clock::now();
    sentry::CapturePanic("boom");
    took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 300ms + 2s);
    if (c.hang) {
      EXPECT_TRUE(server->WaitForRequests(1, kBound));
    }

    start = std::chrono::steady_clock::now();
    sentry::Close();  // aborts the hanging send
    took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
  }
}

TEST(SentryDeliveryTest, FullQueueDropsWithoutBlocking) {
  auto s = capture::Server::Start(capture::Server::Mode::kHang);
  ASSERT_TRUE(s);
  auto server = std::move(*s);
  sentry::Options o;
  o.dsn = server->DSN();
  o.transport = capture::NewCurlTransport();
  o.queue_size = 2;
  o.send_timeout = 300ms;  // each send gives up on the silent server after this
  ASSERT_TRUE(sentry::Init(o));
  sentry::CaptureError(base::Error("first"));
  ASSERT_TRUE(server->WaitForRequests(1, kBound));  // in flight, hanging
  for (int i = 0; i < 20; ++i) sentry::CaptureError(base::Error("more"));  // two queued, the rest dropped
  EXPECT_TRUE(sentry::Flush(kBound));
  EXPECT_EQ(server->Requests().size(), 3u);
  sentry::Close();
}

TEST(SentryDefaultTransportTest, PlainHTTPOnLoopback) {
  auto s = capture::Server::Start();
  ASSERT_TRUE(s);
  auto server = std::move(*s);
  sentry::Options o;
  o.dsn = server->DSN();
  o.component = "quorvel-agent";
  ASSERT_TRUE(sentry::Init(o));  // the agent's own HTTP client
  sentry::CaptureError(base::Error("via default transport"));
  EXPECT_TRUE(sentry::Flush(kBound));
  ASSERT_TRUE(server->WaitForRequests(1, kBound));
  EXPECT_THAT(server->Requests()[0].body, HasSubstr("via default transport"));
  sentry::Close();
}

}  // namespace
