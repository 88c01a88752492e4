#include "ipc/server.h"

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "ipc/testing.h"
#include "ipc/vocabulary.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::Inbox;
using testing::PipeClient;
using testsupport::Eventually;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Stop());
    }
  }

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
    ASSERT_TRUE(st) << st.error().message();
  }
  std::unique_ptr<PipeClient> Connect() {
    auto c = PipeClient::Connect(server_->SocketPath());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // A connected client registered under `name`.
  std::unique_ptr<PipeClient> Registered(std::string_view name, std::vector<std::string> types = {}) {
    auto c = Connect();
    if (!c) return nullptr;
    auto r = c->Register(name, std::move(types));
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r && r->success) << (r ? r->error : "");
    return c;
  }

  testsupport::TempDir tmp_{"ipc_server_test"};
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  Inbox inbox_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RegistrationIsAnsweredAndRecordsTheKernelsPID) {
  auto c = Config();
  std::vector<ClientInfo> registered;
  std::mutex mu;
  c.on_registered = [&](const ClientInfo& info) {
    std::lock_guard lock(mu);
    registered.push_back(info);
  };
  Start(std::move(c));
  auto client = Connect();
  ASSERT_TRUE(client);
  auto answer = client->Register(kActionsComponent, {"action_request"}, /*pid=*/12345, "2.0.1");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->success);
  auto payload = models::Decode<RegisterResponse>(answer->data.text());
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->success);
  EXPECT_EQ(payload->agent_version, "9.9.9");

  EXPECT_TRUE(server_->IsClientConnected(kActionsComponent));
  EXPECT_EQ(server_->ListClients(), std::vector<std::string>{std::string(kActionsComponent)});
  auto info = server_->GetClient(kActionsComponent);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, ::getpid());
  EXPECT_EQ(info->declared_pid, 12345);
  EXPECT_EQ(info->version, "2.0.1");
  EXPECT_EQ(info->message_types, std::vector<std::string>{"action_request"});
  EXPECT_TRUE(log_->Has("declares process 12345, the system names process " + std::to_string(::getpid()))) << log_->All();

  // The registration itself reaches the handler, under the registered name.
  auto reg = inbox_.Wait(kTypeRegister);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->source, kActionsComponent);
  std::lock_guard lock(mu);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].name, kActionsComponent);
  EXPECT_EQ(registered[0].pid, ::getpid());
}

TEST_F(ServerTest, RefusedRegistrationsAreAnsweredAndClosed) {
  Start(Config());
  const std::vector<std::string> max_types(kMaxMessageTypes, "t");
  std::vector<std::string> too_many = max_types;
  too_many.push_back("t");
  struct Case {
    const char* what;
    std::string type;
    std::string data;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"first message is no registration", std::string(kTypeHeartbeat), "null",
       "registration required: the first message must be ipc_register"},
      {"data is no registration", std::string(kTypeRegister), "5", "invalid registration"},
      {"a member of the wrong type", std::string(kTypeRegister), R"({"name":"quorvel-actions","pid":"x"})",
       "invalid registration"},
      {"reporter has no pipe", std::string(kTypeRegister), R"({"name":"quorvel-reporter"})", "component not allowed"},
      {"names compare exactly", std::string(kTypeRegister), R"({"name":"Quorvel-Actions"})", "component not allowed"},
      {"names are not trimmed", std::string(kTypeRegister), R"({"name":" quorvel-actions"})", "component not allowed"},
      {"129 types", std::string(kTypeRegister),
       models::Encode(RegisterRequest{"quorvel-tunnels", "1", 0, too_many}), "too many message types"},
      {"128 types", std::string(kTypeRegister),
       models::Encode(RegisterRequest{"quorvel-tunnels", "1", 0, max_types}), nullptr},
  };
  std::vector<std::unique_ptr<PipeClient>> accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Connect();
    ASSERT_TRUE(client);
    auto m = NewMessage(c.type, "x", "", base::RawJson(c.data));
    ASSERT_TRUE(m);
    ASSERT_TRUE(client->Send(*m));
    auto answer = client->Read();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->type, kTypeResponse);
    EXPECT_EQ(answer->id, m->id);
    EXPECT_EQ(answer->source, kAgentSource);
    auto r = models::Decode<Response>(answer->data.text());
    ASSERT_TRUE(r);
    if (c.error) {
      EXPECT_FALSE(r->success);
      EXPECT_EQ(r->error, c.error);
      EXPECT_TRUE(r->data.IsNull());
      EXPECT_TRUE(client->ClosedWithin(10s));
    } else {
      EXPECT_TRUE(r->success) << r->error;
      accepted.push_back(std::move(client));
    }
  }
  EXPECT_EQ(server_->ListClients(), std::vector<std::string>{"quorvel-tunnels"});
}

