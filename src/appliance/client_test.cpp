// Session verification against the stand-in appliance over real TLS.
#include "appliance/client.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "providers/quorvel/client.h"
#include "support/appliance.h"

namespace appliance {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr char kAgentKey[] = "k3y-Secret-Value-0042";
// 36 bytes of hex digits and "-", so it passes both validators. JSON texts further down spell it
// out again and must change along with it.
constexpr char kUUID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs each text through both validators, since their rules differ in two points: the length limit
// (128 against 64 bytes) and the underscore, which only session IDs may hold.
TEST(Validators, SessionIDAndAgentUUID) {
  struct Case {
    const char* name;
    // A std::string, because a C string would end at the embedded NUL and "sess" alone would pass.
    std::string text;
    bool session_ok;
    bool uuid_ok;
  };
  // Lengths are tested on both sides of each limit. The literal with accented letters is split
  // after \xa9 because the "a" that follows is a hex digit and would be read as part of the
  // escape.
  const Case cases[] = {
      {"plain UUID", kUUID, true, true},
      {"128 bytes", std::string(128, 'a'), true, false},
      {"129 bytes", std::string(129, 'a'), false, false},
      {"64 bytes", std::string(64, '7'), true, true},
      {"65 bytes", std::string(65, '7'), true, false},
      {"underscore", "sess_1", true, false},
      {"dot", "sess.1", false, false},
      {"blank", "sess 1", false, false},
      {"slash", "../x", false, false},
      {"line feed", "sess\n1", false, false},
      {"NUL", std::string("sess\0x", 6), false, false},
      {"letters outside ASCII", "s\xc3\xa9" "ance-\xd0\xb6-\xe4\xbc\x9a\xe8\xaf\x9d", true, true},
      {"digits outside ASCII", "\xd9\xa3\xd9\xa4-\xe0\xa5\xa7", true, true},
      {"a symbol outside ASCII", "sess\xe2\x82\xac", false, false},
      {"not UTF-8", "sess\xff", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(ValidateSessionID(c.text)), c.session_ok);
    EXPECT_EQ(static_cast<bool>(ValidateAgentUUID(c.text)), c.uuid_ok);
  }
  // The errors never quote what they refuse.
  auto err = ValidateSessionID("bad.id-with-secret");
  // The dot gets this ID refused, while the word searched for below stands elsewhere in it.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().find("secret"), std::string::npos) << err.error().message();
}

// Each half leaves out one setting and looks for the words that name it, so a failure for the
// other reason does not pass.
TEST(NewClient, NeedsAddressAndKey) {
  ClientConfig c;
  c.api_key = kAgentKey;
  // Trimming leaves "/", and dropping the slash leaves nothing, so this counts as no address.
  c.base_url = " / ";
  auto r = NewClient(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("appliance address"), std::string::npos) << r.error().message();
  // With a usable address the key check is reached. Nothing connects to this port, as building a
  // client sends no request.
  c.base_url = "https://127.0.0.1:1";
  c.api_key.clear();
  r = NewClient(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("agent key"), std::string::npos) << r.error().message();
}

class VerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::ApplianceOptions o;
    o.agent_key = kAgentKey;
    auto a = testsupport::Appliance::Start(o);
    // A failed assertion leaves this function with app_ still null; SetUp then stops each test
    // before it uses the pointer.
    ASSERT_TRUE(a) << a.error().message();
    app_ = a->release();
    setenv("SSL_CERT_FILE", app_->CAFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(app_->Reset());
  }

