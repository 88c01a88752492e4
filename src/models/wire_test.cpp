// The JSON form of the records shared over the WebSocket and with the
// components: exact keys in order, members left out when empty, RFC 3339
// times, and decoding of what the appliance sends.
#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "models/component_action.h"
#include "models/monitoring.h"
#include "models/subscription.h"
#include "models/topology.h"

namespace models {
namespace {

// Gives a fixed instant s seconds after 2026-01-01T00:00:00Z, plus 5000 ns, shown at an offset of
// 3600 s. At(1) therefore encodes as 2026-01-01T01:00:01.000005+01:00; the odd fraction and the
// offset make a loss of either visible in the expected text.
base::Time At(int s) { return base::Time::FromUnix(1767225600 + s, 5000).In(3600); }

// Covers both directions of a component action, then the check on action names.
TEST(WireRecords, ComponentActions) {
  // The "extra" object matches no member and has to be skipped without failing the decode.
  auto m = Decode<ComponentActionMessage>(
      R"({"type":"component_action","vm_uuid":"vm-1","component":"quorvel-reporter","action":"restart",)"
      R"("request_id":"r-1","timeout":120,"extra":{"ignored":true}})");
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(*m, (ComponentActionMessage{"component_action", "vm-1", "quorvel-reporter", "restart", "r-1", 120}));
  // An empty vm_uuid keeps its key, while timeout 0 disappears.
  EXPECT_EQ(Encode(ComponentActionMessage{"component_action", "", "agent", "restart", "r", 0}),
            R"({"type":"component_action","vm_uuid":"","component":"agent","action":"restart","request_id":"r"})");
  // A value of the wrong JSON type is an error, not a conversion: 7 is no string, and 1.5 for the
  // integer timeout is refused instead of being cut to 1.
  EXPECT_FALSE(Decode<ComponentActionMessage>(R"({"action": 7})").has_value());
  EXPECT_FALSE(Decode<ComponentActionMessage>(R"({"timeout": 1.5})").has_value());

  ComponentActionResponse ok{std::string(kComponentActionResponseType), "vm-1", "reporter", "start", "r-1", true, ""};
  EXPECT_EQ(Encode(ok), R"({"type":"component_action_response","vm_uuid":"vm-1","component":"reporter",)"
                        R"("action":"start","request_id":"r-1","success":true})");
  // Copying the successful answer leaves success and error as the only differences. The false flag
  // must still be written, and the error text now appears where the empty one was omitted.
  ComponentActionResponse failed = ok;
  failed.success = false;
  failed.error = "no component named reporter";
  EXPECT_EQ(Encode(failed), R"({"type":"component_action_response","vm_uuid":"vm-1","component":"reporter",)"
                            R"("action":"start","request_id":"r-1","success":false,"error":"no component named reporter"})");

  for (const char* valid : {"restart", "stop", "start", "check_update"}) EXPECT_TRUE(IsValidComponentAction(valid));
  // Matching is exact: a capital letter, a trailing space or a hyphen in place of the underscore
  // each make a name invalid.
  for (const char* invalid : {"", "reboot", "Start", "restart ", "check-update"}) {
    EXPECT_FALSE(IsValidComponentAction(invalid)) << invalid;
  }
}

TEST(WireRecords, SubscriptionsAndHeartbeats) {
  // The initializers are positional, so reordering the struct's members would change what these
  // values mean.
  EXPECT_EQ(Encode(SubscriptionResponse{"subscription_response", "heartbeat", "subscribed", 30, "subscribed to heartbeat"}),
            R"({"type":"subscription_response","subscription":"heartbeat","status":"subscribed","interval":30,)"
            R"("message":"subscribed to heartbeat"})");
  EXPECT_EQ(Encode(SubscriptionResponse{"subscription_response", "", "error", 0, ""}),
            R"({"type":"subscription_response","subscription":"","status":"error","interval":0})");

  // The two times differ by a second, so swapping last_seen_at and timestamp would break the
  // expected text.
  HeartbeatMessage hb{"heartbeat", "heartbeat", AgentInfo{"uuid-1", "host", At(1), "online", true}, At(2)};
  EXPECT_EQ(Encode(hb), R"({"type":"heartbeat","subscription":"heartbeat","data":{"agent_id":"uuid-1",)"
                        R"("hostname":"host","last_seen_at":"2026-01-01T01:00:01.000005+01:00","status":"online",)"
                        R"("stats_enabled":true},"timestamp":"2026-01-01T01:00:02.000005+01:00"})");
  // Decoding the encoded text must restore every member, the microseconds included.
  auto back = Decode<HeartbeatMessage>(Encode(hb));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, hb);
  // A false flag is written: the heartbeat's members are always present.
  EXPECT_NE(Encode(AgentInfo{}).find(R"("stats_enabled":false)"), std::string::npos);
}

// Checks the monitoring configuration empty and filled, then a command with times as the appliance
// may send them.
TEST(WireRecords, Monitoring) {
  MonitoringConfig bare;
  EXPECT_EQ(Encode(bare), R"({"enabled":false,"check_interval":0,"retry_interval":0,"max_check_attempts":0,)"
                          R"("telegraf_enabled":false})");
  // The two checks fill complementary members: the disk check sets target and thresholds, the
  // script check sets command, arguments, interval and timeout. Each optional key is thereby seen
  // both present and absent, and the second check shows that enabled is written when false.
  MonitoringConfig full{true, 60, 15, 3, true,
                        {CheckDefinition{.name = "disk C", .type = std::string(kCheckDisk), .target = "C:",
                                         .warning = 80, .critical = 95, .enabled = true},
                         CheckDefinition{.name = "script", .type = std::string(kCheckScript), .command = "check.ps1",
                                         .arguments = {"-x"}, .interval = 300, .timeout = 30}},
                        "C:\\scripts"};
  // Thresholds set as 80 and 95 come out as 80.0 and 95.0, while interval and timeout stay plain
  // integers. The doubled backslash is JSON escaping, since this is a raw string; the member
  // itself holds a single one.
  EXPECT_EQ(Encode(full),
            R"({"enabled":true,"check_interval":60,"retry_interval":15,"max_check_attempts":3,"telegraf_enabled":true,)"
            R"("checks":[{"name":"disk C","type":"disk","target":"C:","warning":80.0,"critical":95.0,"enabled":true},)"
            R"({"name":"script","type":"script","command":"check.ps1","arguments":["-x"],"interval":300,"timeout":30,)"
            R"("enabled":false}],"scripts_path":"C:\\scripts"})");
  auto back = Decode<MonitoringConfig>(Encode(full));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, full);

