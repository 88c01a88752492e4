#include <gtest/gtest.h>

#include "base/json.h"
#include "base/raw_json.h"
#include "models/agent_status.h"
#include "models/server_config.h"

namespace models {
namespace {

base::Time At(int s) { return base::Time::FromUnix(1767225600 + s, 5000).In(3600); }

TEST(ServerConfigTest, DecodesKnownMembersAndIgnoresOthers) {
  auto c = Decode<ServerConfig>(R"({
    "tenant_uuid": "t-1", "debug_mode": true, "report_interval": 120,
    "monitoring_enabled": true, "auto_update": true, "topology_discovery_enabled": true,
    "process_tracking_enabled": true, "jump_proxy_url": "wss://jp", "jump_proxy_tunnel_url": "wss://tun",
    "tunnel_token": "tok", "persistent_tunnel_enabled": false,
    "something_new": {"nested": [1, 2]}, "report_mode": null})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->tenant_uuid, "t-1");
  EXPECT_TRUE(c->debug_mode);
  EXPECT_EQ(c->report_interval, 120);
  EXPECT_TRUE(c->monitoring_enabled && c->auto_update && c->topology_discovery_enabled &&
              c->process_tracking_enabled);
  EXPECT_EQ(c->jump_proxy_url, "wss://jp");
  EXPECT_EQ(c->jump_proxy_tunnel_url, "wss://tun");
  EXPECT_EQ(c->tunnel_token, "tok");
  EXPECT_FALSE(c->IsPersistentTunnelEnabled());

  // Round trip through the encoder.
  auto again = Decode<ServerConfig>(Encode(*c));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
}

TEST(ServerConfigTest, MissingAndNullMembersKeepZeroValues) {
  auto c = Decode<ServerConfig>(R"({"tenant_uuid": null, "monitoring_enabled": null})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ServerConfig{});
  EXPECT_TRUE(c->IsPersistentTunnelEnabled());  // a missing switch counts as on
  EXPECT_EQ(Encode(*c).find("persistent_tunnel_enabled"), std::string::npos);
}

TEST(ServerConfigTest, RejectsMalformedInputWithoutQuotingIt) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"not json", "secret-token-xyz not json"},
      {"array", R"(["secret-token-xyz"])"},
      {"string for bool", R"({"monitoring_enabled": "secret-token-xyz"})"},
      {"float for integer", R"({"report_interval": 1.5})"},
      {"number for text", R"({"tunnel_token": 7})"},
      {"empty", ""},
  };
  for (const auto& tc : cases) {
    auto c = Decode<ServerConfig>(tc.body);
    ASSERT_FALSE(c) << tc.name;
    EXPECT_EQ(c.error().message().find("secret-token-xyz"), std::string::npos) << tc.name;
    EXPECT_NE(c.error().message().find("server configuration"), std::string::npos) << tc.name;
  }
}

AgentStatusPayload FullPayload() {
  AgentStatusPayload p;
  p.agent_uuid = "u-1";
  p.timestamp = At(10);
  p.agent = AgentStatus{.pid = 42, .state = "running", .cpu_percent = 1.5, .memory_bytes = 1000,
                        .memory_percent = 0.25, .started_at = At(0), .uptime_seconds = 10,
                        .version = "1.2.3", .build_id = "b", .task_count = 7, .cpu_count = 8,
                        .update_channel = "stable", .proxy_url = "http://***@proxy:3128",
                        .tunnel_state = "connected", .tunnel_target = "host:22",
                        .resource_control_available = false, .resource_control_reason = "none"};
  p.system_services = {SystemServiceStatus{.name = "svc", .pid = 3, .state = "running", .started_at = At(1),
                                           .uptime_seconds = 9, .version = "v1"}};
  p.subprocesses = {SubprocessStatus{.name = "quorvel-actions", .pid = 5, .state = "running",
                                     .restart_count = 2, .last_exit_code = 1, .circuit_breaker_state = "closed",
                                     .extra = {{"busy", base::RawJson("3")}, {"tags", base::RawJson(R"({"b":1,"a":[true,null]})")}}}};
  p.changes = {AgentStatusChange{.timestamp = At(2), .name = "quorvel-actions", .change_type = "started",
                                 .new_value = "running"}};
  p.metrics = {{"quorvel-agent", {AgentMetricPoint{At(3), 2.5, 77}, AgentMetricPoint{At(4), 3, 78}}}};
  p.websocket_stats = WebSocketConnectionStats{.connected = true, .connected_since = At(1), .total_connections = 1};
  p.ipc_router_stats = IPCRouterStats{.messages_from_ws = 1, .outgoing_queue_length = 2};
  return p;
}

TEST(AgentStatusPayloadTest, EncodesInFieldOrderAndRoundTrips) {
  auto p = FullPayload();
  std::string text = Encode(p);
  auto j = base::ParseOrderedJson(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_uuid", "timestamp", "agent", "system_services", "subprocesses",
                                            "changes", "metrics", "websocket_stats", "ipc_router_stats"}));
  EXPECT_EQ((*j)["timestamp"], "2026-01-01T01:00:10.000005+01:00");
  EXPECT_EQ((*j)["subprocesses"][0]["extra"]["busy"], 3);
  EXPECT_EQ(base::DumpJson((*j)["subprocesses"][0]["extra"]["tags"]), R"({"b":1,"a":[true,null]})");
  EXPECT_EQ((*j)["ipc_router_stats"].size(), 11u);

  auto back = Decode<AgentStatusPayload>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
}

TEST(AgentStatusPayloadTest, OmitsEmptyMembers) {
  AgentStatusPayload p;
  p.agent_uuid = "u-1";
  p.subprocesses = {SubprocessStatus{.name = "quorvel-reporter", .state = "not_running"}};
  p.changes = {AgentStatusChange{.name = "x", .change_type = "stopped"}};
  auto j = base::ParseJson(Encode(p));
  ASSERT_TRUE(j);
  for (const char* key : {"system_services", "metrics", "websocket_stats", "ipc_router_stats"})
    EXPECT_FALSE(j->contains(key)) << key;
  const auto& sub = (*j)["subprocesses"][0];
  for (const char* key : {"started_at", "last_exit_code", "circuit_breaker_state", "version", "build_id",
                          "update_channel", "extra"})
    EXPECT_FALSE(sub.contains(key)) << key;
  EXPECT_TRUE(sub.contains("restart_count"));
  EXPECT_FALSE((*j)["changes"][0].contains("exit_code"));
  EXPECT_TRUE((*j)["agent"].contains("started_at"));  // the agent block writes every member

  // No subprocesses: still an empty list, never absent.
  p.subprocesses.clear();
  j = base::ParseJson(Encode(p));
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->contains("subprocesses"));
  EXPECT_TRUE((*j)["subprocesses"].is_array());
  EXPECT_TRUE((*j)["subprocesses"].empty());
}

}  // namespace
}  // namespace models
