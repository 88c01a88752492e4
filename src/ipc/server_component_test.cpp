// The pipe server against real component processes: the fake component
// program (tests/fake_component), which speaks the pipe on its own, and a
// local user of another account (tests/local_user).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "ipc/frame.h"
#include "ipc/message.h"
#include "ipc/server.h"
#include "ipc/testing.h"
#include "ipc/vocabulary.h"
#include "os/spawn.h"
#include "support/local_user.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::Inbox;
using testsupport::Eventually;

// One fake component process and the pipe events it logs.
class FakeComponent {
 public:
  // A constructor cannot use ASSERT, so a failed start is recorded with EXPECT and leaves process_
  // null. pid() then returns 0 and the destructor does nothing.
  FakeComponent(const std::string& socket, const std::string& log, std::map<std::string, std::string> env)
      : log_(log) {
    os::SpawnOptions o;
    o.path = QUORVEL_FAKE_COMPONENT;
    o.argv = {"quorvel-fake-component"};
    o.env = {"QUORVEL_IPC_SOCKET=" + socket, "QUORVEL_FAKE_PIPE_LOG=" + log, "QUORVEL_FAKE_MAX_LIFETIME_MS=60000"};
    for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
    // The output is not piped because nothing here would read it; events come back through the log
    // file.
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto sp = os::Spawn(o);
    EXPECT_TRUE(sp) << sp.error().message();
    if (sp) process_ = std::move(sp->process);
  }
  ~FakeComponent() {
    // Null after a failed start: there is nothing to kill or reap.
    if (!process_) return;
    (void)process_->Kill();
    // The wait reaps the killed process, and its own 10 s limit keeps a stuck process from hanging
    // the test run.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    (void)process_->Wait(ctx);
    cancel();
  }
  std::int64_t pid() const { return process_ ? process_->Pid() : 0; }

  // Reads the log from its start on each call, so no event is consumed and an event logged before
  // the call still counts. A log that does not exist yet gives an empty list.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      // With exceptions turned off, a line the process has written only in part parses to a
      // discarded value. It is skipped here and read whole by a later call.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // The first event named `name` for which `pred` holds (bounded wait).
  std::optional<nlohmann::json> WaitEvent(const std::string& name,
                                          const std::function<bool(const nlohmann::json&)>& pred = nullptr,
                                          std::chrono::milliseconds bound = 15s) const {
    std::optional<nlohmann::json> found;
    // Polls the growing log. When the time runs out, `found` is still empty, and the caller sees
    // that as a missing event.
    Eventually(
        [&] {
          for (const auto& e : Events()) {
            if (e.value("event", "") == name && (!pred || pred(e))) {
              found = e;
              return true;
            }
          }
          return false;
        },
        bound);
    return found;
  }

 private:
  std::string log_;
  std::unique_ptr<os::Process> process_;
};

// Fixture for tests that pair one server with fake processes. Start must come before Fake, which
// takes the socket path from server_.
class ComponentPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  // The processes end before the server stops. server_ is null when a test was skipped or failed
  // before Start.
  void TearDown() override {
    components_.clear();
    if (server_) {
      EXPECT_TRUE(server_->Stop());
    }
  }
  // Each call gives a fresh configuration that a test can adjust before handing it to Start. The
  // logger and the inbox are shared, so they keep what earlier servers of the same test delivered.
  ServerConfig Config() {
    ServerConfig c;
    c.socket_path = tmp_.Join("run/quorvel-agent.sock");
    c.agent_version = "9.9.9";
    c.logger = log_;
    c.on_message = inbox_.Handler();
    return c;
  }
  void Start(ServerConfig c) {
    server_ = std::make_unique<Server>(std::move(c));
    auto st = server_->Start();
    // ASSERT leaves this function only; the calling test goes on.
    ASSERT_TRUE(st) << st.error().message();
  }
  // The reference stays valid while more processes are added, since the vector holds pointers. It
  // ends with components_.clear().
  FakeComponent& Fake(std::map<std::string, std::string> env) {
    // A log of its own per process, never one an earlier process wrote.
    const std::string log = tmp_.Join("fake-" + std::to_string(fakes_started_++) + ".log");
    components_.push_back(std::make_unique<FakeComponent>(server_->SocketPath(), log, std::move(env)));
    return *components_.back();
  }

  // Declared first and so destroyed last, after the server and the processes that use files inside
  // it.
  testsupport::TempDir tmp_{"ipc_component_test"};
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  Inbox inbox_;
  std::unique_ptr<Server> server_;
  std::vector<std::unique_ptr<FakeComponent>> components_;
  // Not reset when components_ is cleared, so log names stay unique within a test.
  int fakes_started_ = 0;
};

