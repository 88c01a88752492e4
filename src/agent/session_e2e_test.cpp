// Remote-session requests end to end: the stand-in appliance sends
// "prepare_session" over the agent's real WebSocket link, in both forms;
// the agent verifies each with the stand-in over TLS and hands the target
// over its real pipe to the fake component program registered as the
// tunnels component. Refused requests send nothing, and no secret of a
// request reaches the agent's log.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/quiet_appliance_testing.h"
#include "agent/settings.h"
#include "agent/tunnel_supervision.h"
#include "base/file.h"
#include "base/json.h"
#include "base/time.h"
#include "ipc/router.h"
#include "ipc/vocabulary.h"
#include "logger/logger.h"
#include "os/spawn.h"
#include "paths/paths.h"
#include "procrun/runner.h"
#include "providers/quorvel/client.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/shared_appliance.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testsupport::Eventually;

constexpr char kAgentKey[] = "e2e-Agent-Key-7731";
constexpr char kOtherUUID[] = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
// Secrets of the requests: they reach the tunnels component and no log line.
constexpr char kJWT[] = "eyJhbGciOiJIUzI1NiJ9.eyJzZXNzIjoiZTJlIn0.ZTJlLXNpZ25hdHVyZQ";
constexpr char kGrant[] = "grant-E2e-Zq81-secret";
constexpr char kPassword[] = "pw-E2e-Hunter2-secret";

// The tunnels component as the registry sees it; the program on the pipe is
// the fake component.
class Tunnels final : public agent::Component {
 public:
  std::string Name() const override { return "tunnels"; }
  base::Status Reconcile(const base::Context&, std::shared_ptr<const models::ServerConfig>) override {
    return base::Ok();
  }
  bool Running() override { return running.load(); }
  bool CanSafelyRestart(const base::Context&) override { return true; }
  std::optional<procrun::CgroupStats> CgroupStats() override { return std::nullopt; }
  void Stop() override {}
  base::Status StartProcess() override { return base::Ok(); }
  void StopProcess(const std::string&) override {}
  base::Status Restart(const std::string&) override { return base::Ok(); }
  base::Status CheckUpdate(const base::Context&) override { return base::Ok(); }
  agent::ComponentStatus Status() override { return {}; }
  std::atomic<bool> running{true};
};

class OnlyTunnels final : public agent::ComponentFactory {
 public:
  explicit OnlyTunnels(std::shared_ptr<Tunnels> t) : tunnels_(std::move(t)) {}
  base::Result<std::shared_ptr<agent::Component>> Create(std::string_view kind, const agent::ComponentConfig&) override {
    if (kind != "tunnels") return base::Fail("not in this test");
    return std::shared_ptr<agent::Component>(tunnels_);
  }

 private:
  std::shared_ptr<Tunnels> tunnels_;
};

// A shell session request for `target` created `age` ago.
Json Request(const std::string& session_id, const std::string& target, std::chrono::seconds age = 0s) {
  return Json{{"type", "prepare_session"},
              {"session_id", session_id},
              {"target", {{"target_id", target}, {"proto", "ssh"}, {"hostname", "web01"},
                          {"vm_ips", {"10.0.0.5"}}, {"client_trigram", "abc"}, {"port", 22}}},
              {"signed_grant", kGrant},
              {"jwt_token", kJWT},
              {"jump_proxy_url", "wss://jump.example/p"},
              {"jump_proxy_tunnel_url", "wss://jump.example/t"},
              {"ttl", 300},
              {"created_at", base::Time::Now().Add(-age).UTC().FormatRFC3339Nano()},
              {"shell_mode", true},
              {"shell_credentials", {{"username", "ops"}, {"password", kPassword}}}};
}

Json Gateway(const Json& request) {
  return Json{{"type", "vesk"}, {"subscription", "vesk"}, {"format", "json"}, {"data", request}};
}

// The program's one stand-in appliance, with this test's agent key.
testsupport::Appliance* SharedAppliance() {
  testsupport::ApplianceOptions o;
  o.agent_key = kAgentKey;
  return testsupport::SharedAppliance(o);
}

class SessionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    StartApplianceAndEnvironment();
    if (HasFatalFailure()) return;
    CreateAgent();
    if (HasFatalFailure()) return;
    StartTunnelsProgram();
  }
  void StartApplianceAndEnvironment() {
    char tmpl[] = "/tmp/session_e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    app_ = SharedAppliance();
    ASSERT_NE(app_, nullptr);
    env_.Set("QUORVEL_DATA_ROOT", root_ + "/data");
    env_.Set("QUORVEL_INSTALL_ROOT", root_ + "/install");
    env_.Set("QUORVEL_SYSFS_ROOT", QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/dev");
    env_.Set("QUORVEL_WS_URL", app_->Ready().value("ws_url", ""));
    for (const char* v : {"QUORVEL_UPDATES_URL", "QUORVEL_UPDATE_CHANNEL", "QUORVEL_VESK_POLL", "QUORVEL_CONFIG",
                          "QUORVEL_IPC_REJECT_DUPLICATES"}) {
      env_.Unset(v);
    }
    ASSERT_TRUE(base::MakeDirs(paths::ConfigDir()));
    ASSERT_TRUE(base::WriteFileAtomic(paths::ConfigDir() + "/config.json",
                                      Json{{"api", app_->BaseURL() + "/"}, {"interval", 300}, {"key", kAgentKey}}.dump()));
  }
  // Before the agent is made: what the appliance serves.
  virtual void BeforeAgent() {}
  // The REST side: none (the session test), or the stand-in's.
  virtual bool RealREST() const { return false; }
  // The WebSocket to the stand-in (the session test), or none.
  virtual bool WithWebSocket() const { return true; }
  void CreateAgent() {
    BeforeAgent();
    agent::AgentOptions opts;
    if (!RealREST()) opts.appliance = std::make_shared<agent::testing::QuietAppliance>();
    opts.report_error = [](const base::Error&, const sentry::Tags&) {};
    opts.pieces.components = std::make_shared<OnlyTunnels>(tunnels_);
    auto made = agent::Agent::New(paths::ConfigDir() + "/config.json", "1.2.3", "b-7", true, false, true, opts);
    ASSERT_TRUE(made);
    agent_ = *made;
    auto st = agent_->Initialize();
    ASSERT_TRUE(st) << st.error().message();
    uuid_ = agent_->AgentUUID();
    ASSERT_FALSE(uuid_.empty());
    ASSERT_NE(agent_->Router(), nullptr);
  }
  void StartTunnelsProgram(std::vector<std::string> extra_env = {}) {
    // The fake component program under the tunnels component's executable
    // name registers on the pipe and logs every message it gets.
    const std::string dir = root_ + "/bin";
    fs::create_directories(dir);
    const std::string program = dir + "/" + std::string(ipc::kTunnelsComponent);
    fs::copy_file(QUORVEL_FAKE_COMPONENT, program);
    fs::permissions(program, fs::perms::owner_all);
    pipe_log_ = root_ + "/tunnels.log";
    os::SpawnOptions so;
    so.path = program;
    so.argv = {std::string(ipc::kTunnelsComponent)};
    so.env = {"QUORVEL_IPC_SOCKET=" + agent::PipePath(), "QUORVEL_FAKE_PIPE_LOG=" + pipe_log_,
              "QUORVEL_FAKE_MAX_LIFETIME_MS=60000"};
    for (auto& e : extra_env) so.env.push_back(std::move(e));
    auto sp = os::Spawn(so);
    ASSERT_TRUE(sp) << sp.error().message();
    tunnels_process_ = std::move(sp->process);
    ASSERT_TRUE(Eventually([&] { return !PipeEvents("registered").empty(); }, 15s)) << Text(pipe_log_);
    if (WithWebSocket()) {
      ASSERT_TRUE(app_->WaitWsConnections([](const Json& c) { return !c.empty() && c.back().value("open", false); }));
    }
  }
  void TearDown() override {
    if (tunnels_process_) {
      (void)tunnels_process_->Kill();
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      (void)tunnels_process_->Wait(ctx);
      cancel();
    }
    if (agent_) agent_->Stop();
    if (run_.joinable()) run_.join();
    agent_.reset();
    logger::SetGlobal(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::string Text(const std::string& path) {
    auto t = base::ReadFile(path);
    return t ? *t : std::string();
  }
  std::vector<Json> PipeEvents(const std::string& event) const {
    std::vector<Json> out;
    std::ifstream in(pipe_log_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
    }
    return out;
  }
  // The session targets the tunnels component got, in order.
  std::vector<Json> Targets() const {
    std::vector<Json> out;
    for (auto& m : PipeEvents("message")) {
      if (m.value("type", "") == ipc::kTypeSessionTarget) out.push_back(m["data"]);
    }
    return out;
  }
  std::string AgentLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths::LogDir(), ec)) all += Text(e.path().string());
    return all;
  }
  // Sends `message` over the WebSocket and waits for the agent's line that
  // the request failed with `error`.
  void ExpectRefused(const Json& message, const std::string& error) {
    SCOPED_TRACE(error);
    ASSERT_TRUE(app_->WsSendJson(message));
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string log = AgentLog();
          for (auto at = log.find("session request failed: "); at != std::string::npos;
               at = log.find("session request failed: ", at + 1)) {
            const auto end = log.find('\n', at);
            if (log.substr(at, end - at).find(error) != std::string::npos) return true;
          }
          return false;
        },
        20s))
        << AgentLog();
  }

  std::string root_;
  testsupport::Appliance* app_ = nullptr;
  testsupport::ScopedEnv env_;
  std::shared_ptr<Tunnels> tunnels_ = std::make_shared<Tunnels>();
  std::shared_ptr<agent::Agent> agent_;
  std::string uuid_;
  std::string pipe_log_;
  std::unique_ptr<os::Process> tunnels_process_;
  std::thread run_;
};

