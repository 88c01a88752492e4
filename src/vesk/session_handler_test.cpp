// The session handler with verification against the stand-in appliance
// over real TLS, and the callback it hands verified requests to.
#include "vesk/session_handler.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "logger/logger.h"
#include "support/appliance.h"
#include "support/log_capture.h"
#include "vesk/test_appliance.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using base::Json;

using testing::kAgentKey;
constexpr char kUUID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOtherUUID[] = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
// Secrets of the requests below: never in a log line or an error text.
constexpr char kJWT[] = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzZXNzIn0.c2lnbmF0dXJl";
constexpr char kGrant[] = "grant-Zq81-secret";
constexpr char kPassword[] = "pw-Hunter2-secret";

// A shell session request for `target` as the gateway sends it.
Json Request(const std::string& session_id, const std::string& target = kUUID) {
  return Json{{"type", "prepare_session"},
              {"session_id", session_id},
              {"target", {{"target_id", target}, {"proto", "ssh"}, {"hostname", "web01"},
                          {"vm_ips", {"10.0.0.5"}}, {"client_trigram", "abc"}, {"port", 22}}},
              {"signed_grant", kGrant},
              {"jwt_token", kJWT},
              {"jump_proxy_url", "wss://jump.example/p"},
              {"jump_proxy_tunnel_url", "wss://jump.example/t"},
              {"ttl", 300},
              {"created_at", "2026-12-26T19:00:00Z"},
              {"shell_mode", true},
              {"shell_credentials", {{"username", "ops"}, {"password", kPassword}}}};
}

Json Envelope(const Json& data, const std::string& subscription = "vesk") {
  return Json{{"type", "vesk"}, {"uuid", kUUID}, {"subscription", subscription}, {"data", data},
              {"timestamp", "2026-12-26T19:00:01Z"}};
}

using testsupport::LogCapture;

// What the callback received.
class Sink {
 public:
  SessionCallback Callback() {
    return [this](const SessionMessage& m) -> base::Status {
      std::lock_guard lock(mu_);
      got_.push_back(m);
      if (!fail_with_.empty()) return base::Fail(fail_with_);
      return base::Ok();
    };
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(text);
  }
  std::vector<SessionMessage> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<SessionMessage> got_;
  std::string fail_with_;
};

class SessionHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = testing::SharedAppliance(); }
  void SetUp() override {
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(app_->Reset());
    // The appliance knows two sessions of this agent and one of another.
    ASSERT_TRUE(app_->SetData("sessions", Json{{"sess-1", {{"agent_uuid", kUUID}, {"username", "alice"},
                                                           {"protocol", "ssh"}, {"remote_port", 22}}},
                                               {"sess-2", {{"agent_uuid", kUUID}}},
                                               {"sess-9", {{"agent_uuid", kOtherUUID}}}}));
  }

  SessionHandlerConfig Config() {
    SessionHandlerConfig c;
    c.agent_uuid = kUUID;
    c.bios_uuid = "bios-1";
    c.appliance_url = app_->BaseURL() + "/";
    c.api_key = kAgentKey;
    c.version = "1.2.3";
    c.build_id = "b77";
    return c;
  }

  std::shared_ptr<SessionHandler> Make(SessionHandlerConfig c) {
    auto h = NewSessionHandler(c);
    EXPECT_TRUE(h) << h.error().message();
    if (!h) return nullptr;
    (*h)->SetSessionCallback(sink_.Callback());
    return *h;
  }

  size_t Verifications() {
    auto r = app_->Requests("session_verify");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->size() : 0;
  }

  static testsupport::Appliance* app_;
  Sink sink_;
};

testsupport::Appliance* SessionHandlerTest::app_ = nullptr;

