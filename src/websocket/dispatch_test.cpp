// The dispatch with a recording sender and stand-in handlers: routing, the
// agent's own types, component actions, wake-ups, gateway messages and the
// malformed-message dump.
#include "websocket/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "websocket/dispatch_internal.h"
#include "websocket/dispatch_testing.h"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::LogCapture;
using testing::RecordingSender;

const std::string kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudCJ9.c2lnbmF0dXJlLXBhcnQ";

// Waits (bounded) for `pred`, polling.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class FakeComponentActions final : public ComponentActionHandler {
 public:
  base::Status HandleComponentAction(const models::ComponentActionMessage& m) override {
    {
      std::unique_lock lk(mu);
      seen.push_back(m);
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
    }
    if (throw_it) throw std::runtime_error("registry exploded");
    return result;
  }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<models::ComponentActionMessage> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  base::Status result = base::Ok();
  bool throw_it = false;
  bool hold = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<models::ComponentActionMessage> seen;
};

class FakeRouter final : public Router {
 public:
  bool HasRoute(std::string_view type) override {
    std::lock_guard lk(mu);
    return claim_all || claimed.contains(std::string(type));
  }
  base::Status Route(std::string_view type, std::string_view raw) override {
    std::lock_guard lk(mu);
    routed.emplace_back(std::string(type), std::string(raw));
    if (fail) return base::Fail("component gone");
    return base::Ok();
  }
  std::vector<std::string> RoutedTypes() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [t, raw] : routed) out.push_back(t);
    return out;
  }
  std::mutex mu;
  std::set<std::string> claimed;
  bool claim_all = false;  // a router whose learnt routes cover every type
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> routed;
};

class FakeSessions final : public SessionHandler {
 public:
  base::Status HandleMessage(std::string_view payload) override {
    std::lock_guard lk(mu);
    payloads.emplace_back(payload);
    return base::Ok();
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lk(mu);
    return payloads;
  }
  std::mutex mu;
  std::vector<std::string> payloads;
};

class FakeMonitoring final : public MonitoringCommandHandler {
 public:
  base::Status HandleCommand(const models::MonitoringCommandMessage& c) override {
    std::lock_guard lk(mu);
    commands.push_back(c);
    return result;
  }
  std::mutex mu;
  std::vector<models::MonitoringCommandMessage> commands;
  base::Status result = base::Ok();
};

class FakeTunnels final : public PermanentTunnelHandler {
 public:
  base::Status HandleTunnelClose(const std::string& uuid) override {
    std::lock_guard lk(mu);
    closed.push_back(uuid);
    return close_result;
  }
  base::Status HandleTunnelSetup(const PermanentTunnelAssignment& t) override {
    std::lock_guard lk(mu);
    set_up.push_back(t);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> closed;
  std::vector<PermanentTunnelAssignment> set_up;
  base::Status close_result = base::Ok();
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }
  void TearDown() override {
    if (actions_) actions_->Release();
    sender_->Close();
    dispatcher_->OnClose();
    EXPECT_TRUE(dispatcher_->WaitForTasks(10s));
  }
  void Build(bool with_handlers = true) {
    sender_ = std::make_shared<RecordingSender>();
    DispatcherConfig c;
    c.sender = sender_;
    c.clock = &clock_;
    if (with_handlers) {
      c.session_handler = sessions_;
      c.monitoring_handler = monitoring_;
      c.tunnel_handler = tunnels_;
    }
    dispatcher_ = Dispatcher::New(c);
  }
  void Send(const Json& message) { dispatcher_->HandleMessage(message.dump()); }
  static Json Action(const std::string& component, const std::string& action, const std::string& id = "r-1") {
    return Json{{"type", "component_action"}, {"vm_uuid", "vm-1"}, {"component", component},
                {"action", action}, {"request_id", id}};
  }
  void UseActions() {
    actions_ = std::make_shared<FakeComponentActions>();
    dispatcher_->SetComponentActionHandler(actions_);
  }
  void UseRouter() {
    router_ = std::make_shared<FakeRouter>();
    dispatcher_->SetRouter(router_);
    dispatcher_->EnableRouting(true);
  }