TEST_F(ComponentPipeTest, AComponentRegistersHeartbeatsAnswersHealthChecksAndEchoes) {
  auto c = Config();
  c.registration_timeout = 5s;
  Start(std::move(c));
  const std::string busy = tmp_.Join("busy");
  // The temporary stream closes at the end of the statement, so the "3" is in the file before the
  // process starts.
  std::ofstream(busy) << "3";
  auto& fake = Fake({{"QUORVEL_FAKE_PIPE_NAME", std::string(kTunnelsComponent)},
                     {"QUORVEL_FAKE_PIPE_TYPES", "session_start,session_end"},
                     {"QUORVEL_FAKE_PIPE_PID", "4242"},
                     {"QUORVEL_FAKE_PIPE_HEARTBEAT_MS", "100"},
                     {"QUORVEL_FAKE_PIPE_BUSY_FILE", busy},
                     {"QUORVEL_FAKE_PIPE_TUNNELS", "2"},
                     {"QUORVEL_FAKE_PIPE_ECHO", "1"},
                     {"QUORVEL_FAKE_PIPE_TUNNEL_STATE", "connected,wss://jump.example/t"}});

  // Registered within the deadline, under the kernel's PID.
  auto registered = fake.WaitEvent("registered");
  ASSERT_TRUE(registered) << log_->All();
  EXPECT_EQ((*registered)["agent_version"], "9.9.9");
  ASSERT_TRUE(Eventually([&] { return server_->IsClientConnected(kTunnelsComponent); }));
  auto info = server_->GetClient(kTunnelsComponent);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, fake.pid());
  // 4242 is what the process says of itself. It is kept beside the kernel's PID and does not
  // replace it.
  EXPECT_EQ(info->declared_pid, 4242);
  EXPECT_EQ(info->message_types, (std::vector<std::string>{"session_start", "session_end"}));

  // A heartbeat is answered with its own ID.
  auto sent = fake.WaitEvent("heartbeat_sent");
  ASSERT_TRUE(sent);
  const std::string id = (*sent)["id"];
  // Heartbeats go out every 100 ms, so the log can hold several acknowledgements; the predicate
  // accepts only the one for the first heartbeat.
  EXPECT_TRUE(fake.WaitEvent("heartbeat_ack", [&](const nlohmann::json& e) { return e["id"] == id; }));

  // Health checks: busy, then idle.
  auto health = server_->HealthCheck(kTunnelsComponent, 10s);
  ASSERT_TRUE(health) << health.error().message();
  // The process takes its task count from the busy file: 3 gives "busy" here, and the 0 written
  // below gives "idle" on the next check, without a restart.
  EXPECT_EQ(health->active_tasks, 3);
  EXPECT_EQ(health->status, "busy");
  EXPECT_EQ(health->extra.at(std::string(kExtraActiveTunnels)).text(), "2");
  std::ofstream(busy) << "0";
  health = server_->HealthCheck(kTunnelsComponent, 10s);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->active_tasks, 0);
  EXPECT_EQ(health->status, "idle");
  EXPECT_GT(health->uptime, 0);

  // The tunnel-state report reaches the handler from the registered name.
  auto state = inbox_.Wait(kTypeTunnelState);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->source, kTunnelsComponent);
  EXPECT_EQ(state->data.text(), R"({"jump_proxy_url":"wss://jump.example/t","state":"connected"})");

  // A routed message comes back as a forwarded one.
  auto routed = NewMessage("session_start", kAgentSource, kTunnelsComponent, base::RawJson(R"({"session":"s1"})"));
  ASSERT_TRUE(routed);
  ASSERT_TRUE(server_->SendToClient(kTunnelsComponent, *routed));
  auto echo = inbox_.Wait(kTypeTunnelStatus);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->source, kTunnelsComponent);
  // The echo is a message of its own type; the ID and the payload of the routed message travel
  // inside its data.
  EXPECT_NE(echo->data.text().find(routed->id), std::string::npos) << echo->data.text();
  EXPECT_NE(echo->data.text().find(R"("echo_data":{"session":"s1"})"), std::string::npos) << echo->data.text();
}

TEST_F(ComponentPipeTest, ASilentComponentIsDropped) {
  auto c = Config();
  c.idle_timeout = 500ms;
  Start(std::move(c));
  auto& fake = Fake({{"QUORVEL_FAKE_PIPE_NAME", std::string(kActionsComponent)}, {"QUORVEL_FAKE_PIPE_SILENT", "1"}});
  // Registration is checked first, so that the close below cannot be mistaken for a refused
  // registration.
  ASSERT_TRUE(fake.WaitEvent("registered"));
  EXPECT_TRUE(fake.WaitEvent("closed"));
  // Polled, because the process may see the connection close before the server has dropped the
  // name.
  EXPECT_TRUE(Eventually([&] { return !server_->IsClientConnected(kActionsComponent); }));
  EXPECT_TRUE(log_->Has("quorvel-actions sent nothing for 500 ms")) << log_->All();
}

