/*
 * Checks the JSON form of a session request in both directions, and the choice of tunnel address.
 * A literal request is decoded, compared member by member, then encoded and decoded again; a
 * nearly empty message is encoded to see which keys remain. The tests share just the constant
 * request text, so they can run in any order.
 */
#include "vesk/session_message.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace vesk {
namespace {

// A shell session request as the gateway sends it.
constexpr char kShellRequest[] = R"({
  "type": "prepare_session",
  "session_id": "s-1",
  "target": {"target_id": "agent-1", "proto": "ssh", "hostname": "web01", "vm_ips": ["10.0.0.5"],
             "client_trigram": "abc", "ssh_user": "ops", "port": 22,
             "target_config": {"session_id": "s-1", "target_type": "vm", "target_host": "10.0.0.5",
                               "target_port": 22, "allowed_hosts": "10.0.0.0/24", "width": 1280,
                               "height": 720, "max_duration_secs": 3600, "enable_tabs": true}},
  "signed_grant": "grant",
  "jwt_token": "a.b.c",
  "jump_proxy_url": "wss://jump.example/p",
  "jump_proxy_tunnel_url": "wss://jump.example/t",
  "ttl": 300,
  "created_at": "2026-12-26T19:00:00.5Z",
  "shell_mode": true,
  "shell_credentials": {"username": "ops", "password": "pw", "client_ip": "192.0.2.1"},
  "idle_timeout_secs": 600,
  "user_email": "ops@example.test"
})";

TEST(SessionMessageTest, ARequestDecodesWithItsTargetAndCredentials) {
  auto m = models::Decode<SessionMessage>(kShellRequest);
  // ASSERT ends the test here on a failed decode, before the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, kTypePrepareSession);
  EXPECT_EQ(m->session_id, "s-1");
  EXPECT_EQ(m->target.target_id, "agent-1");
  EXPECT_EQ(m->target.proto, "ssh");
  EXPECT_EQ(m->target.vm_ips, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(m->target.port, 22);
  ASSERT_TRUE(m->target.target_config);
  EXPECT_EQ(m->target.target_config->target_port, 22);
  EXPECT_EQ(m->target.target_config->max_duration_secs, 3600);
  EXPECT_TRUE(m->target.target_config->enable_tabs);
  EXPECT_EQ(m->ttl, 300);
  // The fraction keeps its half second and prints without trailing zeros, as .5.
  EXPECT_EQ(m->created_at.FormatRFC3339Nano(), "2026-12-26T19:00:00.5Z");
  EXPECT_TRUE(m->shell_mode);
  ASSERT_TRUE(m->shell_credentials);
  EXPECT_EQ(m->shell_credentials->password, "pw");
  EXPECT_EQ(m->idle_timeout_secs, 600);

  // Encoding and decoding again keeps every field.
  auto again = models::Decode<SessionMessage>(models::Encode(*m));
  ASSERT_TRUE(again) << again.error().message();
  // Both sides went through the same field list, so a member missing from it would hold its
  // default in each and still compare equal. A new member therefore needs its own expectation
  // above.
  EXPECT_EQ(*again, *m);
}

TEST(SessionMessageTest, EmptyOptionalFieldsAreOmitted) {
  SessionMessage m;
  m.type = std::string(kTypePrepareSession);
  m.session_id = "s-2";
  auto json = base::ParseJson(models::Encode(m));
  ASSERT_TRUE(json);
  for (const char* key : {"shell_mode", "shell_credentials", "idle_timeout_secs", "user_uuid", "user_email",
                          "client_ip"}) {
    EXPECT_FALSE(json->contains(key)) << key;
  }
  // target itself has no kOmitEmpty, so the default Target is still written as an object, and its
  // flagged keys are looked up inside it.
  for (const char* key : {"ssh_user", "tcp_remote", "rdp_user", "port", "os_family", "target_config"}) {
    EXPECT_FALSE((*json)["target"].contains(key)) << key;
  }
  // The counterpart: an unflagged key stays even though its string is empty.
  EXPECT_TRUE(json->contains("jump_proxy_tunnel_url"));
}

TEST(SessionMessageTest, TheTunnelURLIsTheTunnelAddressElseTheJumpProxy) {
  SessionMessage m;
  m.jump_proxy_url = "wss://jump/p";
  // An empty tunnel address counts as none, so the proxy address is returned until the other is
  // set.
  EXPECT_EQ(m.GetTunnelURL(), "wss://jump/p");
  m.jump_proxy_tunnel_url = "wss://jump/t";
  EXPECT_EQ(m.GetTunnelURL(), "wss://jump/t");
}

}  // namespace
}  // namespace vesk
