// The agent's communication wiring with its real pipe server and message
// router: the session callback's checks and the target it hands the
// tunnels component, the router's reports to the agent, and the rule for a
// second registration under a component's name, against real component
// processes (the fake component program under the component's executable
// name, and under a name of its own).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/quiet_appliance_testing.h"
#include "agent/session_target.h"
#include "agent/settings.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "ipc/router.h"
#include "ipc/testing.h"
#include "ipc/vocabulary.h"
#include "logger/logger.h"
#include "os/spawn.h"
#include "paths/paths.h"
#include "procrun/runner.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

using agent::testing::QuietAppliance;

// The WebSocket link as the router sees it: up, keeping what it is sent.
class RecordingLink final : public agent::WebSocketLink {
 public:
  base::Status ConnectWithRetry() override { return base::Ok(); }
  bool IsConnected() const override { return true; }
  // Appends under the lock because the router may send from another thread while a test is
  // reading. Messages stay in arrival order, so index 0 is the first one forwarded.
  base::Status Send(std::string json) override {
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(json));
    return base::Ok();
  }
  bool TakeWakeUp() override { return false; }
  std::optional<models::WebSocketConnectionStats> Statistics() const override { return std::nullopt; }
  // The router itself is dropped and only the flag is raised. Init waits for this flag as its sign
  // that the agent has connected routing to the link.
  void EnableRouting(std::shared_ptr<agent::MessageRouter>) override { routing = true; }
  void SetComponentActionHandler(std::shared_ptr<websocket::ComponentActionHandler>) override {}
  void SetAgentRestartHandler(std::function<void()>) override {}
  base::Status Close() override { return base::Ok(); }
  // Returns a copy made under the lock, so a test can index into it while further messages are
  // being appended.
  std::vector<std::string> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::atomic<bool> routing{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// A component of the registry whose running state and restart safety the
// test sets.
class TestComponent final : public agent::Component {
 public:
  explicit TestComponent(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // Reports success without doing anything, so a reconcile pass of the agent starts no process for
  // this component. The processes in these tests come from FakeProcess instead.
  base::Status Reconcile(const base::Context&, std::shared_ptr<const models::ServerConfig>) override {
    return base::Ok();
  }
  bool Running() override { return running.load(); }
  // This answer steers the duplicate registration test: true lets the agent end the registered
  // process, false makes it end the newcomer.
  bool CanSafelyRestart(const base::Context&) override { return safe.load(); }
  std::optional<procrun::CgroupStats> CgroupStats() override { return std::nullopt; }
  agent::ComponentStatus Status() override {
    agent::ComponentStatus s;
    s.name = name_;
    return s;
  }
  void Stop() override {}
  base::Status StartProcess() override { return base::Ok(); }
  void StopProcess(const std::string&) override {}
  base::Status Restart(const std::string&) override { return base::Ok(); }
  base::Status CheckUpdate(const base::Context&) override { return base::Ok(); }
  // Both flags are atomic because the test thread changes them while the agent may be reading them
  // on threads of its own. They start as true, which describes a running, idle component.
  std::atomic<bool> running{true};
  std::atomic<bool> safe{true};

 private:
  std::string name_;
};

class TestComponents final : public agent::ComponentFactory {
 public:
  // Looks the kind up in the prepared map and hands out that same shared object. A flag the test
  // changes afterwards is therefore seen by the agent at once. A kind that was not prepared gives
  // an error.
  base::Result<std::shared_ptr<agent::Component>> Create(std::string_view kind, const agent::ComponentConfig&) override {
    auto it = made.find(std::string(kind));
    if (it == made.end()) return base::Fail("not in this test");
    return std::shared_ptr<agent::Component>(it->second);
  }
  std::map<std::string, std::shared_ptr<TestComponent>> made;
};

// One fake component process on the agent's pipe and the pipe events it logs.
class FakeProcess {
 public:
  FakeProcess(const std::string& executable, const std::string& log, std::vector<std::string> env) : log_(log) {
    os::SpawnOptions o;
    o.path = executable;
    // The program sees its bare file name as argv[0], for example "quorvel-impostor" for a path
    // ending in "/bin/quorvel-impostor".
    o.argv = {fs::path(executable).filename().string()};
    o.env = {"QUORVEL_IPC_SOCKET=" + agent::PipePath(), "QUORVEL_FAKE_PIPE_LOG=" + log,
             "QUORVEL_FAKE_MAX_LIFETIME_MS=60000"};
    // Settings of the single process follow the common ones. The strings are moved, which is fine
    // because env was passed by value.
    for (auto& e : env) o.env.push_back(std::move(e));
    // Neither output stream is piped, so nobody has to drain them. The test follows the process
    // through its log file alone.
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    // A constructor cannot use the ASSERT macros, since they return from the function. A failed
    // spawn is recorded with EXPECT and leaves process_ null, which the destructor and pid() both
    // allow for.
    auto sp = os::Spawn(o);
    EXPECT_TRUE(sp) << sp.error().message();
    if (sp) process_ = std::move(sp->process);
  }
  // Kills first and then waits up to 10 seconds, so that the process is also reaped and its pipe
  // connection closed before the next step of a test. For a process that has already been waited
  // for, the wait returns at once.
  ~FakeProcess() {
    if (!process_) return;
    (void)process_->Kill();
    (void)ExitedWithin(10s);
  }
  std::int64_t pid() const { return process_ ? process_->Pid() : 0; }
  // True once the process has ended (it is reaped), within `bound`.
  bool ExitedWithin(std::chrono::milliseconds bound) {
    // A successful wait is remembered, because a process can be reaped only once. Later calls,
    // including the one from the destructor, answer from the flag.
    if (exited_) return true;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
    // Wait gives an error when the bound runs out first, and that becomes false here. The flag
    // then stays false, so a later call with a longer bound can still succeed.
    exited_ = static_cast<bool>(process_->Wait(ctx));
    cancel();
    return exited_;
  }
  // Polls until a log line carries the given event or the bound runs out. The file is opened anew
  // on each attempt, so it may be missing at first and may grow between attempts.
  bool Logged(const std::string& event, std::chrono::milliseconds bound = 15s) const {
    return Eventually(
        [&] {
          std::ifstream in(log_);
          std::string line;
          while (std::getline(in, line)) {
            // Parsing without exceptions turns a line that is only half written into a discarded
            // value. That line is skipped now and read again in full on the next attempt.
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event) return true;
          }
          return false;
        },
        bound);
  }

 private:
  std::string log_;
  std::unique_ptr<os::Process> process_;
  bool exited_ = false;
};

// Fixture that gives each test a private directory tree, an agent configuration in it, and
// replacement parts for the agent. SetUp only prepares the options; a test calls Init to create
// the agent, and then connects pipe clients in its own process or spawns fake programs. The link
// and both components are shared with the agent, so tests steer and observe it through them.
// TearDown undoes this in an order that matters.
class CommunicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/agent_comm_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUORVEL_DATA_ROOT", (root_ + "/data").c_str(), 1);
    ::setenv("QUORVEL_INSTALL_ROOT", (root_ + "/install").c_str(), 1);
    ::setenv("QUORVEL_SYSFS_ROOT", QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/dev", 1);
    // Variables inherited from the shell that runs the tests are removed, so that they cannot
    // change the outcome.
    for (const char* v : {"QUORVEL_UPDATES_URL", "QUORVEL_UPDATE_CHANNEL", "QUORVEL_VESK_POLL", "QUORVEL_CONFIG",
                          "QUORVEL_IPC_REJECT_DUPLICATES"}) {
      ::unsetenv(v);
    }
    ASSERT_TRUE(base::MakeDirs(paths::ConfigDir()));
    // The API address is on the loopback interface, so requests of the agent do not leave the
    // machine.
    ASSERT_TRUE(base::WriteFileAtomic(paths::ConfigDir() + "/config.json",
                                      R"({"api": "https://127.0.0.1:9", "interval": 300, "key": "unit-key"})"));
    opts_.appliance = std::make_shared<QuietAppliance>();
    opts_.report_error = [](const base::Error&, const sentry::Tags&) {};
    // Hands out the fixture's own link, so whatever the agent sends can be read back through
    // link_. The lambda captures this, which holds because TearDown stops and releases the agent
    // while the fixture still exists.
    opts_.pieces.websocket = [this](const agent::WebSocketSettings&) -> std::shared_ptr<agent::WebSocketLink> {
      return link_;
    };
    opts_.pieces.components = components_;
    // Bounds the wait for a component's restart answer during a duplicate registration, well
    // inside the 15 seconds the test allows for a decision.
    opts_.duplicate_safe_check_timeout = 2s;
    // The map is filled before Init creates the agent, because Create refuses a kind it does not
    // find. The names here are the registry's kinds, not the names used on the pipe.
    components_->made["tunnels"] = tunnels_;
    components_->made["actions"] = actions_;
  }
  void TearDown() override {
    // The order matters: the fake processes end while the agent's pipe is still served, then the
    // agent stops and is released, then the global logger is detached, and only then is the tree
    // with the log files deleted.
    processes_.clear();
    if (agent_) agent_->Stop();
    agent_.reset();
    logger::SetGlobal(nullptr);
    fs::remove_all(root_);
  }
  void Init() {
    auto a = agent::Agent::New(paths::ConfigDir() + "/config.json", "1.2.3", "b-7", true, false, true, opts_);
    ASSERT_TRUE(a);
    agent_ = *a;
    auto st = agent_->Initialize();
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_NE(agent_->Router(), nullptr);
    // Routing may be switched on after Initialize has returned, so the flag is polled. Going on
    // earlier could lose a message meant for the link.
    ASSERT_TRUE(Eventually([&] { return link_->routing.load(); }));
  }
  // Connects to the agent's pipe and registers under the name. A failed connection gives null,
  // which callers assert on. A refused registration is recorded as a failure, but the client is
  // still returned.
  std::unique_ptr<ipc::testing::PipeClient> Component(std::string_view name) {
    auto c = ipc::testing::PipeClient::Connect(agent::PipePath());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    auto r = (*c)->Register(name);
    // Two kinds of failure are told apart: an answer that refuses the registration carries its own
    // text, while without an answer the transport error is shown.
    EXPECT_TRUE(r && r->success) << (r ? r->error : r.error().message());
    return std::move(*c);
  }
  // The returned reference survives further calls, since the vector holds pointers and growing it
  // does not move the processes. It ends when processes_ is cleared.
  FakeProcess& Spawn(const std::string& executable, std::vector<std::string> env) {
    // A log of its own per process, never one an earlier process wrote.
    const std::string log = root_ + "/fake-" + std::to_string(spawned_++) + ".log";
    processes_.push_back(std::make_unique<FakeProcess>(executable, log, std::move(env)));
    return *processes_.back();
  }
  // The fake component program under the executable name `name`.
  std::string ProgramNamed(const std::string& name) {
    const std::string dir = root_ + "/bin";
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    // A copy is made only once per name, because copy_file fails on an existing target by default.
    // A real copy is used since Linux reports a process started through a symbolic link under the
    // target's name.
    if (!fs::exists(path)) fs::copy_file(QUORVEL_FAKE_COMPONENT, path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::uint64_t DeliveriesToComponents() { return agent_->RouterStats()->messages_to_ipc; }
  // Joins the text of every readable file in the log directory. A missing directory gives an empty
  // string. Directory order is unspecified, so the result suits searching and counting, but not
  // comparing the order of lines across files.
  std::string AgentLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths::LogDir(), ec)) {
      auto text = base::ReadFile(e.path().string());
      if (text) all += *text;
    }
    return all;
  }
  // Lines of the duplicate-registration handler about quorvel-actions.
  int Decisions() const {
    const std::string all = AgentLog();
    const std::string marker = "second registration of " + std::string(ipc::kActionsComponent) + ":";
    int n = 0;
    // Each search resumes one character after the previous hit, so every occurrence is counted
    // once and the loop ends at npos.
    for (auto at = all.find(marker); at != std::string::npos; at = all.find(marker, at + 1)) ++n;
    return n;
  }

  std::string root_;
  agent::AgentOptions opts_;
  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
  std::shared_ptr<TestComponents> components_ = std::make_shared<TestComponents>();
  std::shared_ptr<TestComponent> tunnels_ = std::make_shared<TestComponent>("tunnels");
  std::shared_ptr<TestComponent> actions_ = std::make_shared<TestComponent>("actions");
  std::shared_ptr<agent::Agent> agent_;
  std::vector<std::unique_ptr<FakeProcess>> processes_;
  // Not reset when processes_ is cleared, so log names stay unique through all cases of a test.
  int spawned_ = 0;
};

// Builds a request that passes every check, so that a test can spoil one field and know which one
// caused the refusal. It is created now with a TTL of 300 seconds, and its ID shows a letter,
// digit, hyphen and underscore as accepted characters.
vesk::SessionMessage ValidSession() {
  vesk::SessionMessage m;
  m.type = std::string(vesk::kTypePrepareSession);
  m.session_id = "s-1_A";
  m.target.target_id = "target-1";
  m.target.proto = "rdp";
  m.target.hostname = "desk01";
  m.target.port = 3389;
  m.jwt_token = "jwt.token.value";
  m.jump_proxy_url = "wss://jump.example/p";
  m.ttl = 300;
  m.created_at = base::Time::Now().UTC();
  return m;
}

TEST_F(CommunicationTest, ASessionRequestIsCheckedBeforeItsTargetGoesToTheTunnelsComponent) {
  Init();
  const base::Time now = base::Time::Now().UTC();
  struct Case {
    const char* what;
    std::function<void(vesk::SessionMessage&)> change;
  } refused[] = {
      {"no session ID", [](auto& m) { m.session_id.clear(); }},
      {"no target ID", [](auto& m) { m.target.target_id.clear(); }},
      {"no protocol", [](auto& m) { m.target.proto.clear(); }},
      {"a TTL of 0", [](auto& m) { m.ttl = 0; }},
      {"a negative TTL", [](auto& m) { m.ttl = -5; }},
      {"expired a second ago", [&](auto& m) { m.created_at = now.Add(-301s); }},
      // Added unbounded, this TTL would overflow the expiry.
      {"the largest TTL, two years old", [&](auto& m) {
         m.ttl = std::numeric_limits<std::int64_t>::max();
         // The age is 732 days. The same TTL is accepted further down on a fresh request, so the
         // pair pins down that a huge TTL is bounded to a lifetime shorter than this age, not
         // refused outright.
         m.created_at = now.Add(-2 * 366 * 24h);
       }},
      // In nanoseconds this one wraps to about 127 years.
      {"a TTL that wraps, two years old", [&](auto& m) {
         // Worked through: 22446744074 seconds are about 2.24e19 nanoseconds, and taking away 2^64
         // leaves about 4.0e18, or 4.0e9 seconds. The wrapped value is positive and looks
         // plausible, so a check for negative results alone would miss it.
         m.ttl = 22446744074;
         m.created_at = now.Add(-2 * 366 * 24h);
       }},
      {"a session ID of 129 bytes", [](auto& m) { m.session_id = std::string(129, 'a'); }},
      {"a dot in the session ID", [](auto& m) { m.session_id = "s.1"; }},
      {"no jump proxy", [](auto& m) { m.jump_proxy_url.clear(); }},
      {"a jump proxy of 2049 bytes", [](auto& m) { m.jump_proxy_url = "wss://" + std::string(2043, 'j'); }},
      {"a shell session without credentials", [](auto& m) { m.shell_mode = true; }},
      {"a shell session without a password", [](auto& m) {
         m.shell_mode = true;
         // The four values are user name, password, client address and e-mail. Only the password
         // matters here; the next case leaves out the user name instead.
         m.shell_credentials = vesk::ShellCredentials{"ops", "", "", ""};
       }},
      {"a shell session without a user name", [](auto& m) {
         m.shell_mode = true;
         m.shell_credentials = vesk::ShellCredentials{"", "pw", "", ""};
       }},
  };
  for (const auto& c : refused) {
    // Every case starts from a new valid request, so changes do not add up.
    auto m = ValidSession();
    c.change(m);
    EXPECT_FALSE(agent_->HandleSessionRequest(m)) << c.what;
  }
  tunnels_->running = false;
  EXPECT_FALSE(agent_->HandleSessionRequest(ValidSession())) << "the tunnels component is not running";
  // Checked after all the refusals together, and before the first accepted request, since the
  // counter covers the whole life of the router.
  EXPECT_EQ(DeliveriesToComponents(), 0u) << "a refused request sends nothing";
  tunnels_->running = true;

  // Accepted while the component has not registered: the router holds the
  // targets and delivers them, in order, once it has.
  auto shell = ValidSession();
  shell.session_id = "shell-1";
  shell.shell_mode = true;
  shell.shell_credentials = vesk::ShellCredentials{"ops", "pw", "192.0.2.1", "ops@example.test"};
  shell.jump_proxy_tunnel_url = "wss://jump.example/t";
  // Creates the optional part first so that its fields can be set. The list of allowed targets
  // stays empty and is expected as an empty string below.
  shell.target.target_config = vesk::TargetConfig{};
  shell.target.target_config->target_type = "vm";
  shell.target.target_config->target_host = "10.0.0.5";
  shell.target.target_config->target_port = 22;
  shell.target.target_config->allowed_hosts = "10.0.0.0/24";
  ASSERT_TRUE(agent_->HandleSessionRequest(shell));
  auto lasting = ValidSession();
  lasting.session_id = "lasting";
  lasting.ttl = std::numeric_limits<std::int64_t>::max();  // fresh: valid
  ASSERT_TRUE(agent_->HandleSessionRequest(lasting));

  auto tunnels = Component(ipc::kTunnelsComponent);
  ASSERT_TRUE(tunnels);
  auto first = tunnels->ReadType(ipc::kTypeSessionTarget);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->source, ipc::kAgentSource);
  auto data = base::ParseJson(first->data.text());
  ASSERT_TRUE(data);
  // Compares the whole object, so an extra or a missing key fails the test, while the order of
  // keys does not matter. The given tunnel URL is expected under two keys, and the creation time
  // must keep its nanoseconds.
  EXPECT_EQ(*data, base::Json::parse(R"({
    "kind": "session_target", "session_id": "shell-1", "protocol": "rdp",
    "jump_proxy_url": "wss://jump.example/p", "tunnel_url": "wss://jump.example/t",
    "jump_proxy_tunnel_url": "wss://jump.example/t", "token": "jwt.token.value", "ttl": 300,
    "created_at": ")" + shell.created_at.FormatRFC3339Nano() + R"(", "shell_mode": true,
    "credentials": {"username": "ops", "password": "pw", "client_ip": "192.0.2.1", "email": "ops@example.test"},
    "target": {"target_id": "target-1", "port": 3389, "protocol": "rdp", "hostname": "desk01",
               "target_config": {"target_type": "vm", "target_host": "10.0.0.5", "target_port": 22,
                                 "allowed_hosts": "10.0.0.0/24", "allowed_targets": ""}}})"));
  auto second = tunnels->ReadType(ipc::kTypeSessionTarget);
  ASSERT_TRUE(second) << second.error().message();
  auto d2 = base::ParseJson(second->data.text());
  ASSERT_TRUE(d2);
  EXPECT_EQ((*d2)["session_id"], "lasting");
  // No tunnel URL was set on this request, so the target falls back to the jump proxy URL.
  // Optional parts that were not given are left out entirely, not sent as null.
  EXPECT_EQ((*d2)["tunnel_url"], "wss://jump.example/p");
  EXPECT_FALSE(d2->contains("credentials"));
  EXPECT_FALSE((*d2)["target"].contains("target_config"));
}

