/*
 * Drives a Router from both ends: a real Server on a socket in a temporary directory, with
 * component clients connected to it, and a fake WebSocket that records what it is sent. In one
 * direction messages enter through Route() or SendToComponent() and are read back from a client;
 * in the other they come from a client, or straight through HandleIPCMessage(), and end up in the
 * fake or in the outgoing queue. The server must exist before the router is built, because the
 * router's config takes a pointer to it. Registrations and component messages are handled on the
 * server's threads, so the tests wait on counters, queue lengths or bounded reads before they
 * check a result.
 */
#include "ipc/router.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "ipc/server.h"
#include "ipc/testing.h"
#include "ipc/vocabulary.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::PipeClient;
using testsupport::Eventually;

// The WebSocket as the router sees it: up or down, and what it took. A
// failing send takes the connection down, as the real one does.
class FakeSender final : public WebSocketSender {
 public:
  // Reads the flag without the lock, so the answer can be outdated by the time a send follows;
  // SendJSON() tests the flag again for that reason.
  bool IsConnected() const override { return connected_.load(); }
  base::Status SendJSON(std::string json) override {
    std::lock_guard lock(mu_);
    if (!connected_.load()) return base::Fail("not connected");
    // Counts down only on sends that find the connection up. After FailAt(4) three sends pass (4
    // to 3, 2, 1); the fourth reaches 0, fails and is not recorded. At 0 the countdown is off, so
    // one FailAt() causes one failure.
    if (fail_at_ > 0 && --fail_at_ == 0) {
      connected_.store(false);
      return base::Fail("write: connection reset");
    }
    sent_.push_back(std::move(json));
    return base::Ok();
  }

  // Leaves a running countdown alone: a failure planned before a reconnect still happens after it.
  void SetConnected(bool up) { connected_.store(up); }
  // The n-th send from now fails and takes the connection down.
  void FailAt(int n) {
    std::lock_guard lock(mu_);
    fail_at_ = n;
  }
  // Hands out a copy made under the lock, so a test can walk through it while other threads go on
  // sending.
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<base::Json> SentJSON() const {
    std::vector<base::Json> out;
    for (const auto& s : Sent()) out.push_back(*base::ParseJson(s));
    return out;
  }

 private:
  std::atomic<bool> connected_{false};
  mutable std::mutex mu_;
  int fail_at_ = 0;
  std::vector<std::string> sent_;
};

// A message of the component end, read with a bound.
std::vector<Message> ReadN(PipeClient& c, std::size_t n, std::string_view type) {
  std::vector<Message> out;
  // The bound holds for each read, not for the whole loop. The first failed read ends it, so the
  // result can be shorter than n and callers check its size before they index into it.
  while (out.size() < n) {
    auto m = c.ReadType(type, 10s);
    if (!m) break;
    out.push_back(std::move(*m));
  }
  return out;
}

// The "n" member of the WebSocket message that a routed message carries.
int SeqOf(const Message& m) {
  auto j = base::ParseJson(m.data.text());
  // -1 stands for unreadable data or a missing "n". The tests expect numbers from 1 up, so it
  // cannot pass for a right answer.
  return j && j->contains("n") ? (*j)["n"].get<int>() : -1;
}

// Builds both the text that is routed and the text expected at the component, so the two can be
// compared byte for byte.
std::string WsMessage(std::string_view type, int n) {
  return base::DumpJson(base::Json{{"type", type}, {"n", n}});
}