TEST_F(ServerTest, AConnectionWithoutARegistrationIsClosedWithoutAnAnswer) {
  auto c = Config();
  c.registration_timeout = 200ms;
  Start(std::move(c));
  auto silent = Connect();
  auto garbled = Connect();
  ASSERT_TRUE(silent && garbled);
  ASSERT_TRUE(garbled->SendBody("{not json"));
  for (auto* client : {silent.get(), garbled.get()}) {
    auto r = client->ReadBody(10s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrEndOfStream)) << r.error().message();
  }
  EXPECT_TRUE(log_->Has("no registration within 200 ms")) << log_->All();
}

TEST_F(ServerTest, HeartbeatsAreAnsweredAndKeepAComponentWhileSilenceDropsIt) {
  auto c = Config();
  c.idle_timeout = 1s;
  Start(std::move(c));
  auto client = Registered(kTunnelsComponent);
  ASSERT_TRUE(client);
  // Heartbeats every 100 ms for well over the idle time keep it.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto id = client->Send(kTypeHeartbeat, kTunnelsComponent);
    ASSERT_TRUE(id);
    auto reply = client->ReadType(kTypeHeartbeatReply);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->id, *id);
    EXPECT_EQ(reply->source, kAgentSource);
    EXPECT_EQ(reply->target, kTunnelsComponent);
    auto payload = models::Decode<HeartbeatResponse>(reply->data.text());
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->healthy);
    ++answered;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(answered, 5);
  EXPECT_TRUE(server_->IsClientConnected(kTunnelsComponent));
  // Heartbeats never reach the handler.
  EXPECT_FALSE(inbox_.Wait(kTypeHeartbeat, 1ms));

  // Then silence: dropped after the idle time.
  EXPECT_TRUE(client->ClosedWithin(10s));
  EXPECT_TRUE(Eventually([&] { return !server_->IsClientConnected(kTunnelsComponent); }));
  EXPECT_TRUE(log_->Has("sent nothing for 1000 ms")) << log_->All();
}

TEST_F(ServerTest, MessagesReachTheHandlerUnderTheRegisteredName) {
  Start(Config());
  auto client = Registered(kActionsComponent);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(kTypeTunnelStatus, kTunnelsComponent, base::RawJson(R"({"a":1})")));
  auto m = inbox_.Wait(kTypeTunnelStatus);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, kActionsComponent);  // not the name it wrote
  EXPECT_EQ(m->data.text(), R"({"a":1})");

  // An unparseable frame is skipped; the connection stays.
  ASSERT_TRUE(client->SendBody("[1,2"));
  // A second registration on the connection is an ordinary message.
  RegisterRequest again{std::string(kTunnelsComponent), "x", 0, {"other"}};
  auto reg = NewMessageWith(kTypeRegister, kTunnelsComponent, "", again);
  ASSERT_TRUE(reg);
  ASSERT_TRUE(client->Send(*reg));
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const auto& msg : inbox_.All()) n += msg.type == kTypeRegister;
    return n == 2;
  }));
  EXPECT_FALSE(server_->IsClientConnected(kTunnelsComponent));
  EXPECT_TRUE(server_->GetClient(kActionsComponent)->message_types.empty());
  EXPECT_TRUE(log_->Has("unreadable message from quorvel-actions")) << log_->All();
  ASSERT_TRUE(client->Send(kTypeDisconnect, kActionsComponent));
  EXPECT_TRUE(client->ClosedWithin(10s));
  EXPECT_TRUE(Eventually([&] { return server_->ListClients().empty(); }));
}