  // The two times use different offsets on purpose: 02:00:00.5 at +02:00 is 00:00:00.5 UTC, the
  // same Unix second as the start plus 500000000 ns.
  auto cmd = Decode<MonitoringCommandMessage>(
      R"({"type":"monitoring_command","vm_uuid":"vm","command":"schedule_downtime","check_name":"cpu",)"
      R"("downtime_start":"2026-01-01T00:00:00Z","downtime_end":"2026-01-01T02:00:00.5+02:00","downtime_flexible":true})");
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  EXPECT_EQ(cmd->downtime_start, base::Time::FromUnix(1767225600));
  EXPECT_EQ(cmd->downtime_end, base::Time::FromUnix(1767225600, 500000000));
  EXPECT_TRUE(cmd->downtime_flexible);
  // The message has no such key, so the member keeps its default.
  EXPECT_FALSE(cmd->ack_sticky);
  // Downtime members that were never set leave no trace, times included.
  EXPECT_EQ(Encode(MonitoringCommandMessage{.type = "monitoring_command", .vm_uuid = "vm", .command = "ack"}),
            R"({"type":"monitoring_command","vm_uuid":"vm","command":"ack"})");
  // Text that is no RFC 3339 time fails the whole decode.
  EXPECT_FALSE(Decode<MonitoringCommandMessage>(R"({"downtime_start":"tomorrow"})").has_value());
}