TEST_F(ComponentPipeTest, AnOversizedFrameEndsTheConnection) {
  Start(Config());
  auto& fake = Fake({{"QUORVEL_FAKE_PIPE_NAME", std::string(kActionsComponent)}, {"QUORVEL_FAKE_PIPE_OVERSIZED", "1"}});
  ASSERT_TRUE(fake.WaitEvent("oversized_sent"));
  EXPECT_TRUE(fake.WaitEvent("closed"));
  EXPECT_TRUE(Eventually([&] { return !server_->IsClientConnected(kActionsComponent); }));
  // 1048577 is 1024 * 1024 + 1, one byte more than 1 MiB.
  EXPECT_TRUE(log_->Has("frame header of 1048577 bytes")) << log_->All();
}

TEST_F(ComponentPipeTest, ASecondRegistrationOnTheConnectionIsAnOrdinaryMessage) {
  Start(Config());
  auto& fake = Fake({{"QUORVEL_FAKE_PIPE_NAME", std::string(kMonitoringComponent)},
                     {"QUORVEL_FAKE_PIPE_REGISTER_TWICE", "same"},
                     {"QUORVEL_FAKE_PIPE_TYPES", "check"}});
  ASSERT_TRUE(fake.WaitEvent("registered"));
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    // The first registration reaches the handler too, so the repeated one brings the count to 1 +
    // 1 = 2.
    for (const auto& m : inbox_.All()) n += m.type == kTypeRegister;
    return n == 2;
  }));
  EXPECT_TRUE(server_->IsClientConnected(kMonitoringComponent));
  EXPECT_EQ(server_->GetClient(kMonitoringComponent)->pid, fake.pid());
}

// Two processes under one name: with duplicates refused the newcomer is
// turned away and the handler learns both kernel PIDs; allowed, the
// newcomer replaces the first.
TEST_F(ComponentPipeTest, DuplicateRegistrationsOfTwoProcesses) {
  for (bool reject : {true, false}) {
    SCOPED_TRACE(reject ? "refused" : "allowed");
    // True in the second round only: the first round's processes and server must end before Start
    // replaces server_.
    if (server_) {
      components_.clear();
      ASSERT_TRUE(server_->Stop());
    }
    // Guards `calls`, which the server's callback fills while the test reads it.
    std::mutex mu;
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> calls;
    auto c = Config();
    c.socket_path = tmp_.Join(reject ? "run/refuse.sock" : "run/allow.sock");
    c.reject_duplicate_registrations = reject;
    c.on_duplicate_registration = [&](const std::string& name, std::int64_t existing, std::int64_t added) {
      std::lock_guard lock(mu);
      calls.emplace_back(name, existing, added);
    };
    Start(std::move(c));
    // Both processes declare PID 7, so only the kernel's PIDs can tell them apart.
    const std::map<std::string, std::string> env = {{"QUORVEL_FAKE_PIPE_NAME", std::string(kActionsComponent)},
                                                    {"QUORVEL_FAKE_PIPE_PID", "7"}};
    auto& first = Fake(env);
    // The second process starts only after this, which settles which of the two is the newcomer.
    ASSERT_TRUE(first.WaitEvent("registered"));
    auto& second = Fake(env);
    if (reject) {
      auto refused = second.WaitEvent("register_refused");
      ASSERT_TRUE(refused);
      EXPECT_EQ((*refused)["error"], "duplicate registration");
      ASSERT_TRUE(Eventually([&] {
        // Locked inside the predicate and released between polls, so that the callback can get in.
        std::lock_guard lock(mu);
        return calls.size() == 1;
      }));
      std::lock_guard lock(mu);
      EXPECT_EQ(calls[0], std::make_tuple(std::string(kActionsComponent), first.pid(), second.pid()));
      EXPECT_EQ(server_->GetClient(kActionsComponent)->pid, first.pid());
    } else {
      ASSERT_TRUE(second.WaitEvent("registered"));
      // The replaced process sees its connection end, and the name then leads to the newcomer's
      // PID.
      EXPECT_TRUE(first.WaitEvent("closed"));
      ASSERT_TRUE(Eventually([&] {
        auto info = server_->GetClient(kActionsComponent);
        return info && info->pid == second.pid();
      }));
      std::lock_guard lock(mu);
      EXPECT_TRUE(calls.empty());
    }
  }
}