TEST_F(ServerTest, RequestsWaitForTheReplyWithTheirID) {
  Start(Config());
  auto client = Registered(kActionsComponent);
  ASSERT_TRUE(client);

  std::thread answerer([&] {
    auto req = client->ReadType("ask");
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->source, kAgentSource);
    EXPECT_EQ(req->target, kActionsComponent);
    // A reply nobody waits for first: logged, never handed on.
    Message stray = *NewMessage("ipc_reply", kActionsComponent, "");
    ASSERT_TRUE(client->Send(stray));
    ASSERT_TRUE(client->Reply(*req, "ipc_result", base::RawJson(R"({"ok":true})")));
  });
  auto reply = server_->SendRequest(kActionsComponent, "ask", base::RawJson(R"({"q":1})"), 10s);
  answerer.join();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->type, "ipc_result");
  EXPECT_EQ(reply->data.text(), R"({"ok":true})");
  EXPECT_TRUE(Eventually([&] { return log_->Has("answers no waiting request"); })) << log_->All();
  EXPECT_FALSE(inbox_.Wait("ipc_reply", 1ms));

  // No answer: the time limit.
  auto none = server_->SendRequest(kActionsComponent, "ask", {}, 50ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoResponse)) << none.error().message();
  // The caller's context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceler([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto canceled = server_->SendRequest(ctx, kActionsComponent, "ask", {}, 10s);
  canceler.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled)) << canceled.error().message();
  // Not registered.
  auto nobody = server_->SendRequest(kTunnelsComponent, "ask", {}, 10s);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(ErrNotConnected));
}

TEST_F(ServerTest, StopEndsAWaitingRequest) {
  Start(Config());
  auto client = Registered(kActionsComponent);
  ASSERT_TRUE(client);
  std::thread stopper([&] {
    ASSERT_TRUE(client->ReadType("ask"));
    EXPECT_TRUE(server_->Stop());
  });
  auto r = server_->SendRequest(kActionsComponent, "ask", {}, 30s);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrServerStopped)) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(server_->SocketPath()));
}

TEST_F(ServerTest, HealthChecksReadBusyAndIdleAnswers) {
  Start(Config());
  auto client = Registered(kTunnelsComponent);
  ASSERT_TRUE(client);
  struct Case {
    const char* answer;
    std::int64_t active_tasks;
    const char* tunnels;  // the "extra" entry's text, or nullptr
  } cases[] = {
      {R"({"healthy":true,"status":"busy","uptime":1000,"active_tasks":2,"version":"1","extra":{"active_tunnels":3}})", 2, "3"},
      {R"({"healthy":true,"status":"idle","uptime":2000,"active_tasks":0,"version":"1"})", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::thread answerer([&] {
      auto req = client->ReadType(kTypeHealthCheck);
      ASSERT_TRUE(req) << req.error().message();
      auto payload = models::Decode<HealthCheckRequest>(req->data.text());
      ASSERT_TRUE(payload);
      EXPECT_FALSE(payload->timestamp.IsZero());
      ASSERT_TRUE(client->Reply(*req, kTypeHealthCheckReply, base::RawJson(c.answer)));
    });
    auto health = server_->HealthCheck(kTunnelsComponent, 10s);
    answerer.join();
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->active_tasks, c.active_tasks);
    if (c.tunnels) {
      EXPECT_EQ(health->extra.at(std::string(kExtraActiveTunnels)).text(), c.tunnels);
    } else {
      EXPECT_TRUE(health->extra.empty());
    }
  }
  // An answer that is no health record.
  std::thread answerer([&] {
    auto req = client->ReadType(kTypeHealthCheck);
    ASSERT_TRUE(req);
    ASSERT_TRUE(client->Reply(*req, kTypeHealthCheckReply, base::RawJson("[1]")));
  });
  auto bad = server_->HealthCheck(kTunnelsComponent, 10s);
  answerer.join();
  EXPECT_FALSE(bad);
}