  base::FakeClock clock_;
  std::shared_ptr<RecordingSender> sender_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<FakeComponentActions> actions_;
  std::shared_ptr<FakeRouter> router_;
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeMonitoring> monitoring_ = std::make_shared<FakeMonitoring>();
  std::shared_ptr<FakeTunnels> tunnels_ = std::make_shared<FakeTunnels>();
};

// --- Component actions -----------------------------------------------------

TEST_F(DispatchTest, ComponentActionsAreAnsweredAsTheHandlerSays) {
  UseActions();
  struct Case {
    const char* name;
    Json message;
    base::Status result;
    bool reaches_handler;
    bool success;
    std::string error;  // expected "error" ("" = none)
  };
  const Case cases[] = {
      {"a valid action", Action("quorvel-reporter", "start"), base::Ok(), true, true, ""},
      {"the handler's error, sanitised", Action("reporter", "restart"),
       base::Fail("restart failed with token " + kJWT), true, false, "restart failed with token [TOKEN]"},
      {"an action outside the valid set", Action("reporter", "reboot"), base::Ok(), false, false,
       "invalid component action: reboot"},
      {"another letter case is another action", Action("reporter", "Start"), base::Ok(), false, false,
       "invalid component action: Start"},
      {"\"Agent\" is a component like any other", Action("Agent", "restart"), base::Ok(), true, true, ""},
      {"\"agent\" with another action goes to the registry", Action("agent", "check_update"), base::Fail("no such component"),
       true, false, "no such component"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sender_->Reset();
    const std::size_t before = actions_->Seen().size();
    actions_->result = tc.result;
    Send(tc.message);
    auto sent = sender_->WaitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    const Json& r = sent[0];
    EXPECT_EQ(r["type"], "component_action_response");
    EXPECT_EQ(r["vm_uuid"], tc.message["vm_uuid"]);
    EXPECT_EQ(r["component"], tc.message["component"]);
    EXPECT_EQ(r["action"], tc.message["action"]);
    EXPECT_EQ(r["request_id"], tc.message["request_id"]);
    EXPECT_EQ(r["success"], tc.success);
    if (tc.error.empty()) {
      EXPECT_FALSE(r.contains("error")) << r.dump();
    } else {
      EXPECT_EQ(r.value("error", ""), tc.error);
    }
    EXPECT_EQ(actions_->Seen().size(), before + (tc.reaches_handler ? 1 : 0));
    if (tc.reaches_handler) {
      auto m = actions_->Seen().back();
      EXPECT_EQ(m.component, tc.message["component"]);
      EXPECT_EQ(m.action, tc.message["action"]);
      EXPECT_EQ(m.request_id, "r-1");
    }
  }
}

TEST_F(DispatchTest, ComponentActionsWithoutAnAnswer) {
  // No handler set: nothing is answered.
  Send(Action("reporter", "start"));
  UseActions();
  // Messages that do not decode get no answer either.
  Send(Json{{"type", "component_action"}, {"component", "reporter"}, {"action", 7}});
  Send(Json{{"type", "component_action"}, {"component", "reporter"}, {"action", "start"}, {"timeout", 1.5}});
  // A valid one afterwards is answered: the connection goes on.
  Send(Action("reporter", "stop", "r-9"));
  auto sent = sender_->WaitFor(1);
  EXPECT_TRUE(dispatcher_->WaitForTasks(10s));
  sent = sender_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["request_id"], "r-9");
}

TEST_F(DispatchTest, AComponentActionRunsOnATaskOfItsOwn) {
  UseActions();
  actions_->hold = true;
  Send(Action("reporter", "check_update", "slow"));
  ASSERT_TRUE(Eventually([&] { return actions_->Seen().size() == 1; }));
  // The reader task is free: the next message is handled at once.
  Send(Json{{"type", "agent_action"}});
  EXPECT_TRUE(dispatcher_->TakeWakeUpSignal());
  Send(Action("reporter", "reboot", "bad"));
  auto sent = sender_->WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["request_id"], "bad");
  actions_->Release();
  sent = sender_->WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["request_id"], "slow");
  EXPECT_EQ(sent[1]["success"], true);
}

TEST_F(DispatchTest, AnUnexpectedFailureOfTheHandlerIsAnswered) {
  UseActions();
  actions_->throw_it = true;
  Send(Action("reporter", "restart"));
  auto sent = sender_->WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["success"], false);
  EXPECT_EQ(sent[0]["error"], "unexpected failure while carrying out the action");
}