// A component that died while its connection stays open (a child it left
// behind holds it, or its end has not been read yet) is no duplicate: the
// process that registers next under its name takes the place, also while
// duplicates are refused, and the stale connection is ended.
TEST_F(ComponentPipeTest, ARegistrationWhoseProcessIsGoneIsReplaced) {
  std::atomic<int> duplicates{0};
  auto c = Config();
  c.reject_duplicate_registrations = true;
  c.on_duplicate_registration = [&](const std::string&, std::int64_t, std::int64_t) { ++duplicates; };
  Start(std::move(c));

  // Everything the child does is a plain system call on bytes made here.
  RegisterRequest req{std::string(kActionsComponent), "1.0.0-test", 0, {}};
  auto m = NewMessageWith(kTypeRegister, kActionsComponent, "", req);
  ASSERT_TRUE(m);
  // The frame is built before the fork. A forked child has only the calling thread, and a lock
  // held by another thread at that moment, such as the allocator's, would stay locked in it for
  // good.
  std::string frame;
  ASSERT_TRUE(WriteFrame(
      [&](std::string_view b) {
        frame.append(b);
        return base::Ok();
      },
      EncodeMessage(*m)));
  const std::string path = server_->SocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that a zero byte from the cleared structure still ends the path.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Carries the grandchild's PID back to the test; an exit status has room for 8 bits only.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Registers, waits for the answer, leaves a grandchild holding the
    // connection and ends.
    ::close(report[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Each failing step has its own exit code. _exit skips the exit handlers and buffered output
    // inherited from the test process.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(1);
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) ::_exit(2);
    char buf[4096];
    if (::read(fd, buf, sizeof(buf)) <= 0) ::_exit(3);
    // The grandchild inherits the socket, so the connection stays open after the child ends, while
    // the kernel still names the child as the peer.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(4);
    if (grandchild == 0) {
      ::alarm(30);
      // The read returns 0 once the server ends the connection. The alarm set above ends a
      // grandchild whose connection is never closed.
      while (::read(fd, buf, sizeof(buf)) > 0) {
      }
      ::_exit(0);  // the agent ended the connection
    }
    const std::int64_t gc = grandchild;
    if (::write(report[1], &gc, sizeof(gc)) != sizeof(gc)) ::_exit(5);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  // Reaping matters: until it is waited for, an ended child remains as a zombie and keeps its PID.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The raw status is printed: on Linux, exit code 2 shows as 512.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::int64_t grandchild = 0;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof(grandchild)), static_cast<ssize_t>(sizeof(grandchild)));
  ::close(report[0]);
  // The precondition of the test: the dead child is still registered when the newcomer arrives.
  ASSERT_TRUE(server_->IsClientConnected(kActionsComponent));
  ASSERT_EQ(server_->GetClient(kActionsComponent)->pid, child);

  auto& fake = Fake({{"QUORVEL_FAKE_PIPE_NAME", std::string(kActionsComponent)}});
  ASSERT_TRUE(fake.WaitEvent("registered"));
  ASSERT_TRUE(Eventually([&] {
    auto info = server_->GetClient(kActionsComponent);
    return info && info->pid == fake.pid();
  }));
  // The grandchild is no child of the test and cannot be waited for, so its end is polled. It
  // shows that the stale connection was closed.
  EXPECT_TRUE(Eventually([&] { return !testsupport::Alive(grandchild); }));
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_TRUE(log_->Has(fmt::format("process {} of the registration of quorvel-actions is gone", child))) << log_->All();
}

// Only the agent's user and root are served. The pipe's directory and
// socket modes keep other users out; opened up here, the kernel's word on
// the peer's user is what refuses it.
TEST_F(ComponentPipeTest, APeerOfAnotherUserIsRefused) {
  testsupport::LocalUser other(QUORVEL_LOCAL_USER_BIN);
  if (auto why = other.Unavailable()) GTEST_SKIP() << *why;
  Start(Config());
  const std::string path = server_->SocketPath();
  // rfind with position 0 matches at the start only, so 0 means the answer begins with this text.
  // The file modes already stop this attempt at connect.
  EXPECT_EQ(other.Do({"pipe-register", path, std::string(kActionsComponent)}).rfind("denied: connect", 0), 0u);

  // 0711 lets other users pass through the directories without listing them, and 0666 grants the
  // write permission that connecting to the socket needs.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(tmp_.Join("run").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The connect now succeeds, so it is the server that turns the peer away.
  EXPECT_EQ(other.Do({"pipe-register", path, std::string(kActionsComponent)}), "denied: closed without an answer");
  EXPECT_FALSE(server_->IsClientConnected(kActionsComponent));
  EXPECT_TRUE(log_->Has("of user 65534: only the agent's user and the superuser may connect")) << log_->All();
  EXPECT_FALSE(inbox_.Wait(kTypeRegister, 1ms));
}

}  // namespace
}  // namespace ipc