TEST_F(ServerTest, ANewRegistrationOfTheSameProcessReplacesTheOld) {
  Start(Config());  // duplicates refused, but these two have the same PID
  auto first = Registered(kActionsComponent);
  auto second = Registered(kActionsComponent);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ClosedWithin(10s));
  EXPECT_TRUE(log_->Has("replaces the previous one")) << log_->All();
  // The newer one stays registered once the older handler has ended.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server_->IsClientConnected(kActionsComponent));
  auto m = NewMessage("hello", kAgentSource, kActionsComponent);
  ASSERT_TRUE(m);
  ASSERT_TRUE(server_->SendToClient(kActionsComponent, *m));
  auto got = second->ReadType("hello");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, m->id);
}

// A message whose frame would not fit is refused to the caller, and the
// component stays registered and keeps receiving.
TEST_F(ServerTest, AMessageTooLargeForAFrameIsRefusedBeforeItIsQueued) {
  Start(Config());
  auto client = Registered(kActionsComponent);
  ASSERT_TRUE(client);
  auto big = NewMessage("big", kAgentSource, kActionsComponent,
                        base::RawJson("\"" + std::string(kMaxDataBytes - 2, 'x') + "\""));
  ASSERT_TRUE(big);
  auto st = server_->SendToClient(kActionsComponent, *big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrMessageTooLarge)) << st.error().message();
  auto small = NewMessage("small", kAgentSource, kActionsComponent);
  ASSERT_TRUE(server_->SendToClient(kActionsComponent, *small));
  auto got = client->ReadType("small");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(server_->IsClientConnected(kActionsComponent));
}

// A component that stops reading: its queue fills, and then messages are
// refused to the caller without waiting. The write deadline is far beyond
// the test, so the first blocked write cannot fail (and close the queue)
// before the queue is full, however slow the machine.
TEST_F(ServerTest, AFullQueueRefusesMessages) {
  auto c = Config();
  c.write_timeout = 1h;
  c.send_queue_slots = 3;
  Start(std::move(c));
  auto client = Registered(kActionsComponent);
  ASSERT_TRUE(client);
  auto chunk = NewMessage("chunk", kAgentSource, kActionsComponent,
                          base::RawJson("\"" + std::string(512 * 1024, 'y') + "\""));
  ASSERT_TRUE(chunk);
  base::Status st;
  for (int i = 0; i < 64 && st; ++i) st = server_->SendToClient(kActionsComponent, *chunk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrQueueFull)) << st.error().message();
  EXPECT_TRUE(server_->IsClientConnected(kActionsComponent));
  // Stop ends the blocked write at once (it shuts the connection down).
}

// A write that runs out of time ends the registration, instead of leaving
// the component registered for messages it will never get.
TEST_F(ServerTest, AFailedWriteUnregistersTheComponent) {
  auto c = Config();
  c.write_timeout = 300ms;
  Start(std::move(c));
  auto client = Registered(kActionsComponent);
  ASSERT_TRUE(client);
  auto chunk = NewMessage("chunk", kAgentSource, kActionsComponent,
                          base::RawJson("\"" + std::string(512 * 1024, 'y') + "\""));
  ASSERT_TRUE(chunk);
  // More than the socket holds; the client reads none of it. Once the
  // write has failed, later sends may be refused (queue closed): enough is
  // queued by then.
  for (int i = 0; i < 8; ++i) {
    if (!server_->SendToClient(kActionsComponent, *chunk)) break;
  }
  ASSERT_TRUE(Eventually([&] { return !server_->IsClientConnected(kActionsComponent); }, 10s)) << log_->All();
  auto st = server_->SendToClient(kActionsComponent, *chunk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotConnected));
  EXPECT_TRUE(log_->Has("closing its connection")) << log_->All();
}