TEST_F(DispatchTest, TheAgentRestart) {
  UseActions();
  // Without a restart procedure: a failure answer, the registry is not asked.
  Send(Action("agent", "restart", "r-1"));
  auto sent = sender_->WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["success"], false);
  EXPECT_EQ(sent[0]["error"], "agent restart is not available");

  // With one: the success answer is written (Send, which waits for the
  // write) before the procedure runs, on the reader task.
  sender_->Reset();
  std::vector<Json> sent_at_restart;
  int restarts = 0;
  dispatcher_->SetAgentRestartHandler([&] {
    ++restarts;
    sent_at_restart = sender_->Sent();
  });
  Send(Action("agent", "restart", "r-2"));
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(sent_at_restart.size(), 1u);
  EXPECT_EQ(sent_at_restart[0]["request_id"], "r-2");
  EXPECT_EQ(sent_at_restart[0]["success"], true);
  EXPECT_EQ(sender_->Waited(), std::vector<bool>{true});
  EXPECT_TRUE(actions_->Seen().empty());

  // The reply cannot be written (connection down): the restart goes on.
  sender_->connected = false;
  Send(Action("agent", "restart", "r-3"));
  EXPECT_EQ(restarts, 2);
}

// --- Wake-ups and gateway messages -----------------------------------------

TEST_F(DispatchTest, WakeUpsHaveOneSlot) {
  EXPECT_FALSE(dispatcher_->TakeWakeUpSignal());
  struct Case {
    const char* name;
    Json message;
  };
  const Case cases[] = {
      {"agent_action", Json{{"type", "agent_action"}}},
      {"a gateway message without payload", Json{{"type", "vesk"}}},
      {"a gateway message with a null payload and the JSON format", Json{{"type", "vesk"}, {"format", "json"}, {"data", nullptr}}},
      {"a gateway message with a text payload", Json{{"type", "vesk"}, {"data", "1"}}},
      {"a gateway message with a session request", Json{{"type", "vesk"}, {"format", "json"},
                                                         {"data", {{"type", "prepare_session"}, {"session_id", "s"}}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Send(tc.message);
    Send(tc.message);  // a second before the pass looks is dropped
    EXPECT_TRUE(dispatcher_->TakeWakeUpSignal());
    EXPECT_FALSE(dispatcher_->TakeWakeUpSignal());
  }
  EXPECT_TRUE(sender_->Sent().empty());  // wake-ups are not answered
}

TEST_F(DispatchTest, GatewaySessionRequestsGoToTheSessionHandler) {
  // The session request is the gateway message's "data" member.
  const Json request = {{"type", "prepare_session"}, {"session_id", "s-1"}, {"jwt_token", "t"}};
  Send(Json{{"type", "vesk"}, {"uuid", "u"}, {"subscription", "vesk"}, {"format", "json"}, {"data", request}});
  // Without the JSON format it is handed on all the same.
  Send(Json{{"type", "vesk"}, {"data", request}, {"payload", {{"type", "prepare_session"}, {"session_id", "other"}}}});
  // Other payload types and a payload under another member are not.
  Send(Json{{"type", "vesk"}, {"format", "json"}, {"data", {{"type", "ping"}}}});
  Send(Json{{"type", "vesk"}, {"format", "json"}, {"payload", request}});
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));
  auto payloads = sessions_->Payloads();
  ASSERT_EQ(payloads.size(), 2u);
  for (const auto& p : payloads) {
    auto j = base::ParseJson(p);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(*j, request);
  }
}

TEST_F(DispatchTest, ANonObjectGatewayPayloadIsLoggedByKindAndLengthOnly) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  const std::string secret = "Bearer s3cr3t-gateway-token-value " + kJWT;
  Send(Json{{"type", "vesk"}, {"format", "json"}, {"data", secret}});
  Send(Json{{"type", "vesk"}, {"data", Json::array({secret, 1})}});
  const std::string text = log.Text();
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("eyJ"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("payload is a text ({} bytes)", secret.size())), std::string::npos) << text;
  EXPECT_NE(text.find("payload that is a list"), std::string::npos) << text;
}