TEST_F(SessionEndToEnd, VerifiedRequestsReachTheTunnelsComponentAndRefusedOnesNothing) {
  ASSERT_TRUE(app_->SetData("sessions", Json{{"sess-top", {{"agent_uuid", uuid_}, {"username", "alice"}}},
                                             {"sess-env", {{"agent_uuid", uuid_}, {"username", "bob"}}},
                                             {"sess-other", {{"agent_uuid", uuid_}}},
                                             {"sess-old", {{"agent_uuid", uuid_}}},
                                             {"sess-idle", {{"agent_uuid", uuid_}}},
                                             {"s\xc3\xa9" "ance-1", {{"agent_uuid", uuid_}}}}));

  // The appliance outlives the test: only the requests from here on count.
  auto earlier = app_->Requests("session_verify");
  ASSERT_TRUE(earlier);
  const std::size_t asked_before = earlier->size();

  // Refused, each with its fixed error; nothing reaches the component.
  ExpectRefused(Request("sess-unknown", uuid_), "did not authorise session sess-unknown: unknown session");
  ExpectRefused(Gateway(Request("sess-other", kOtherUUID)), "session sess-other is for agent " + std::string(kOtherUUID));
  ExpectRefused(Request("sess-old", uuid_, 301s), "session sess-old expired at");
  ExpectRefused(Request("sess.1", uuid_), "the session ID holds characters other than");
  ExpectRefused(Request("s\xc3\xa9" "ance-1", uuid_), "the session ID may hold only letters, digits");
  ASSERT_TRUE(app_->Script("session_verify", Json::parse(R"([{"status": 401}])")));
  ExpectRefused(Gateway(Request("sess-top", uuid_)), "401 unauthorized");
  tunnels_->running = false;
  ExpectRefused(Request("sess-idle", uuid_), "the tunnels component is not running");
  tunnels_->running = true;
  EXPECT_TRUE(Targets().empty());

  // Both forms, verified, reach the component with the target.
  ASSERT_TRUE(app_->WsSendJson(Request("sess-top", uuid_)));
  ASSERT_TRUE(Eventually([&] { return Targets().size() >= 1; }, 20s)) << AgentLog();
  ASSERT_TRUE(app_->WsSendJson(Gateway(Request("sess-env", uuid_))));
  ASSERT_TRUE(Eventually([&] { return Targets().size() >= 2; }, 20s)) << AgentLog();
  auto targets = Targets();
  ASSERT_EQ(targets.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Json& t = targets[i];
    EXPECT_EQ(t.value("session_id", ""), i == 0 ? "sess-top" : "sess-env");
    EXPECT_EQ(t["target"].value("target_id", ""), uuid_);
    EXPECT_EQ(t["target"].value("hostname", ""), "web01");
    EXPECT_EQ(t["target"].value("port", 0), 22);
    EXPECT_EQ(t.value("protocol", ""), "ssh");
    EXPECT_EQ(t.value("tunnel_url", ""), "wss://jump.example/t");
    EXPECT_EQ(t.value("token", ""), kJWT);
    EXPECT_EQ(t["credentials"].value("password", ""), kPassword);
  }

  // Each request that passed the checks before verification was put to the
  // appliance as this agent's.
  auto asked = app_->Requests("session_verify");
  ASSERT_TRUE(asked);
  std::vector<std::string> ids;
  for (std::size_t i = asked_before; i < asked->size(); ++i) {
    const Json& r = (*asked)[i];
    EXPECT_EQ(r["json"].value("agent_uuid", ""), uuid_);
    EXPECT_EQ(r["headers"].value("X-Agent-UUID", ""), uuid_);
    ids.push_back(r["json"].value("session_id", ""));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"sess-unknown", "sess-other", "sess-old", "s\xc3\xa9" "ance-1", "sess-top",
                                           "sess-idle", "sess-top", "sess-env"}));

  // The secrets of the requests are in no line of the agent's log.
  const std::string log = AgentLog();
  EXPECT_NE(log.find("sess-top"), std::string::npos);
  for (const char* secret : {kJWT, kGrant, kPassword, kAgentKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

// The persistent tunnel over the real pipe: the agent runs against the
// stand-in appliance, whose configuration names a jump proxy. The tunnels
// component that registers is configured at once; its report of an expired
// token makes the agent fetch its configuration again, without the
// tunnel-refresh marker; the tunnel token reaches no log line.
class TunnelEndToEnd : public SessionEndToEnd {
 protected:
  void SetUp() override {
    SessionEndToEnd::StartApplianceAndEnvironment();
    if (HasFatalFailure()) return;
    // The pipe and the REST side are what this test is about. Without a
    // WebSocket, libcurl's and Beast's TLS handshakes do not run at once in
    // this process, which ThreadSanitizer reports inside OpenSSL (whose own
    // locking it cannot see) under load.
    env_.Set("QUORVEL_WS_URL", "wss://127.0.0.1:9");
    CreateAgent();
  }
  bool RealREST() const override { return true; }
  bool WithWebSocket() const override { return false; }
  void BeforeAgent() override {
    ASSERT_TRUE(app_->SetData("server_config", Json{{"report_interval", 300},
                                                    {"auto_update", false},
                                                    {"jump_proxy_url", "wss://jump.example:8443/p"},
                                                    {"jump_proxy_tunnel_url", "wss://jump.example:8443/t"},
                                                    {"tunnel_token", kTunnelToken},
                                                    {"persistent_tunnel_enabled", true}}));
  }
  std::vector<Json> Fetches() const {
    auto r = app_->Requests("server_config");
    return r && r->is_array() ? std::vector<Json>(r->begin(), r->end()) : std::vector<Json>{};
  }
  static constexpr char kTunnelToken[] = "tunnel-Token-E2e-4417";
};

TEST_F(TunnelEndToEnd, TheRegisteredTunnelsComponentIsConfiguredAndAnExpiredTokenFetchesTheConfiguration) {
  run_ = std::thread([this] { (void)agent_->Run(); });
  // The run's first sync, then the tunnels program with its report.
  ASSERT_TRUE(Eventually([&] { return !Fetches().empty(); }, 20s)) << AgentLog();
  ASSERT_TRUE(Eventually([&] { return agent_->ServerConfig() != nullptr; }, 20s)) << AgentLog();
  const std::size_t before = Fetches().size();
  StartTunnelsProgram({"QUORVEL_FAKE_PIPE_TUNNEL_STATE=jwt_expired"});
  if (HasFatalFailure()) return;

  auto configures = [&] {
    std::vector<Json> out;
    for (auto& m : PipeEvents("message")) {
      if (m.value("type", "") == agent::kTypeTunnelConfigure) out.push_back(m["data"]);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !configures().empty(); }, 20s)) << AgentLog();
  const Json c = configures().front();
  EXPECT_EQ(c.value("agent_uuid", ""), uuid_);
  EXPECT_EQ(c.value("jump_proxy_url", ""), "wss://jump.example:8443/p");
  EXPECT_EQ(c.value("jump_proxy_tunnel_url", ""), "wss://jump.example:8443/t");
  EXPECT_EQ(c.value("token", ""), kTunnelToken);

  ASSERT_TRUE(Eventually([&] { return Fetches().size() > before; }, 20s)) << AgentLog();
  const Json refetch = Fetches()[before];
  EXPECT_FALSE(refetch["headers"].contains(quorvel::kTunnelRefreshHeader)) << refetch.dump();

  const std::string log = AgentLog();
  EXPECT_NE(log.find("jwt_expired"), std::string::npos) << log;
  EXPECT_EQ(log.find(kTunnelToken), std::string::npos) << log;
}

}  // namespace
