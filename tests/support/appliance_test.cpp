// The stand-in appliance as its users see it: credential check, scripted
// answers, request log and a clean stop.
#include "support/appliance.h"

#include "base/file.h"

#include <curl/curl.h>
#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

// rc is the result of the transfer itself; status stays 0 when no HTTP answer arrived, so a
// dropped connection shows in rc.
struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t Collect(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

// One HTTPS request trusting the test CA (or not).
Reply Https(const Appliance& app, const std::string& method, const std::string& path, const std::string& key,
            bool trust_ca = true, const std::string& body = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = app.BaseURL() + path;
  curl_slist* h = nullptr;
  std::string auth = "Authorization: Bearer " + key;
  // An empty key sends no Authorization header at all, which the "no key" case depends on.
  if (!key.empty()) h = curl_slist_append(h, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // Peer verification is on by default in libcurl, so leaving this out makes the test certificate
  // fail against the default CA store.
  if (trust_ca) curl_easy_setopt(c, CURLOPT_CAINFO, app.CAFile().c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  r.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return r;
}

// Gives each test its own server, so scripts, log entries and a changed key do not carry over to
// the next test.
class ApplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Appliance::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use app
    // without a null check.
    ASSERT_TRUE(started) << started.error().message();
    app = std::move(*started);
  }
  std::unique_ptr<Appliance> app;
};

constexpr const char* kPing = "/api/agent/v1/ping";
constexpr const char* kConfig = "/api/agent/v1/agents/u-1/config";

TEST_F(ApplianceTest, ReadyFileDescribesTheServer) {
  EXPECT_EQ(app->BaseURL().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(app->AdminURL().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_TRUE(base::FileExists(app->CAFile()));
  EXPECT_EQ(base::GetString(app->Ready(), "agent_key"), "test-agent-key");
  EXPECT_GT(app->Pid(), 0);
}

TEST_F(ApplianceTest, RefusesRequestsWithoutTheAgentKey) {
  struct Case {
    const char* name;
    std::string key;
    long status;
  };
  const Case cases[] = {{"no key", "", 401}, {"wrong key", "other", 401}, {"agent key", "test-agent-key", 200}};
  for (const auto& tc : cases) {
    Reply r = Https(*app, "GET", kPing, tc.key);
    // A 401 is still a completed transfer, so rc is expected to be CURLE_OK in all three cases.
    ASSERT_EQ(r.rc, CURLE_OK) << tc.name;
    EXPECT_EQ(r.status, tc.status) << tc.name;
  }
  EXPECT_EQ(Https(*app, "GET", kPing, "test-agent-key").body, "pong");

  ASSERT_TRUE(app->SetAgentKey("rotated"));
  EXPECT_EQ(Https(*app, "GET", kPing, "test-agent-key").status, 401);
  EXPECT_EQ(Https(*app, "GET", kPing, "rotated").status, 200);
}

TEST_F(ApplianceTest, CertificateIsRefusedWithoutTheTestCA) {
  Reply r = Https(*app, "GET", kPing, app->AgentKey(), /*trust_ca=*/false);
  EXPECT_EQ(r.rc, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(ApplianceTest, ScriptedAnswersThenTheDefault) {
  // The first entry answers two requests, so three entries cover four: 503, 503, 200 and a dropped
  // connection. The fifth request finds the script used up.
  ASSERT_TRUE(app->Script("server_config", base::Json::parse(R"([
      {"status": 503, "body": "busy", "times": 2},
      {"status": 200, "body": {"tenant_uuid": "scripted"}, "delay_ms": 50},
      {"drop": true}])")));
  const std::string key = app->AgentKey();
  Reply r1 = Https(*app, "GET", kConfig, key);
  Reply r2 = Https(*app, "GET", kConfig, key);
  EXPECT_EQ(r1.status, 503);
  EXPECT_EQ(r2.body, "busy");
  // Started before the request so that the 50 ms delay must fall inside the measured time; there
  // is no upper limit, which a busy machine could exceed.
  auto t0 = std::chrono::steady_clock::now();
  Reply r3 = Https(*app, "GET", kConfig, key);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_EQ(r3.status, 200);
  EXPECT_EQ(base::Json::parse(r3.body)["tenant_uuid"], "scripted");
  Reply r4 = Https(*app, "GET", kConfig, key);
  EXPECT_NE(r4.rc, CURLE_OK);  // dropped without an answer
  Reply r5 = Https(*app, "GET", kConfig, key);
  EXPECT_EQ(r5.status, 200);  // script used up: the built-in configuration
  EXPECT_FALSE(base::Json::parse(r5.body)["tenant_uuid"].get<std::string>().empty());

  auto log = app->Requests("server_config");
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->size(), 5u);
  std::vector<base::Json> statuses;
  for (const auto& e : *log) statuses.push_back(e["status"]);
  // The dropped request is logged too, with a null status because no answer was sent.
  EXPECT_EQ(statuses, (std::vector<base::Json>{503, 503, 200, nullptr, 200}));
  EXPECT_EQ((*log)[0]["headers"]["Authorization"], "Bearer test-agent-key");
  EXPECT_EQ((*log)[0]["path"], kConfig);
}

TEST_F(ApplianceTest, FilledAndRawBodies) {
  ASSERT_TRUE(app->Script("ping", base::Json::parse(R"([{"body_fill": 100000}, {"body_b64": "AAEC/w=="}])")));
  EXPECT_EQ(Https(*app, "GET", kPing, app->AgentKey()).body, std::string(100000, 'x'));
  // The length is given because the first byte is NUL; without it the string would be empty.
  EXPECT_EQ(Https(*app, "GET", kPing, app->AgentKey()).body, std::string("\x00\x01\x02\xff", 4));
}

TEST_F(ApplianceTest, StatusBodiesAreLoggedAndKept) {
  Reply r = Https(*app, "POST", "/api/agent/v1/agents/u-7/status", app->AgentKey(), true, R"({"agent_uuid":"u-7"})");
  EXPECT_EQ(r.status, 200);
  auto log = app->Requests("agent_status");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  // One posted body shows up twice: in the request log under "json", and in the kept data under
  // its agent id.
  EXPECT_EQ((*log)[0]["json"]["agent_uuid"], "u-7");
  auto kept = app->Data("agent_status");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["u-7"]["agent_uuid"], "u-7");

  ASSERT_TRUE(app->SetData("server_config", base::Json{{"tenant_uuid", "stored"}}));
  EXPECT_EQ(base::Json::parse(Https(*app, "GET", kConfig, app->AgentKey()).body)["tenant_uuid"], "stored");

  ASSERT_TRUE(app->Reset());
  log = app->Requests();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty());
  // After a reset the key is gone, and reading it is an error, not an empty value.
  EXPECT_FALSE(app->Data("agent_status"));
}

TEST(ApplianceLifecycleTest, StopLeavesNoProcessAndNoDirectory) {
  std::string dir;
  int pid = 0;
  {
    // The inner block ends the appliance's life before the checks, so its directory and pid are
    // copied out first.
    auto app = Appliance::Start();
    ASSERT_TRUE(app) << app.error().message();
    dir = (*app)->Dir();
    pid = (*app)->Pid();
    ASSERT_TRUE(base::FileExists(dir));
  }
  // Signal 0 sends nothing and just tests whether the pid exists. A zombie would still count, so
  // this also shows that the child was reaped.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_FALSE(base::FileExists(dir));
}

TEST(ApplianceLifecycleTest, StartFailsCleanlyForABrokenScript) {
  ApplianceOptions o;
  // Python starts but cannot open the script, so Start ends through its early-exit branch, without
  // waiting for the timeout.
  o.script = "/nonexistent/server.py";
  auto app = Appliance::Start(o);
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().message().find("exited before it was ready"), std::string::npos);
}

}  // namespace
}  // namespace testsupport