TEST_F(DispatchTest, SessionRequestsWithoutRouting) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  const auto created = base::Time::FromSystem(clock_.Now() - 10s).FormatRFC3339Nano();
  Send(Json{{"type", "prepare_session"}, {"session_id", "old-1"}, {"created_at", created}});
  Send(Json{{"type", "prepare_session"}, {"session_id", "new-1"},
            {"created_at", base::Time::FromSystem(clock_.Now()).FormatRFC3339Nano()}});
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));
  EXPECT_EQ(sessions_->Payloads().size(), 2u);  // a stale one is handled all the same
  const std::string text = log.Text();
  EXPECT_NE(text.find("session request old-1 is 10000 ms old"), std::string::npos) << text;
  EXPECT_EQ(text.find("new-1 is"), std::string::npos) << text;
}

// --- Routing ----------------------------------------------------------------

TEST_F(DispatchTest, RoutingComesFirstForTheTypesTheRouterTakes) {
  UseRouter();
  router_->claimed = {"prepare_session", "monitoring_command", "custom_thing"};
  Send(Json{{"type", "prepare_session"}, {"session_id", "s"}});
  Send(Json{{"type", "monitoring_command"}, {"command", "ack"}});
  Send(Json{{"type", " custom_thing "}});
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));
  EXPECT_EQ(router_->RoutedTypes(), (std::vector<std::string>{"prepare_session", "monitoring_command", "custom_thing"}));
  EXPECT_TRUE(sessions_->Payloads().empty());
  EXPECT_TRUE(monitoring_->commands.empty());
  // The whole message goes to the router as it came.
  EXPECT_EQ(router_->routed[0].second, Json({{"type", "prepare_session"}, {"session_id", "s"}}).dump());

  // A route that fails falls back to the agent's own handling.
  router_->fail = true;
  Send(Json{{"type", "monitoring_command"}, {"vm_uuid", "vm"}, {"command", "ack"}});
  auto sent = sender_->WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json({{"type", "monitoring_command_response"}, {"vm_uuid", "vm"}, {"command", "ack"},
                           {"check_name", ""}, {"success", true}}));

  // Routing off: nothing goes to the router.
  router_->fail = false;
  dispatcher_->EnableRouting(false);
  const auto routed = router_->routed.size();
  Send(Json{{"type", "prepare_session"}, {"session_id", "s2"}});
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));
  EXPECT_EQ(router_->routed.size(), routed);
  EXPECT_EQ(sessions_->Payloads().size(), 1u);
}

TEST_F(DispatchTest, RoutedOnlyTypes) {
  // With routing on, "monitoring_config" and "welcome" always go to the
  // router; "prepare_session" without a route for it goes to the session
  // handler, not to a router that would drop it.
  UseRouter();
  Send(Json{{"type", "prepare_session"}});
  Send(Json{{"type", "monitoring_config"}});
  Send(Json{{"type", "welcome"}});
  EXPECT_EQ(router_->RoutedTypes(), (std::vector<std::string>{"monitoring_config", "welcome"}));
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));
  EXPECT_EQ(sessions_->Payloads().size(), 1u);
  // Without routing they are dropped quietly (the session request goes to
  // the session handler).
  dispatcher_->EnableRouting(false);
  Send(Json{{"type", "monitoring_config"}});
  Send(Json{{"type", "welcome"}});
  EXPECT_EQ(router_->routed.size(), 2u);
  EXPECT_TRUE(sender_->Sent().empty());
}

TEST_F(DispatchTest, TheAgentsOwnTypesAreNeverRouted) {
  // A router whose learnt routes would cover every type: the agent's own
  // types stay with the agent.
  UseActions();
  UseRouter();
  router_->claim_all = true;
  Send(Action("reporter", "start"));
  Send(Json{{"type", "vesk"}});
  EXPECT_TRUE(dispatcher_->TakeWakeUpSignal());
  Send(Json{{"type", "agent_action"}});
  EXPECT_TRUE(dispatcher_->TakeWakeUpSignal());
  Send(Json{{"type", "subscribe"}, {"subscription", "heartbeat"}, {"interval", 60}});
  Send(Json{{"type", "unsubscribe"}, {"subscription", "heartbeat"}});
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));
  std::multiset<std::string> answers;
  for (const auto& m : sender_->Sent()) answers.insert(m.value("status", m.value("type", "")));
  EXPECT_EQ(answers, (std::multiset<std::string>{"component_action_response", "subscribed", "unsubscribed"}));
  EXPECT_EQ(actions_->Seen().size(), 1u);
  EXPECT_TRUE(router_->RoutedTypes().empty());
  // Others still go to such a router.
  Send(Json{{"type", "welcome"}});
  EXPECT_EQ(router_->RoutedTypes(), std::vector<std::string>{"welcome"});
}