  std::shared_ptr<Client> MakeClient(std::string base_url = {}, std::chrono::milliseconds timeout = 5s) {
    ClientConfig c;
    c.base_url = base_url.empty() ? app_->BaseURL() : base_url;
    c.api_key = kAgentKey;
    c.timeout = timeout;
    c.version = "1.2.3";
    c.build_id = "b77";
    c.bios_uuid = "bios-1";
    c.agent_uuid = kUUID;
    auto r = NewClient(c);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  Json Log() {
    auto r = app_->Requests("session_verify");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json::array();
  }

  static testsupport::Appliance* app_;
};

testsupport::Appliance* VerifyTest::app_ = nullptr;

TEST_F(VerifyTest, AuthorisedSessionAndWhatTheRequestCarries) {
  // Every field but the reason is given a value, so a swapped or missing key in the decoding shows
  // up below.
  ASSERT_TRUE(app_->SetData("sessions", Json::parse(R"({"sess-1": {"agent_uuid": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "username": "alice", "user_id": "u-9", "protocol": "ssh", "remote_port": 22, "expires_at": 1767225600}})")));
  // A blank and trailing slashes around the address do not reach the URL.
  auto client = MakeClient(" " + app_->BaseURL() + "// ");
  ASSERT_TRUE(client);
  // Trimming removes the outer blanks first, which bares the two slashes for the loop that drops
  // them.
  EXPECT_EQ(client->BaseURL(), app_->BaseURL());
  auto r = client->VerifySession(base::Context::Background(), "sess-1", kUUID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->authorized);
  EXPECT_EQ(r->session_id, "sess-1");
  EXPECT_EQ(r->username, "alice");
  EXPECT_EQ(r->user_id, "u-9");
  EXPECT_EQ(r->protocol, "ssh");
  EXPECT_EQ(r->remote_port, 22);
  EXPECT_EQ(r->expires_at, 1767225600);
  // The session has no reason, so the field keeps its default.
  EXPECT_EQ(r->reason, "");

  Json log = Log();
  // Asserted, not just expected, because log[0] is read next.
  ASSERT_EQ(log.size(), 1u);
  const Json& req = log[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], kVerifySessionPath);
  EXPECT_EQ(req["json"], Json::parse(R"({"session_id": "sess-1", "agent_uuid": "0f8fad5b-d9cb-469f-a165-70867728950e"})"));
  EXPECT_EQ(req["headers"].value("Content-Type", ""), "application/json");
  EXPECT_EQ(req["headers"].value("X-Agent-UUID", ""), kUUID);
  EXPECT_EQ(req["headers"].value("User-Agent", ""),
            quorvel::DefaultUserAgent("1.2.3", "b77", "bios-1", kUUID));
  // The agent key goes with no request of this client.
  EXPECT_FALSE(req["headers"].contains("Authorization"));
  EXPECT_EQ(req["body"].get<std::string>().find(kAgentKey), std::string::npos);
}

// Covers the three ways a call can end once an answer has arrived: a verdict, a refused status, or
// a 200 that does not decode. A refusal such as "unknown session" counts as success with
// authorized false. The 401 case claims authorized true in its body to show that the status wins.
TEST_F(VerifyTest, AnswersAndFailures) {
  struct Case {
    const char* name;
    const char* answers;  // script of the endpoint; empty = the stand-in's own answer
    bool ok;
    bool authorized;
    const char* reason;
    const char* error_prefix;  // of the error text when failing
    bool unauthorized;         // ErrUnauthorized in the chain
  };
  const Case cases[] = {
      {"unknown session", "", true, false, "unknown session", "", false},
      {"refused without a reason", R"([{"body": {"authorized": false}}])", true, false, "", "", false},
      {"401 with a JSON reason", R"([{"status": 401, "body": {"authorized": true, "reason": "token expired"}}])",
       false, false, "", "the appliance refused", true},
      {"403 with its body", R"([{"status": 403, "body": "session revoked"}])", false, false, "",
       "HTTP 403: session revoked", false},
      {"500 with a masked body", R"([{"status": 500, "body": "{\"jwt_token\": \"eyJsecret\", \"error\": \"boom\"}"}])", false,
       false, "", R"(HTTP 500: {"jwt_token":"[REDACTED]","error":"boom"})", false},
      {"200 that is not JSON", R"([{"body": "<html>"}])", false, false, "", "verify session: the appliance's answer",
       false},
      {"200 with a wrong type", R"([{"body": {"authorized": "yes"}}])", false, false, "",
       "verify session: the appliance's answer", false},
  };
  auto client = MakeClient();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the request logged by the previous case, so the count below is for this one alone.
    ASSERT_TRUE(app_->Reset());
    if (*c.answers) {
      ASSERT_TRUE(app_->Script("session_verify", Json::parse(c.answers)));
    }
    auto r = client->VerifySession(base::Context::Background(), "sess-2", kUUID);
    // Exactly one request even after a 500: the client does not retry.
    EXPECT_EQ(Log().size(), 1u);
    // Must stop the test on a mismatch, because the lines below read either the value or the
    // error, and only one exists.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? std::string("no error") : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->authorized, c.authorized);
      EXPECT_EQ(r->reason, c.reason);
      continue;
    }
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
    EXPECT_EQ(r.error().Is(ErrUnauthorized), c.unauthorized) << r.error().message();
    // Checked for every failing case, though only the 500 body holds the token.
    EXPECT_EQ(r.error().message().find("eyJsecret"), std::string::npos) << r.error().message();
  }
  // A 403 keeps its status as a detail.
  ASSERT_TRUE(app_->Script("session_verify", Json::parse(R"([{"status": 403, "body": "no"}])")));
  // The same client is used again after the failures above, which leave nothing behind in it.
  auto r = client->VerifySession(base::Context::Background(), "sess-2", kUUID);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<quorvel::HTTPStatusError>(), nullptr);
  EXPECT_EQ(r.error().As<quorvel::HTTPStatusError>()->status, 403);
}