// Holds the server, router, fake WebSocket and components of one test. gtest builds a new fixture
// for each test, so counters and queues start fresh.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  void TearDown() override {
    clients_.clear();
    // Null in a test that never calls StartServer(). Stop() returns only after the connection
    // handlers have ended, so none of them calls into the router when the members are destroyed
    // afterwards.
    if (server_) {
      EXPECT_TRUE(server_->Stop());
    }
  }

  void StartServer() {
    ServerConfig c;
    // An explicit path keeps the server off DefaultSocketPath(), which it falls back to when the
    // path is empty.
    c.socket_path = tmp_.Join("run/quorvel-agent.sock");
    c.agent_version = "9.9.9";
    c.logger = log_;
    server_ = std::make_shared<Server>(std::move(c));
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  // Overwrites the wiring fields of the caller's config and keeps the rest, such as the limits.
  // Needs server_ to be set, and does not start the router, so a test can install handlers first.
  void MakeRouter(RouterConfig c = {}) {
    c.server = server_;
    c.ws_client = sender_;
    c.logger = log_;
    c.agent_uuid = "agent-1";
    router_ = std::make_unique<Router>(std::move(c));
  }
  void StartAll(RouterConfig c = {}) {
    StartServer();
    MakeRouter(std::move(c));
    auto st = router_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  // The client belongs to clients_; the returned pointer stays valid when the vector grows, since
  // only the unique_ptrs move. It is null only when connecting fails: a refused registration fails
  // the test but still returns its client.
  PipeClient* Register(std::string_view name, std::vector<std::string> types = {}) {
    auto c = PipeClient::Connect(server_->SocketPath());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    // The server writes its answer before it passes the registration to the message handler. A
    // successful return therefore means that the server knows the component, not yet that the
    // router does.
    auto r = (*c)->Register(name, std::move(types));
    EXPECT_TRUE(r && r->success) << (r ? r->error : r.error().message());
    clients_.push_back(std::move(*c));
    return clients_.back().get();
  }
  // Declared first and so destroyed last: the directory outlives the server whose socket lies in
  // it.
  testsupport::TempDir tmp_{"ipc_router_test"};
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  std::shared_ptr<Server> server_;
  std::unique_ptr<Router> router_;
  // In the order of registration, so clients_[0] is the first component a test registered.
  std::vector<std::unique_ptr<PipeClient>> clients_;
};

TEST_F(RouterTest, RoutesAreStaticOrDeclaredAndNeverReservedTypes) {
  StartAll();
  const std::string long_type(65, 't');
  // The blanks around spaced_type are deliberate: the table below looks it up without them, so the
  // router has to trim declarations. monitoring_command competes with a static route, and
  // shared_type with the component that registers second.
  auto* actions = Register(kActionsComponent, {"action_run", " spaced_type ", "ipc_sneak", "welcome",
                                               "component_action", "vesk", "agent_action", long_type,
                                               "monitoring_command", "shared_type"});
  ASSERT_TRUE(actions);
  // A registration reaches the router after its answer: once a later
  // message of the connection is counted, the registration has been taken,
  // so the actions component's declarations come first.
  ASSERT_TRUE(actions->Send("marker", kActionsComponent, base::RawJson("{}")));
  // Two messages: the server hands the registration itself to the message handler, and the marker
  // follows on the same connection. The second component's pair brings the count to four.
  ASSERT_TRUE(Eventually([&] { return router_->GetStats().messages_from_ipc >= 2; }));
  auto* monitoring = Register(kMonitoringComponent, {"shared_type", "monitoring_only"});
  ASSERT_TRUE(monitoring);
  ASSERT_TRUE(monitoring->Send("marker", kMonitoringComponent, base::RawJson("{}")));
  ASSERT_TRUE(Eventually([&] { return router_->GetStats().messages_from_ipc >= 4; }));
  // Types that are routed although neither component declares them, such as monitoring_config,
  // prove the static routes. Of the refused ones, ipc_sneak, component_action, vesk, agent_action
  // and the long type were declared, so their false shows that a declaration is not enough.
  struct Case {
    std::string type;
    bool routed;
  } cases[] = {
      {"monitoring_command", true},  {"monitoring_config", true},   {"monitoring_reload", true},
      {"session_target", true},      {"permanent_tunnel_setup", true}, {"permanent_tunnel_close", true},
      {"tunnel_config", true},       {"welcome", true},             {"action_run", true},
      {"spaced_type", true},         {"shared_type", true},         {"monitoring_only", true},
      {"ipc_sneak", false},          {"component_action", false},   {"vesk", false},
      {"agent_action", false},       {long_type, false},            {"", false},
      {"prepare_session", false},    {"nobody_declared", false},
  };
  for (const auto& c : cases) EXPECT_EQ(router_->HasRoute(c.type), c.routed) << c.type;

  // A static route wins over a declaration; a type two components declare
  // stays with the first.
  ASSERT_TRUE(router_->Route("monitoring_command", WsMessage("monitoring_command", 1)));
  ASSERT_TRUE(router_->Route("shared_type", WsMessage("shared_type", 2)));
  auto got = monitoring->ReadType("monitoring_command", 10s);
  ASSERT_TRUE(got) << got.error().message();
  // The actions component, which registered first; the message arriving here shows that the later
  // declaration did not take the type over.
  auto shared = clients_[0]->ReadType("shared_type", 10s);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->target, kActionsComponent);
  EXPECT_EQ(shared->source, kAgentSource);
  EXPECT_EQ(shared->data.text(), WsMessage("shared_type", 2)) << "the whole WebSocket message, unchanged";
  EXPECT_TRUE(log_->Has("declares shared_type (taken by quorvel-actions)")) << log_->All();
  EXPECT_TRUE(log_->Has("declares a type of 65 bytes")) << log_->All();
}