TEST(ReservedTypes, AreTheAgentsOwnWelcomeAndIpc) {
  for (const char* t : {"vesk", "subscribe", "unsubscribe", "agent_action", "component_action", "welcome", "ipc_register",
                        "ipc_", " component_action ", "\tvesk"}) {
    EXPECT_TRUE(IsReservedType(t)) << t;
  }
  for (const char* t : {"prepare_session", "monitoring_command", "permanent_tunnel_setup", "tunnel_status", "Vesk",
                        "component_actions", "", "my_ipc_thing"}) {
    EXPECT_FALSE(IsReservedType(t)) << t;
  }
}

// --- Monitoring commands and permanent tunnels ---------------------------------

TEST_F(DispatchTest, MonitoringAndTunnelMessages) {
  Send(Json{{"type", "monitoring_command"}, {"vm_uuid", "vm"}, {"command", "acknowledge"}, {"check_name", "cpu"},
            {"ack_sticky", true}});
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));  // replies of tasks leave in any order
  Send(Json{{"type", "permanent_tunnel_setup"},
            {"tunnel", {{"tunnel_uuid", "t-1"}, {"name", "db"}, {"local_port", 5432}, {"jwt_token", kJWT},
                        {"allowed_targets", {{{"host", "db.local"}, {"port", "5432"}}}}}}});
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));
  tunnels_->close_result = base::Fail("no tunnel t-2");
  Send(Json{{"type", "permanent_tunnel_close"}, {"tunnel_uuid", "t-2"}});
  // Refused: no tunnel UUID, a set-up that does not decode.
  Send(Json{{"type", "permanent_tunnel_close"}, {"tunnel_uuid", ""}});
  Send(Json{{"type", "permanent_tunnel_close"}, {"tunnel_uuid", 7}});
  Send(Json{{"type", "permanent_tunnel_setup"}, {"tunnel", {{"local_port", "x"}}}});
  Send(Json{{"type", "monitoring_command"}, {"ack_sticky", "yes"}});
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));

  std::vector<Json> sent = sender_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Json({{"type", "monitoring_command_response"}, {"vm_uuid", "vm"}, {"command", "acknowledge"},
                           {"check_name", "cpu"}, {"success", true}}));
  EXPECT_EQ(sent[1], Json({{"type", "permanent_tunnel_status"}, {"tunnel_uuid", "t-1"}, {"status", "setup"}}));
  EXPECT_EQ(sent[2], Json({{"type", "permanent_tunnel_status"}, {"tunnel_uuid", "t-2"}, {"status", "close_failed"},
                           {"error", "no tunnel t-2"}}));
  ASSERT_EQ(monitoring_->commands.size(), 1u);
  EXPECT_TRUE(monitoring_->commands[0].ack_sticky);
  ASSERT_EQ(tunnels_->set_up.size(), 1u);
  EXPECT_EQ(tunnels_->set_up[0].local_port, 5432);
  EXPECT_EQ(tunnels_->set_up[0].jwt_token, kJWT);
  EXPECT_EQ(tunnels_->set_up[0].allowed_targets, (std::vector<AllowedTarget>{{"db.local", "5432"}}));
  EXPECT_EQ(tunnels_->closed, std::vector<std::string>{"t-2"});
}

TEST_F(DispatchTest, WithoutHandlersMonitoringAndTunnelMessagesAreDropped) {
  Build(/*with_handlers=*/false);
  Send(Json{{"type", "monitoring_command"}, {"vm_uuid", "vm"}, {"command", "ack"}});
  Send(Json{{"type", "permanent_tunnel_setup"}, {"tunnel", {{"tunnel_uuid", "t-1"}}}});
  Send(Json{{"type", "permanent_tunnel_close"}, {"tunnel_uuid", "t-1"}});
  Send(Json{{"type", "prepare_session"}, {"session_id", "s"}});
  Send(Json{{"type", "vesk"}, {"format", "json"}, {"data", {{"type", "prepare_session"}}}});
  ASSERT_TRUE(dispatcher_->WaitForTasks(10s));
  EXPECT_TRUE(sender_->Sent().empty());
  EXPECT_TRUE(dispatcher_->TakeWakeUpSignal());  // the gateway message still wakes
}