// Each pair breaks one rule in one identity and keeps the other valid, so both checks in
// VerifySession are shown to stop the call.
TEST_F(VerifyTest, RefusedIdentitiesSendNothing) {
  auto client = MakeClient();
  ASSERT_TRUE(client);
  const std::pair<std::string, std::string> cases[] = {
      {std::string(129, 's'), kUUID},
      {"sess.1", kUUID},
      {"sess 1", kUUID},
      {"sess-1", "0f8fad5b_d9cb"},
      {"sess-1", ""},
  };
  for (const auto& [session, uuid] : cases) {
    SCOPED_TRACE(session + " / " + uuid);
    auto r = client->VerifySession(base::Context::Background(), session, uuid);
    EXPECT_FALSE(r);
  }
  // The log is not reset inside the loop, so this zero covers all five calls.
  EXPECT_EQ(Log().size(), 0u);
  // The longest session ID is asked about.
  auto r = client->VerifySession(base::Context::Background(), std::string(128, 's'), kUUID);
  ASSERT_TRUE(r) << r.error().message();
  // Also shows that the log does record requests, which gives the zero above its meaning.
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(VerifyTest, TransportFailuresAndTheTimeLimit) {
  // Nothing listens there: a loopback port that was just free.
  auto closed = MakeClient("https://127.0.0.1:9");
  ASSERT_TRUE(closed);
  auto r = closed->VerifySession(base::Context::Background(), "sess-3", kUUID);
  ASSERT_FALSE(r);
  // The prefix shows that the error names the address that was tried.
  EXPECT_TRUE(r.error().message().starts_with("verify session: POST https://127.0.0.1:9")) << r.error().message();

  // An answer that comes too late fails the call within its limit.
  ASSERT_TRUE(app_->Script("session_verify", Json::parse(R"([{"delay_ms": 3000, "body": {"authorized": true}}])")));
  // The answer takes 3000 ms and the limit is 200 ms. Had the limit no effect, the scripted answer
  // would arrive and the call would succeed, so the failure alone proves it.
  auto slow = MakeClient({}, 200ms);
  ASSERT_TRUE(slow);
  r = slow->VerifySession(base::Context::Background(), "sess-3", kUUID);
  EXPECT_FALSE(r);
  // So does a caller's context that ends first.
  ASSERT_TRUE(app_->Script("session_verify", Json::parse(R"([{"delay_ms": 3000, "body": {"authorized": true}}])")));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  // This client has the 5 s limit, longer than the 3 s delay, so only the context's 200 ms can end
  // the call.
  r = MakeClient()->VerifySession(ctx, "sess-3", kUUID);
  cancel();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace appliance