TEST_F(RouterTest, ATypeNobodyTakesIsDroppedAndOversizedOnesAreRefused) {
  StartAll();
  EXPECT_TRUE(router_->Route("nobody_declared", WsMessage("nobody_declared", 1)));
  EXPECT_FALSE(router_->Route(std::string(65, 't'), "{}"));
  // One byte more than 1024 * 1024 = 1048576. session_target has a static route, and a type
  // without a route would succeed, so only the size can cause this refusal.
  EXPECT_FALSE(router_->Route("session_target", std::string(1048577, ' ')));
  auto s = router_->GetStats();
  // Three calls but a count of one: the dropped message counts as received, the two refused ones
  // do not.
  EXPECT_EQ(s.messages_from_ws, 1u);
  EXPECT_EQ(s.messages_to_ipc, 0u);
  // Nothing is held under this name: the call fails and counts as a routing error, whereas a
  // message for the tunnels component is held until it registers.
  EXPECT_FALSE(router_->SendToComponent("quorvel-reporter", "x", base::RawJson("{}")));
  EXPECT_EQ(router_->GetStats().routing_errors, 1u);
}

TEST_F(RouterTest, HeldMessagesArriveInOrderBeforeLaterOnesAndTheNewest100Stay) {
  StartAll();
  for (int n = 1; n <= 101; ++n) {
    auto st = router_->Route("session_target", WsMessage("session_target", n));
    ASSERT_TRUE(st) << st.error().message();
  }
  // The 101st message pushes out the oldest, so numbers 2 to 101 remain.
  EXPECT_EQ(router_->PendingLength(kTunnelsComponent), 100u);
  auto s = router_->GetStats();
  EXPECT_EQ(s.queued_messages, 100u);
  EXPECT_EQ(s.dropped_messages, 1u);
  // Counts what was accepted for a component: all 101, including the dropped one, although nothing
  // has been delivered yet.
  EXPECT_EQ(s.messages_to_ipc, 101u);

  auto* tunnels = Register(kTunnelsComponent);
  ASSERT_TRUE(tunnels);
  ASSERT_TRUE(Eventually([&] { return router_->PendingLength(kTunnelsComponent) == 0; }));
  // Sent once the held messages have left the router, so this one takes the direct way and must
  // still arrive last.
  ASSERT_TRUE(router_->SendToComponent(kTunnelsComponent, "session_target", base::RawJson(R"({"n":102})")));
  auto got = ReadN(*tunnels, 101, "session_target");
  ASSERT_EQ(got.size(), 101u);
  // Number 1 was dropped: index 0 carries 2 and index 99 carries 101.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(SeqOf(got[i]), i + 2) << i;
  EXPECT_EQ(got[100].data.text(), R"({"n":102})");
  EXPECT_EQ(router_->PendingLength(kTunnelsComponent), 0u);
}

TEST_F(RouterTest, AMessageDuringARegistrationWaitsBehindTheHeldOnes) {
  StartAll();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(router_->SendToComponent(kTunnelsComponent, "session_target",
                                                                    base::RawJson(WsMessage("x", n))));
  // The server knows the component before the router has taken its
  // registration: a message sent then must not overtake the held ones.
  server_->SetRegistrationHandler([this](const ClientInfo& info) {
    if (info.name == kTunnelsComponent) {
      (void)router_->SendToComponent(kTunnelsComponent, "session_target", base::RawJson(WsMessage("x", 4)));
    }
  });
  auto* tunnels = Register(kTunnelsComponent);
  ASSERT_TRUE(tunnels);
  auto got = ReadN(*tunnels, 4, "session_target");
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(SeqOf(got[i]), i + 1);
}