// --- Malformed messages ---------------------------------------------------------

TEST_F(DispatchTest, MalformedMessagesAreDumpedSafelyAndDropped) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  const std::string payload_secret = "s3cr3t-value-of-a-token";
  dispatcher_->HandleMessage("not json " + payload_secret);
  dispatcher_->HandleMessage(R"(["component_action"])");
  Send(Json{{"token", payload_secret}, {"note", "x"}});
  Send(Json{{"type", 42}, {"Authorization", "Bearer " + payload_secret}});
  Send(Json{{"type", {{"nested", payload_secret}}}});
  Send(Json{{"type", "  "}, {"password", payload_secret}});
  Send(Json{{"type", "no_such_type"}});
  EXPECT_TRUE(sender_->Sent().empty());

  const std::string text = log.Text();
  EXPECT_EQ(text.find(payload_secret), std::string::npos) << text;
  EXPECT_NE(text.find("WebSocket message dropped: "), std::string::npos) << text;
  EXPECT_NE(text.find("a list, not an object"), std::string::npos) << text;
  EXPECT_NE(text.find("(no type): keys [note, token]"), std::string::npos) << text;
  EXPECT_NE(text.find("(type 42 is not a text): keys [Authorization, type]"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"Authorization":"[REDACTED]","type":42})"), std::string::npos) << text;
  EXPECT_NE(text.find("(type is an object, not a text)"), std::string::npos) << text;
  EXPECT_NE(text.find("(blank type)"), std::string::npos) << text;
  EXPECT_NE(text.find("unknown type no_such_type"), std::string::npos) << text;
}

TEST(MalformedDump, MasksCutsAndHidesNestedValues) {
  const std::string t64(64, 'a');
  const Json msg = {{"type", "x"},           {"Token", "t"},        {" api_key ", "k"},      {"jwt_token", "j"},
                    {"refresh_token", "r"},  {"tokens", "kept"},   {"my_secret", "kept too"}, {"n", 3},
                    {"b", true},             {"z", nullptr},       {"obj", {{"password", "p"}}}, {"list", {1, 2}},
                    {"t64", t64},            {"t65", t64 + "b"}};
  const auto d = internal::DumpOf(msg);
  EXPECT_EQ(d.keys, "[ api_key , Token, b, jwt_token, list, my_secret, n, obj, refresh_token, t64, t65, tokens, type, z]");
  auto copy = base::ParseJson(d.copy);
  ASSERT_TRUE(copy.has_value()) << d.copy;
  const Json want = {{"type", "x"},           {"Token", "[REDACTED]"}, {" api_key ", "[REDACTED]"},
                     {"jwt_token", "[REDACTED]"}, {"refresh_token", "[REDACTED]"}, {"tokens", "kept"},
                     {"my_secret", "kept too"}, {"n", 3},     {"b", true}, {"z", nullptr},
                     {"obj", "<object>"},      {"list", "<list>"}, {"t64", t64}, {"t65", t64 + "...(cut)"}};
  EXPECT_EQ(*copy, want);
  // "type" is always shown, even under a name that would be masked.
  EXPECT_FALSE(internal::IsSensitiveKey("type"));
  EXPECT_TRUE(internal::IsSensitiveKey(" AUTHORIZATION "));
  EXPECT_TRUE(internal::IsSensitiveKey("Signed_Grant"));
  EXPECT_FALSE(internal::IsSensitiveKey("access_tokens"));

  // Very many keys: the dump shows a bounded part.
  Json many = Json::object();
  for (int i = 0; i < 1000; ++i) many[fmt::format("k{:04}", i)] = i;
  const auto big = internal::DumpOf(many);
  EXPECT_NE(big.keys.find("... 936 more"), std::string::npos) << big.keys;
  EXPECT_LT(big.copy.size(), 2000u);
}

}  // namespace
}  // namespace websocket