// Runs one report through all nesting levels, from the report down to a process ancestor, then
// checks a bad map key and an alert.
TEST(WireRecords, Topology) {
  ServiceTopologyReport bare;
  EXPECT_EQ(Encode(bare), R"({"collection_mode":"","capabilities":{"topology":false,"connect_latency":false,)"
                          R"("connect_errors":false}})");

  // The ancestor leaves command_line, executable, user_id and username unset, and the trigger has
  // empty details; none of these may show up in the JSON.
  ProcessCausalityEvent origin{.process_id = 42,
                               .process_name = "svc.exe",
                               .ancestry_chain = {{.pid = 42, .ppid = 4, .name = "svc.exe", .start_time_at = At(0)}},
                               .execution_context = {.username = "SYSTEM"},
                               .trigger_info = TriggerInfo{"service", "Spooler", ""},
                               .timestamp_at = At(3)};
  // No latency is set, so stats must go straight from errors_by_errno to the window, which runs
  // from 01:00:00 to 01:01:00 local time.
  ServiceEdge edge{.source_service = "svc",
                   .source_service_type = "windows_service",
                   .destination_ip = "10.0.0.5",
                   .destination_port = 443,
                   .protocol = "tcp",
                   .stats = {.attempts = 3,
                             .successes = 2,
                             .errors = 1,
                             .errors_by_errno = {{10061, 1}},
                             .window_start_at = At(0),
                             .window_end_at = At(60)},
                   .origin_causality = {origin},
                   .dependency_encrypted = true};
  // The four flags are topology, connect_latency, connect_errors and dns_capture in member order;
  // the remaining three default to false. The two empty strings are kernel_version and ebpf_error,
  // both omitted.
  ServiceTopologyReport report{"ebpf", "", "", {true, true, false, true}, {edge}, {{"svc", "windows_service", "0.0.0.0", 80, "tcp"}}};
  EXPECT_EQ(Encode(report),
            R"({"collection_mode":"ebpf","capabilities":{"topology":true,"connect_latency":true,"connect_errors":false,)"
            R"("dns_capture":true},"edges":[{"source_service":"svc","source_service_type":"windows_service",)"
            R"("destination_ip":"10.0.0.5","destination_port":443,"protocol":"tcp","stats":{"attempts":3,"successes":2,)"
            R"("errors":1,"errors_by_errno":{"10061":1},"window_start_at":"2026-01-01T01:00:00.000005+01:00",)"
            R"("window_end_at":"2026-01-01T01:01:00.000005+01:00"},"origin_causality":[{"process_id":42,)"
            R"("process_name":"svc.exe","ancestry_chain":[{"pid":42,"ppid":4,"name":"svc.exe",)"
            R"("start_time_at":"2026-01-01T01:00:00.000005+01:00"}],"execution_context":{"username":"SYSTEM"},)"
            R"("trigger_info":{"trigger_type":"service","source":"Spooler"},"timestamp_at":"2026-01-01T01:00:03.000005+01:00"}],)"
            R"("dependency_encrypted":true}],"listeners":[{"service":"svc","service_type":"windows_service",)"
            R"("listen_ip":"0.0.0.0","listen_port":80,"protocol":"tcp"}]})");
  // The defaulted comparisons reach through every nested record, so this also proves that omitted
  // members return as their defaults and that "10061" becomes an integer key again.
  auto back = Decode<ServiceTopologyReport>(Encode(report));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, report);
  // An errno key that is no integer fails with the member's path.
  auto bad = Decode<ConnectionStats>(R"({"errors_by_errno":{"ECONNREFUSED":1}})");
  // Must stop the test on an unexpected success, since the next line reads the error.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("errors_by_errno"), std::string::npos) << bad.error().message();

  // 200 is converted to double for threshold, hence 200.0 in the expected text beside 250.5.
  ServiceAlert alert{"a-1", "latency", "warning", "svc", "windows_service", "10.0.0.5", 443, "tcp", "slow", 250.5, 200,
                     At(0), At(9), 4};
  EXPECT_EQ(Encode(alert),
            R"({"id":"a-1","type":"latency","severity":"warning","source_service":"svc",)"
            R"("source_service_type":"windows_service","destination_ip":"10.0.0.5","destination_port":443,)"
            R"("protocol":"tcp","message":"slow","value":250.5,"threshold":200.0,)"
            R"("first_seen_at":"2026-01-01T01:00:00.000005+01:00","last_seen_at":"2026-01-01T01:00:09.000005+01:00",)"
            R"("count":4})");
}

}  // namespace
}  // namespace models