TEST_F(RouterTest, ComponentsThatRegisteredBeforeTheRouterStartedAreTakenAtStart) {
  StartServer();
  std::vector<std::string> seen;
  std::mutex mu;
  auto* tunnels = Register(kTunnelsComponent, {"early_type"});
  ASSERT_TRUE(tunnels);
  // Built only after the component has registered, so the router was not there to receive the
  // registration and has to learn of the component from the server in Start().
  MakeRouter();
  // Installed before Start(), because Start() itself reports the components it finds. The check
  // right after it needs no wait and also shows that the name is reported once.
  router_->SetComponentRegisteredHandler([&](const std::string& name) {
    std::lock_guard lock(mu);
    seen.push_back(name);
  });
  ASSERT_TRUE(router_->Start());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, std::vector<std::string>{std::string(kTunnelsComponent)});
  }
  EXPECT_TRUE(router_->HasRoute("early_type"));
  // Delivered at once: the component counts as registered.
  ASSERT_TRUE(router_->Route("early_type", WsMessage("early_type", 7)));
  EXPECT_EQ(router_->PendingLength(kTunnelsComponent), 0u);
  auto got = tunnels->ReadType("early_type", 10s);
  ASSERT_TRUE(got) << got.error().message();
  // And its later messages reach the router.
  ASSERT_TRUE(tunnels->Send("tunnel_status", kTunnelsComponent, base::RawJson(R"({"up":true})")));
  // The fake WebSocket is still down in this test, so a forwarded message shows up as one entry in
  // the outgoing queue.
  ASSERT_TRUE(Eventually([&] { return router_->OutgoingQueueLength() == 1; }));
}

TEST_F(RouterTest, WelcomeGoesToEveryRegisteredComponentWithOneID) {
  StartAll();
  EXPECT_TRUE(router_->Route("welcome", WsMessage("welcome", 0)));  // nobody yet: no error, nothing held
  EXPECT_EQ(router_->PendingLength(kTunnelsComponent), 0u);
  auto* a = Register(kActionsComponent);
  auto* t = Register(kTunnelsComponent);
  ASSERT_TRUE(a && t);
  ASSERT_TRUE(router_->Route("welcome", WsMessage("welcome", 1)));
  auto wa = a->ReadType("welcome", 10s);
  auto wt = t->ReadType("welcome", 10s);
  ASSERT_TRUE(wa && wt);
  // One message with one id, but addressed to each receiver separately, as the targets below show.
  EXPECT_EQ(wa->id, wt->id);
  EXPECT_EQ(wa->target, kActionsComponent);
  EXPECT_EQ(wt->target, kTunnelsComponent);
  // The welcome numbered 0 was routed while nobody was registered; reading 1 here shows that it
  // was not delivered late.
  EXPECT_EQ(SeqOf(*wa), 1);
}