TEST_F(SessionHandlerTest, BothFormsAreVerifiedAndHandedOnWhole) {
  LogCapture log;
  auto h = Make(Config());
  ASSERT_TRUE(h);
  ASSERT_NE(h->ApplianceClient(), nullptr);
  ASSERT_TRUE(h->HandleMessage(Request("sess-1").dump()));
  ASSERT_TRUE(h->HandleMessage(Envelope(Request("sess-2")).dump()));
  // An empty target ID passes the comparison.
  ASSERT_TRUE(h->HandleMessage(Request("sess-1", "").dump()));
  EXPECT_EQ(Verifications(), 3u);

  auto got = sink_.Got();
  ASSERT_EQ(got.size(), 3u);
  auto want = models::Decode<SessionMessage>(Request("sess-1").dump());
  ASSERT_TRUE(want);
  EXPECT_EQ(got[0], *want);  // credentials, grant and token included
  EXPECT_EQ(got[1].session_id, "sess-2");
  EXPECT_EQ(got[1].jwt_token, kJWT);
  ASSERT_TRUE(got[1].shell_credentials);
  EXPECT_EQ(got[1].shell_credentials->password, kPassword);
  EXPECT_EQ(got[1].GetTunnelURL(), "wss://jump.example/t");
  EXPECT_EQ(got[2].target.target_id, "");

  const std::string text = log.Text();
  EXPECT_NE(text.find("sess-1"), std::string::npos);
  EXPECT_NE(text.find("alice"), std::string::npos);  // the verified user
  for (const char* secret : {kJWT, kGrant, kPassword, kAgentKey}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

TEST_F(SessionHandlerTest, RefusalsPassNothingOn) {
  struct Case {
    const char* name;
    std::string payload;
    const char* answers;  // script of the verification; empty = the stand-in's own answer
    const char* error;    // part of the error text
  };
  const Case cases[] = {
      {"unknown to the appliance", Request("sess-7").dump(), "", "did not authorise session sess-7: unknown session"},
      {"another agent's session", Request("sess-9").dump(), "", "session belongs to another agent"},
      {"refused without a reason", Request("sess-1").dump(), R"([{"body": {"authorized": false}}])",
       "did not authorise session sess-1: the appliance gave no reason"},
      {"401", Request("sess-1").dump(), R"([{"status": 401, "body": {"authorized": true}}])", "401 unauthorized"},
      {"503", Request("sess-1").dump(), R"([{"status": 503, "body": "maintenance"}])", "HTTP 503: maintenance"},
      {"authorised for another target", Request("sess-1", kOtherUUID).dump(), "",
       "is for agent 6fa459ea-ee8a-3ca4-894e-db77e160355e, not this agent"},
      {"a session ID the appliance is not asked about", Request("sess.1").dump(), "", "the session ID holds"},
  };
  LogCapture log;
  auto h = Make(Config());
  ASSERT_TRUE(h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.answers) {
      ASSERT_TRUE(app_->Script("session_verify", Json::parse(c.answers)));
    }
    auto st = h->HandleMessage(c.payload);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    for (const char* secret : {kJWT, kGrant, kPassword}) {
      EXPECT_EQ(st.error().message().find(secret), std::string::npos) << st.error().message();
    }
  }
  EXPECT_TRUE(sink_.Got().empty());
  const std::string text = log.Text();
  for (const char* secret : {kJWT, kGrant, kPassword, kAgentKey}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

TEST_F(SessionHandlerTest, VerificationThatCannotBeDoneRefusesEverything) {
  // No appliance address (blank counts as none).
  auto c = Config();
  c.appliance_url = "  ";
  auto h = Make(c);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ApplianceClient(), nullptr);
  auto st = h->HandleMessage(Request("sess-1").dump());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoVerifier)) << st.error().message();
  st = h->HandleMessage(Envelope(Request("sess-1")).dump());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoVerifier)) << st.error().message();

  // No agent UUID.
  c = Config();
  c.agent_uuid.clear();
  h = Make(c);
  ASSERT_TRUE(h);
  st = h->HandleMessage(Request("sess-1").dump());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoAgentUUID)) << st.error().message();

  // An appliance client that cannot be built fails the handler.
  c = Config();
  c.api_key.clear();
  EXPECT_FALSE(NewSessionHandler(c));

  EXPECT_TRUE(sink_.Got().empty());
  EXPECT_EQ(Verifications(), 0u);
}

TEST_F(SessionHandlerTest, MessagesThatAreNoSessionRequest) {
  LogCapture log;
  auto h = Make(Config());
  ASSERT_TRUE(h);
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {"another subscription", Envelope(Request("sess-1"), "heartbeat").dump(), true},
      {"another type inside", Envelope(Json{{"type", "other"}, {"session_id", "sess-1"}}).dump(), true},
      {"another top-level type", Json{{"type", "other"}}.dump(), true},
      {"not JSON", "{\"type\": ", false},
      {"a JSON list", "[1, 2]", false},
      // A session request that does not decode is refused, never taken for
      // something else.
      {"a request whose TTL is a text",
       [] {
         Json r = Request("sess-1");
         r["ttl"] = "300";
         return r.dump();
       }(),
       false},
      {"a gateway payload that is not JSON", Envelope(std::string(kJWT) + "-not-json").dump(), false},
      {"a gateway payload that does not decode",
       [] {
         Json r = Request("sess-1");
         r["target"] = "web01";
         return Envelope(r).dump();
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = h->HandleMessage(c.payload);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? std::string("no error") : st.error().message());
    if (!st) {
      EXPECT_EQ(st.error().message().find(kJWT), std::string::npos) << st.error().message();
    }
  }
  EXPECT_TRUE(sink_.Got().empty());
  EXPECT_EQ(Verifications(), 0u);
  const std::string text = log.Text();
  EXPECT_EQ(text.find(kJWT), std::string::npos) << text;
}

TEST_F(SessionHandlerTest, TheCallbackDecidesTheResult) {
  // Without verification nothing is asked; the callback's error is the result.
  auto c = Config();
  c.enable_verification = false;
  auto h = Make(c);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ApplianceClient(), nullptr);
  ASSERT_TRUE(h->HandleMessage(Request("sess-7", kOtherUUID).dump()));
  sink_.FailWith("the tunnels component is not running");
  auto st = h->HandleMessage(Request("sess-8").dump());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the tunnels component is not running");
  EXPECT_EQ(sink_.Got().size(), 2u);
  EXPECT_EQ(Verifications(), 0u);

  // A verified request that nobody takes is not reported as handled.
  auto bare = NewSessionHandler(Config());
  ASSERT_TRUE(bare);
  st = (*bare)->HandleMessage(Request("sess-1").dump());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoSessionSink)) << st.error().message();
}

}  // namespace
}  // namespace vesk