// Frames sent at once from many tasks to one component: in each round the
// senders send one frame each at the same moment, onto an empty socket and
// queue, so one sender writes its frame itself, often only in part (the
// larger frames do not fit the socket's buffer), while the others' frames
// are queued behind it. Every frame arrives whole, and each sender's
// frames in the order it sent them.
TEST_F(ServerTest, FramesFromManySendersArriveWholeAndInOrderPerSender) {
  auto c = Config();
  c.write_timeout = 1h;  // Stop ends a stuck write
  Start(std::move(c));
  auto client = Registered(kActionsComponent);
  ASSERT_TRUE(client);

  constexpr int kSenders = 8;
  constexpr int kRounds = 24;
  // From a few bytes to more than the socket's buffer holds, so that writes
  // stop at every kind of place in a frame.
  auto size_of = [](int sender, int n) { return static_cast<std::size_t>((sender * 7919 + n * 104729) % 300000) + 1; };
  auto fill_of = [](int sender, int n) { return static_cast<char>('a' + (sender * 3 + n) % 26); };

  std::mutex mu;
  std::condition_variable cv;
  int rounds_read = 0;
  bool give_up = false;
  std::barrier start(kSenders);
  std::vector<std::thread> senders;
  struct Join {
    std::vector<std::thread>& threads;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& give_up;
    ~Join() {
      {
        std::lock_guard lock(mu);
        give_up = true;
      }
      cv.notify_all();
      for (auto& t : threads) t.join();
    }
  } join{senders, mu, cv, give_up};
  std::atomic<int> failures{0};
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int n = 0; n < kRounds; ++n) {
        const std::string data = "\"" + std::to_string(sender) + "-" + std::to_string(n) + "-" +
                                 std::string(size_of(sender, n), fill_of(sender, n)) + "\"";
        auto m = NewMessage("chunk", kAgentSource, kActionsComponent, base::RawJson(data));
        {
          // The previous round is read: the socket and the queue are empty.
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, 20s, [&] { return rounds_read >= n || give_up; }) || give_up) {
            ++failures;
            start.arrive_and_drop();
            return;
          }
        }
        start.arrive_and_wait();
        if (!m || !server_->SendToClient(kActionsComponent, *m)) ++failures;
      }
    });
  }

  std::vector<int> next(kSenders, 0);
  for (int got = 0; got < kSenders * kRounds; ++got) {
    auto m = client->Read(20s);
    ASSERT_TRUE(m) << m.error().message() << " after " << got << " frames";
    ASSERT_EQ(m->type, "chunk");
    const std::string text(m->data.text());
    ASSERT_GE(text.size(), 2u);
    const std::string body = text.substr(1, text.size() - 2);
    const auto dash1 = body.find('-');
    const auto dash2 = body.find('-', dash1 + 1);
    ASSERT_NE(dash2, std::string::npos) << body.substr(0, 40);
    const int sender = std::stoi(body.substr(0, dash1));
    const int n = std::stoi(body.substr(dash1 + 1, dash2 - dash1 - 1));
    ASSERT_TRUE(sender >= 0 && sender < kSenders) << sender;
    EXPECT_EQ(n, next[sender]) << "sender " << sender;
    next[sender] = n + 1;
    const std::string payload = body.substr(dash2 + 1);
    EXPECT_EQ(payload.size(), size_of(sender, n)) << "sender " << sender << " frame " << n;
    EXPECT_EQ(payload.find_first_not_of(fill_of(sender, n)), std::string::npos) << "sender " << sender << " frame " << n;
    if ((got + 1) % kSenders == 0) {
      {
        std::lock_guard lock(mu);
        rounds_read = (got + 1) / kSenders;
      }
      cv.notify_all();
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(server_->IsClientConnected(kActionsComponent));
}

// A listener whose accept keeps failing (out of descriptors).
class FailingListener final : public os::PipeListener {
 public:
  explicit FailingListener(std::string path) : path_(std::move(path)) {}
  base::Result<std::unique_ptr<os::PipeConnection>> Accept(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    ++calls;
    if (fail.load()) return base::Fail(base::ErrnoError("pipe accept", EMFILE));
    // Succeeding means: wait for the end (no client ever comes).
    ctx.Wait();
    return base::Fail(*ctx.Err());
  }
  const std::string& Path() const override { return path_; }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{true};

 private:
  std::string path_;
};

TEST_F(ServerTest, FailingAcceptsBackOffAndLogOncePerStreak) {
  base::FakeClock clock;
  auto c = Config();
  FailingListener* listener = nullptr;
  c.listen = [&](const std::string& path) -> base::Result<std::unique_ptr<os::PipeListener>> {
    auto l = std::make_unique<FailingListener>(path);
    listener = l.get();
    return std::unique_ptr<os::PipeListener>(std::move(l));
  };
  c.sleeper = &clock;
  c.accept_backoff = {10ms, 80ms};
  Start(std::move(c));
  ASSERT_NE(listener, nullptr);
  // The first failure waits 10 ms, the second 20 ms: no retry before.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(listener->calls.load(), 1);
  clock.Advance(10ms);
  ASSERT_TRUE(Eventually([&] { return listener->calls.load() == 2 && clock.Sleepers() == 1; }));
  clock.Advance(10ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(listener->calls.load(), 2);  // still waiting the second 20 ms
  clock.Advance(10ms);
  ASSERT_TRUE(Eventually([&] { return listener->calls.load() == 3 && clock.Sleepers() == 1; }));
  EXPECT_EQ(log_->Count("accept failed"), 1) << log_->All();
  // Stop does not wait for the back-off.
  EXPECT_TRUE(server_->Stop());
}

// The socket descriptors of this process: number to "socket:[inode]".
std::map<int, std::string> Sockets() {
  std::map<int, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[128];
    const ssize_t n = ::readlink(e.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<std::size_t>(n));
    if (t.starts_with("socket:")) out[std::stoi(e.path().filename().string())] = t;
  }
  return out;
}

// Stop ends every connection while a handler is still busy with one of its
// messages; the handler's descriptor must stay open (and so its number
// taken) until that handler itself closes it, or another open could be
// handed the number under the handler's next read.
TEST_F(ServerTest, StopShutsConnectionsDownAndEachHandlerClosesItsOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_handler = false;
  bool release = false;
  auto c = Config();
  c.on_message = [&](const Message& m) {
    if (m.type != "block") return base::Status();
    std::unique_lock lock(mu);
    in_handler = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Status();
  };
  Start(std::move(c));
  const auto before = Sockets();
  auto client = Registered(kActionsComponent);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("block", kActionsComponent));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_handler; }));
  }
  std::map<int, std::string> added;
  for (const auto& [fd, link] : Sockets()) {
    if (!before.contains(fd)) added[fd] = link;
  }
  ASSERT_EQ(added.size(), 2u);  // the client's end and the server's

  std::thread stopper([&] { EXPECT_TRUE(server_->Stop()); });
  EXPECT_TRUE(client->ClosedWithin(10s));  // Stop has ended the connection
  const auto during = Sockets();
  for (const auto& [fd, link] : added) {
    EXPECT_TRUE(during.contains(fd) && during.at(fd) == link) << "descriptor " << fd << " closed under its handler";
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  int still_open = 0;
  for (const auto& [fd, link] : Sockets()) still_open += added.contains(fd) && added.at(fd) == link;
  EXPECT_EQ(still_open, 1);  // only the client's end
}

}  // namespace
}  // namespace ipc