TEST_F(RouterTest, AComponentIsKnownByItsRegisteredNameNotByWhatItWrites) {
  StartAll();
  std::vector<std::pair<std::string, std::string>> states;
  std::vector<std::string> proxies, registered;
  // Guards the three lists, which the handlers fill from other threads while the test reads them.
  std::mutex mu;
  router_->SetTunnelStateHandler([&](const std::string& s, const std::string& url) {
    std::lock_guard lock(mu);
    states.emplace_back(s, url);
  });
  router_->SetJumpProxyRequestHandler([&](const std::string& url) {
    std::lock_guard lock(mu);
    proxies.push_back(url);
  });
  router_->SetComponentRegisteredHandler([&](const std::string& name) {
    std::lock_guard lock(mu);
    registered.push_back(name);
  });
  ASSERT_TRUE(router_->SendToComponent(kTunnelsComponent, "session_target", base::RawJson("1")));
  auto* actions = Register(kActionsComponent);
  ASSERT_TRUE(actions);
  // The actions component speaks as the tunnels component: a second
  // registration naming it with types of its own, state reports, requests.
  RegisterRequest as_tunnels{std::string(kTunnelsComponent), "1", 0, {"stolen_type"}};
  // Once a connection is registered, ReadLoop() does not register it anew: it overwrites the
  // source with the connection's registered name and passes the request on to the router like
  // other messages.
  ASSERT_TRUE(actions->Send(*NewMessageWith(kTypeRegister, kTunnelsComponent, "", as_tunnels)));
  ASSERT_TRUE(actions->Send("tunnel_state", kTunnelsComponent, base::RawJson(R"({"state":"connected"})")));
  ASSERT_TRUE(actions->Send("jump_proxy_request", kTunnelsComponent,
                            base::RawJson(R"({"required_jump_proxy_url":"wss://evil"})")));
  // Four messages from the one connection: its real registration, the second one, the state report
  // and the proxy request.
  ASSERT_TRUE(Eventually([&] { return router_->GetStats().messages_from_ipc >= 4; }));
  // The tunnels component's held message is still held for it.
  EXPECT_EQ(router_->PendingLength(kTunnelsComponent), 1u);
  auto* tunnels = Register(kTunnelsComponent);
  ASSERT_TRUE(tunnels);
  ASSERT_TRUE(tunnels->Send("tunnel_state", kTunnelsComponent,
                            base::RawJson(R"({"state":"connected","jump_proxy_url":"wss://jp"})")));
  ASSERT_TRUE(tunnels->Send("jump_proxy_request", kTunnelsComponent,
                            base::RawJson(R"({"required_jump_proxy_url":"wss://jp2"})")));
  // The proxy request is sent after the state report on the same connection, so once it has been
  // handled the state has been too, and one wait covers both lists.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !proxies.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<std::pair<std::string, std::string>>{{"connected", "wss://jp"}}));
  EXPECT_EQ(proxies, std::vector<std::string>{"wss://jp2"});
  // The actions component's second registration counts as its own.
  EXPECT_EQ(registered, (std::vector<std::string>{std::string(kActionsComponent), std::string(kActionsComponent),
                                                  std::string(kTunnelsComponent)}));
  EXPECT_TRUE(log_->Has("tunnel state from quorvel-actions ignored")) << log_->All();
  EXPECT_TRUE(log_->Has("jump proxy request from quorvel-actions ignored")) << log_->All();
  // The held message went to the real tunnels component only.
  auto held = tunnels->ReadType("session_target", 10s);
  ASSERT_TRUE(held) << held.error().message();
}

TEST_F(RouterTest, AStolenTypeGoesToTheComponentThatDeclaredIt) {
  StartAll();
  auto* actions = Register(kActionsComponent);
  ASSERT_TRUE(actions);
  RegisterRequest as_tunnels{std::string(kTunnelsComponent), "1", 0, {"stolen_type"}};
  ASSERT_TRUE(actions->Send(*NewMessageWith(kTypeRegister, kTunnelsComponent, "", as_tunnels)));
  // A connection's messages are handled one after the other: once the one
  // after it is counted, the second registration has been taken.
  ASSERT_TRUE(actions->Send("marker", kActionsComponent, base::RawJson("{}")));
  // Three messages: the registration made by Register(), the one sent by hand and the marker.
  ASSERT_TRUE(Eventually([&] { return router_->GetStats().messages_from_ipc >= 3; }));
  ASSERT_TRUE(router_->Route("stolen_type", WsMessage("stolen_type", 1)));
  auto got = actions->ReadType("stolen_type", 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->target, kActionsComponent);
  // Nothing was held for the tunnels component, so the name written in the request had no
  // influence on the route.
  EXPECT_EQ(router_->PendingLength(kTunnelsComponent), 0u);
}

TEST_F(RouterTest, ForwardedMessagesReachTheApplianceFlat) {
  StartAll();
  sender_->SetConnected(true);
  // Pairs a component message with the object the appliance must receive. Members of an object
  // move to the top level, where they win over the message's type and the router's agent UUID; an
  // array or a text goes under "data"; null adds no member.
  struct Case {
    const char* what;
    std::string type;
    std::string data;
    base::Json want;
  } cases[] = {
      {"an object is merged", "tunnel_status", R"({"a":1})",
       {{"type", "tunnel_status"}, {"a", 1}, {"agent_uuid", "agent-1"}}},
      {"an array goes under data", "monitoring_result", R"([1,2])",
       {{"type", "monitoring_result"}, {"data", {1, 2}}, {"agent_uuid", "agent-1"}}},
      {"a text goes under data", "session_status", R"("up")",
       {{"type", "session_status"}, {"data", "up"}, {"agent_uuid", "agent-1"}}},
      {"its own type wins", "action_result", R"({"type":"custom","agent_uuid":"other"})",
       {{"type", "custom"}, {"agent_uuid", "other"}}},
      {"no data", "tunnel_status", "null", {{"type", "tunnel_status"}, {"agent_uuid", "agent-1"}}},
  };
  auto* tunnels = Register(kTunnelsComponent);
  ASSERT_TRUE(tunnels);
  // All cases use one connection, which keeps their order, so sent[i] below belongs to cases[i].
  for (const auto& c : cases) ASSERT_TRUE(tunnels->Send(c.type, kTunnelsComponent, base::RawJson(c.data)));
  // Not for the appliance: dropped.
  ASSERT_TRUE(tunnels->Send("something_else", kTunnelsComponent, base::RawJson("{}")));
  ASSERT_TRUE(Eventually([&] { return sender_->Sent().size() == std::size(cases); }));
  auto sent = sender_->SentJSON();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sent[i], cases[i].want) << cases[i].what;
  // The payload starts with the type.
  EXPECT_EQ(sender_->Sent()[0].rfind(R"({"type":"tunnel_status")", 0), 0u) << sender_->Sent()[0];
  EXPECT_EQ(router_->GetStats().messages_to_ws, std::size(cases));
}

// The flat form is the same text whether the data came in compact form (as
// the pipe server hands it over) or not: "type" first, the data's members in
// their order, then the agent's UUID.
TEST_F(RouterTest, TheFlatFormIsOneTextWhateverTheDataLayout) {
  StartAll();
  sender_->SetConnected(true);
  const char* layouts[] = {
      R"({"z":1,"type":"custom","a":[1,2],"s":"x y"})",
      R"( { "z" : 1, "type" : "custom", "a" : [ 1, 2 ], "s" : "x\u0020y" } )",
  };
  for (const char* data : layouts) {
    auto m = NewMessage("tunnel_status", kTunnelsComponent, "", base::RawJson(data));
    ASSERT_TRUE(m);
    // Handed to the router directly, with no pipe server in between to make the data compact
    // first.
    ASSERT_TRUE(router_->HandleIPCMessage(*m));
  }
  ASSERT_TRUE(Eventually([&] { return sender_->Sent().size() == std::size(layouts); }));
  for (const auto& sent : sender_->Sent()) {
    // In the data "type" comes after "z"; in the result it has moved to the front while z, a and s
    // keep their order. The escaped blank in the second layout comes out as a plain one.
    EXPECT_EQ(sent, R"({"type":"custom","z":1,"a":[1,2],"s":"x y","agent_uuid":"agent-1"})");
  }
}

// A message as the pipe server would pass it on, with a number to check the order by: n = 3 gives
// the data {"n":3}.
Message Forwarded(std::string_view source, int n) {
  auto m = NewMessage("tunnel_status", source, "", base::RawJson(fmt::format(R"({{"n":{}}})", n)));
  return *m;
}

TEST_F(RouterTest, WhileTheWebSocketIsDownTheNewest100WaitAndGoOutInOrder) {
  StartAll();
  // The fake starts disconnected, so every message is queued, and being queued counts as success
  // for the caller.
  for (int n = 1; n <= 101; ++n) ASSERT_TRUE(router_->HandleIPCMessage(Forwarded(kTunnelsComponent, n)));
  EXPECT_EQ(router_->OutgoingQueueLength(), 100);
  router_->FlushOutgoing();  // still down: nothing goes, nothing is lost
  EXPECT_EQ(router_->OutgoingQueueLength(), 100);
  sender_->SetConnected(true);
  router_->FlushOutgoing();
  // Read without waiting: FlushOutgoing() sends on the calling thread and returns when it is
  // through.
  auto sent = sender_->SentJSON();
  ASSERT_EQ(sent.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(sent[i]["n"], i + 2);
  auto s = router_->GetStats();
  // Still 100 after the flush, so this is a running count and not the current length. Together
  // with the one dropped it accounts for all 101 messages.
  EXPECT_EQ(s.outgoing_queued_messages, 100u);
  EXPECT_EQ(s.outgoing_dropped_messages, 1u);
  EXPECT_EQ(s.outgoing_flushed_messages, 100u);
  EXPECT_EQ(s.messages_to_ws, 100u);
  EXPECT_EQ(router_->OutgoingQueueLength(), 0);
}

TEST_F(RouterTest, AFlushInterruptedByADropLosesNothing) {
  StartAll();
  for (int n = 1; n <= 10; ++n) ASSERT_TRUE(router_->HandleIPCMessage(Forwarded(kTunnelsComponent, n)));
  sender_->SetConnected(true);
  sender_->FailAt(4);  // the 4th send breaks the connection
  router_->FlushOutgoing();
  EXPECT_EQ(sender_->Sent().size(), 3u);
  // Messages 4 to 10. The fourth, whose send failed, stays at the head of the queue, or the order
  // checked below would break.
  EXPECT_EQ(router_->OutgoingQueueLength(), 7);
  // Meanwhile a new one arrives; it queues behind.
  ASSERT_TRUE(router_->HandleIPCMessage(Forwarded(kTunnelsComponent, 11)));
  sender_->SetConnected(true);  // the reconnect's flush
  router_->FlushOutgoing();
  auto sent = sender_->SentJSON();
  ASSERT_EQ(sent.size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(sent[i]["n"], i + 1);
  auto s = router_->GetStats();
  // 3 from the interrupted flush and 8 from the next one: the 7 left over plus number 11. The
  // failed send counts as a routing error, not as a drop.
  EXPECT_EQ(s.outgoing_flushed_messages, 11u);
  EXPECT_EQ(s.routing_errors, 1u);
  EXPECT_EQ(s.outgoing_dropped_messages, 0u);
}

TEST_F(RouterTest, AMessageTheApplianceNeverTakesIsGivenUpAfterItsAttempts) {
  RouterConfig c;
  c.max_send_attempts = 2;
  StartAll(c);
  ASSERT_TRUE(router_->HandleIPCMessage(Forwarded(kTunnelsComponent, 1)));
  ASSERT_TRUE(router_->HandleIPCMessage(Forwarded(kTunnelsComponent, 2)));
  // Each round fails once on message 1 and leaves the connection down, so it has to be brought up
  // again and message 2 is not tried. The second failure uses up the two attempts: message 1 is
  // dropped and message 2 remains.
  for (int attempt = 0; attempt < 2; ++attempt) {
    sender_->SetConnected(true);
    sender_->FailAt(1);
    router_->FlushOutgoing();
  }
  EXPECT_EQ(router_->OutgoingQueueLength(), 1);
  sender_->SetConnected(true);
  router_->FlushOutgoing();
  auto sent = sender_->SentJSON();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["n"], 2);
  EXPECT_EQ(router_->GetStats().outgoing_dropped_messages, 1u);
}

TEST_F(RouterTest, WithoutAServerNothingStartsOrIsDelivered) {
  // A router of its own, without the fixture's server. Every call must report failure, and Stop()
  // must cope with a router whose Start() failed.
  Router r(RouterConfig{});
  EXPECT_FALSE(r.Start());
  EXPECT_FALSE(r.SendToComponent(kTunnelsComponent, "session_target", base::RawJson("{}")));
  EXPECT_FALSE(r.HealthCheck(kTunnelsComponent, 10ms));
  EXPECT_FALSE(r.HasRoute("undeclared"));
  r.Stop();
}

// Many tasks send to one component while it registers: every message
// arrives once, and each task's messages in the order it sent them.
TEST_F(RouterTest, RaceOfDeliveriesAndARegistrationKeepsEachSendersOrder) {
  RouterConfig c;
  // Far above the 4 * 200 = 800 messages of a round, so the limit drops nothing and a missing
  // message means a real loss.
  c.pending_limit = 100000;
  StartAll(c);
  constexpr int kThreads = 4, kEach = 200;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Holds the threads back until all exist, so that their sends overlap with the connecting and
    // registering below.
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) {
          auto data = base::RawJson(fmt::format(R"({{"t":{},"i":{}}})", t, i));
          EXPECT_TRUE(router_->SendToComponent(kActionsComponent, "race", std::move(data)));
        }
      });
    }
    go.store(true);
    // Connected here and not through the fixture's Register(), because the connection lasts for
    // one round only and is closed at its end.
    auto conn = PipeClient::Connect(server_->SocketPath());
    ASSERT_TRUE(conn);
    auto r = (*conn)->Register(kActionsComponent);
    ASSERT_TRUE(r && r->success);
    for (auto& s : senders) s.join();
    auto got = ReadN(**conn, kThreads * kEach, "race");
    ASSERT_EQ(got.size(), std::size_t{kThreads * kEach});
    std::vector<int> next(kThreads, 0);
    for (const auto& m : got) {
      auto j = base::ParseJson(m.data.text());
      ASSERT_TRUE(j);
      const int t = (*j)["t"], i = (*j)["i"];
      // Messages of different senders may mix freely, but each sender's own must count up without
      // a gap. If sender 2's number 5 came before its 4, next[2] would still be 4 and the check
      // would fail; a repeated message fails the same way.
      EXPECT_EQ(i, next[t]) << "sender " << t;
      next[t] = i + 1;
    }
    EXPECT_EQ(router_->PendingLength(kActionsComponent), 0u);
    // The component goes away; the next round holds again until it is back.
    (*conn)->Close();
    // Close() ends only the component's side; the server removes the record later on its own
    // thread. Without this wait the next round could still find the old connection and send into
    // it instead of having its messages held.
    ASSERT_TRUE(Eventually([&] { return !server_->IsClientConnected(kActionsComponent); }));
  }
}

// Component messages forwarded from many tasks while the WebSocket drops
// and comes back with a flush: nothing is lost and each task's messages
// reach the appliance in order.
TEST_F(RouterTest, RaceOfForwardsFlushesAndDropsLosesNothing) {
  RouterConfig c;
  // Both limits lie far above what the test can reach, so neither a full queue nor used-up
  // attempts may drop a message.
  c.outgoing_limit = 100000;
  c.max_send_attempts = 1000000;
  StartAll(c);
  constexpr int kThreads = 4, kEach = 300;
  std::atomic<bool> done{false};
  std::thread link([&] {
    int i = 0;
    while (!done.load()) {
      // Every third pass plans a break one to five sends ahead: i = 3 gives FailAt(4), i = 6 gives
      // FailAt(2), i = 15 gives FailAt(1). The breaks therefore hit flushes and direct forwards at
      // varying points.
      if (++i % 3 == 0) {
        sender_->FailAt(1 + i % 5);
      }
      sender_->SetConnected(true);
      router_->FlushOutgoing();
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto m = NewMessage("tunnel_status", kTunnelsComponent, "", base::RawJson(fmt::format(R"({{"t":{},"i":{}}})", t, i)));
        // Must succeed even when the connection breaks during this very send: the message then has
        // to wait in the queue for a later flush.
        EXPECT_TRUE(router_->HandleIPCMessage(*m));
      }
    });
  }
  // The senders finish before done is set, so the link goes on dropping and flushing for as long
  // as messages come in.
  for (auto& s : senders) s.join();
  done.store(true);
  link.join();
  // Clears a countdown the link may have left behind, which SetConnected() does not reset;
  // otherwise the last flush could break off and leave messages queued.
  sender_->FailAt(0);
  sender_->SetConnected(true);
  router_->FlushOutgoing();
  auto sent = sender_->SentJSON();
  // Exactly 4 * 300 = 1200: a lost message would make it fewer, one sent twice would make it more.
  ASSERT_EQ(sent.size(), std::size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const auto& j : sent) {
    const int t = j["t"], i = j["i"];
    EXPECT_EQ(i, next[t]) << "sender " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(router_->OutgoingQueueLength(), 0);
}

}  // namespace
}  // namespace ipc
