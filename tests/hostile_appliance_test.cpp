// The built agent against an appliance that answers as an attacker would:
// JSON nested far beyond any stack, and answers that echo the agent key and
// the proxy password back. The agent keeps running, says what went wrong in
// one bounded line, and no secret shows in anything the run wrote.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "support/agent_process.h"
#include "support/appliance.h"
#include "support/appliance_agent_test.h"
#include "support/capture_server.h"
#include "support/test_tls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AgentRunResult;
using testsupport::WaitFor;

class HostileApplianceTest : public testsupport::ApplianceAgentTest {
 protected:
  void SetUp() override {
    SetUpAgents("hostile_appliance_test");
    if (HasFatalFailure()) return;
  }
  void TearDown() override {
    agents_.reset();
    if (appliance_) (void)appliance_->SetAgentKey("test-agent-key");
  }

  void WriteConfig(const base::Json& extra = base::Json::object()) {
    base::Json cfg = {{"api", appliance_->BaseURL()}, {"interval", 300}, {"key", appliance_->AgentKey()}};
    cfg.update(extra);
    ASSERT_TRUE(agents_->WriteConfig(cfg.dump()));
  }

  // Runs an agent in debug mode until its first state sync has made
  // `requests` configuration requests and ended, checks that it is still
  // running then, and stops it (exit 0 expected).
  AgentRunResult RunFirstSync(std::size_t requests) {
    fs::remove(agents_->StatePath());
    return agents_->Run({"-debug", "-config", agents_->ConfigPath()}, 60s, [&](os::Process& p) {
      const bool synced = WaitFor(
          [&] {
            auto log = appliance_->Requests("server_config");
            return p.HasExited() ||
                   (log && log->size() >= requests && base::FileExists(agents_->StatePath()));
          },
          40s);
      EXPECT_TRUE(synced) << agents_->LogText();
      EXPECT_FALSE(p.HasExited()) << "the agent ended by itself; log:\n" << agents_->LogText();
      (void)p.Terminate();
    });
  }

};


std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(HostileApplianceTest, DeeplyNestedAnswersLeaveTheAgentRunning) {
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  struct Case {
    const char* name;
    base::Json answers;
    std::size_t requests;
    const char* said;  // in the one line that reports the failed sync
  } cases[] = {
      {"as a success", base::Json::array({{{"status", 200}, {"body", deep}}}), 1, "first state sync failed"},
      {"as a refusal", base::Json::array({{{"status", 403}, {"body", deep}}}), 1, "HTTP 403: [[["},
      {"as a retried failure, then a refusal",
       base::Json::array({{{"status", 503}, {"body", deep}}, {{"status", 403}, {"body", deep}}}), 2,
       "HTTP 403: [[["},
  };
  WriteConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(appliance_->Reset());
    ASSERT_TRUE(appliance_->Script("server_config", c.answers));
    AgentRunResult r = RunFirstSync(c.requests);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string log = agents_->LogText();
    int failed_lines = 0;
    for (const auto& line : Lines(log)) {
      // The agent's own status report (its debug line) is as long as its
      // components make it; what comes back from the appliance is bounded.
      if (line.find("] providers/quorvel/client.cpp") != std::string::npos &&
          line.find(": agent status for ") != std::string::npos) {
        continue;
      }
      EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
      if (line.find("first state sync failed") != std::string::npos) {
        ++failed_lines;
        EXPECT_NE(line.find(c.said), std::string::npos) << line.substr(0, 400);
      }
    }
    EXPECT_EQ(failed_lines, 1) << log.substr(0, 4000);
    fs::remove_all(agents_->LogDir());
  }
}

// Everything a run wrote: its standard output and error, its log files, the
// files of its data root (but the configuration, which holds the key by
// design) and the error reports it sent.
std::string Everything(const AgentRunResult& r, testsupport::AgentProcess& agents, const capture::Server& sink) {
  std::string all = r.out + r.err + agents.LogText();
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(agents.Root(), ec)) {
    if (!e.is_regular_file() || e.path() == agents.ConfigPath()) continue;
    if (auto text = base::ReadFile(e.path().string())) all += *text;
  }
  for (const auto& req : sink.Requests()) all += req.body;
  return all;
}

TEST_F(HostileApplianceTest, NoSecretInAnythingTheRunWrote) {
  const std::string key = "Qv-Agent-Key-7f3a9c2e5b1d4a68";
  const std::string password = "Pr0xy%21Pass-9d8c";  // as written in the address
  const std::string decoded = "Pr0xy!Pass-9d8c";
  const std::string basic = "YWxpY2U6UHIweHkhUGFzcy05ZDhj";  // base64("alice:Pr0xy!Pass-9d8c")
  ASSERT_TRUE(appliance_->SetAgentKey(key));
  httpclient::testing::ConnectProxy proxy;
  WriteConfig({{"key", key}, {"proxy", "http://alice:" + password + "@127.0.0.1:" + std::to_string(proxy.port())}});
  auto sink = capture::Server::Start();
  ASSERT_TRUE(sink) << sink.error().message();
  agents_->ExtraEnv().push_back("QUORVEL_SENTRY_DSN=" + (*sink)->DSN());

  struct Case {
    const char* name;
    base::Json answers;
    std::size_t requests;
  } cases[] = {
      {"the key in a refusal", base::Json::array({{{"status", 401}, {"body", "token " + key + " rejected"}}}), 1},
      {"the credential and the password in a JSON body",
       base::Json::array({{{"status", 400},
                           {"body", {{"detail", "Authorization: Bearer " + key}, {"seen", "proxy " + decoded}}}}}),
       1},
      {"the key in a retried answer with a forged line",
       base::Json::array({{{"status", 503}, {"body", "refused key=" + key + "\n2026-01-01 [ERROR] forged"}}}), 2},
  };
  std::string all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(appliance_->Reset());
    ASSERT_TRUE(appliance_->SetAgentKey(key));
    ASSERT_TRUE(appliance_->Script("server_config", c.answers));
    AgentRunResult r = RunFirstSync(c.requests);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE((*sink)->WaitForRequests(1, 10s));
    all += Everything(r, *agents_, **sink);
  }
  // The requests did go through the proxy, with its credential, and failures were reported.
  ASSERT_FALSE(proxy.seen().empty());
  EXPECT_EQ(proxy.seen().front().proxy_authorization, "Basic " + basic);
  EXPECT_FALSE((*sink)->Requests().empty());
  for (const std::string& secret : {key, password, decoded, basic}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all.substr(0, 6000);
  }
  EXPECT_NE(all.find("[REDACTED]"), std::string::npos);
  // The forged line never became a line of its own.
  for (const auto& line : Lines(agents_->LogText())) EXPECT_FALSE(line.starts_with("2026-01-01 [ERROR]")) << line;
}

}  // namespace