TEST_F(CommunicationTest, TheTunnelsComponentsReportsReachTheAgentAndComponentMessagesTheLink) {
  Init();
  // Gives the agent a state to lose. Without it the wait for an empty state would succeed before
  // the registration had any effect.
  agent_->SetTunnelState("connected");
  auto tunnels = Component(ipc::kTunnelsComponent);
  ASSERT_TRUE(tunnels);
  // Its registration clears the state it reported before.
  ASSERT_TRUE(Eventually([&] { return agent_->TunnelState().empty(); }));
  ASSERT_TRUE(tunnels->Send("tunnel_state", ipc::kTunnelsComponent,
                            base::RawJson(R"({"state":"reconnecting","jump_proxy_url":"wss://jp"})")));
  ASSERT_TRUE(Eventually([&] { return agent_->TunnelState() == "reconnecting"; }));
  // Another component cannot report for it.
  auto actions = Component(ipc::kActionsComponent);
  ASSERT_TRUE(actions);
  // The message names the tunnels component as its source, but travels over the connection
  // registered for actions. The state "error" must not replace "reconnecting", which is checked at
  // the end of this part.
  ASSERT_TRUE(actions->Send("tunnel_state", ipc::kTunnelsComponent, base::RawJson(R"({"state":"error"})")));
  // Shows that no refresh was pending beforehand, so the wait below can only be satisfied by the
  // request that follows.
  ASSERT_FALSE(agent_->TunnelRefreshPending());
  ASSERT_TRUE(tunnels->Send("jump_proxy_request", ipc::kTunnelsComponent,
                            base::RawJson(R"({"required_jump_proxy_url":"wss://other"})")));
  ASSERT_TRUE(Eventually([&] { return agent_->TunnelRefreshPending(); }));
  EXPECT_EQ(agent_->TunnelState(), "reconnecting");

  // A forwarded type goes to the link in its flat form; the heartbeat's
  // figures count it.
  ASSERT_TRUE(actions->Send("action_result", ipc::kActionsComponent, base::RawJson(R"({"request_id":"r-1"})")));
  ASSERT_TRUE(Eventually([&] { return !link_->Sent().empty(); }));
  // Flat means that the payload's fields sit beside the type at the top level, with the agent's
  // UUID added. The source is not passed on.
  EXPECT_EQ(*base::ParseJson(link_->Sent()[0]),
            base::Json({{"type", "action_result"}, {"request_id", "r-1"}, {"agent_uuid", agent_->AgentUUID()}}));
  auto stats = agent_->RouterStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->messages_to_ws, 1u);
  // Six messages were sent over the pipe: two registrations, two tunnel states, one jump proxy
  // request and one action result. The state sent under the wrong name counts too, although it had
  // no effect.
  EXPECT_GE(stats->messages_from_ipc, 6u);
}

// A second registration under a registered name is refused by the pipe
// server, and the agent ends one of the two processes: the registered one
// while the component may restart, else the newcomer; but only a process
// whose executable is the component's. A process of another program that
// registers under the name is never ended, whichever side it is on.
TEST_F(CommunicationTest, ADuplicateRegistrationEndsOnlyAProcessOfTheComponentsExecutable) {
  Init();
  // Both files hold the same program and differ only in name, so the executable's name is what
  // separates a process of the component from a stranger.
  const std::string real = ProgramNamed(std::string(ipc::kActionsComponent));
  const std::string other = ProgramNamed("quorvel-impostor");
  const std::vector<std::string> as_actions = {"QUORVEL_FAKE_PIPE_NAME=" + std::string(ipc::kActionsComponent),
                                               "QUORVEL_FAKE_PIPE_HEARTBEAT_MS=100"};
  struct Case {
    const char* what;
    bool safe;
    bool first_real, second_real;
    bool first_ends, second_ends;
  } cases[] = {
      {"idle: the registered process is ended", true, true, true, true, false},
      {"busy: the newcomer is ended", false, true, true, false, true},
      {"another program registered first", true, false, true, false, false},
      {"another program comes second, idle", true, true, false, false, false},
      {"another program comes second, busy", false, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the processes of the previous case. The server notices the closed connection a little
    // later, and until then the first process of this case would itself be refused as a duplicate,
    // hence the wait.
    processes_.clear();
    ASSERT_TRUE(Eventually([&] {
      auto h = agent_->PipeHealthChecker()->HealthCheck(ipc::kActionsComponent, 1ms);
      return !h && h.error().Is(ipc::ErrNotConnected);
    })) << "the previous case's registration is gone";
    actions_->safe = c.safe;
    // The log keeps the lines of earlier cases, so a new decision shows only as a rise above this
    // count.
    const int decided = Decisions();
    auto& first = Spawn(c.first_real ? real : other, as_actions);
    // The second process starts only after the first is registered, which fixes which side each of
    // them is on.
    ASSERT_TRUE(first.Logged("registered"));
    auto& second = Spawn(c.second_real ? real : other, as_actions);
    ASSERT_TRUE(second.Logged("register_refused"));
    // Every decision of the handler ends in one line naming the
    // registration; a process it ends goes after that line.
    ASSERT_TRUE(Eventually([&] { return Decisions() > decided; }, 15s)) << AgentLog();
    // A process expected to end gets 15 seconds, since it is killed after the log line. One
    // expected to survive is only probed for 1 ms, as waiting longer would cost the full bound in
    // each case.
    EXPECT_EQ(first.ExitedWithin(c.first_ends ? 15s : 1ms), c.first_ends) << AgentLog();
    EXPECT_EQ(second.ExitedWithin(c.second_ends ? 15s : 1ms), c.second_ends) << AgentLog();
  }
}

}  // namespace
