// The gateway's wake-up poll against the stand-in (the gateway's route on
// its HTTPS port), over real TLS.
#include "vesk/client.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/appliance.h"
#include "vesk/test_appliance.h"
#include "support/scoped_env.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr char kUUID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kUserAgent[] = "quorvel-agent/1.2.3; b77; rest";

TEST(GatewayAddress, BuiltInUnlessTheVariableSaysOtherwise) {
  {
    testsupport::ScopedEnv env(kGatewayURLEnv, nullptr);
    EXPECT_EQ(GatewayURL(), kBuiltInGatewayURL);
    EXPECT_EQ(NewClient("", kUserAgent)->BaseURL(), kBuiltInGatewayURL);
    EXPECT_EQ(NewClient(" https://gw.example/// ", kUserAgent)->BaseURL(), "https://gw.example");
    EXPECT_EQ(NewClient("", kUserAgent)->Timeout(), 5s);
  }
  {
    testsupport::ScopedEnv env(kGatewayURLEnv, "  ");
    EXPECT_EQ(GatewayURL(), kBuiltInGatewayURL);
  }
  {
    testsupport::ScopedEnv env(kGatewayURLEnv, " https://127.0.0.1:4443/ ");
    EXPECT_EQ(GatewayURL(), "https://127.0.0.1:4443");
    EXPECT_EQ(NewClient(" ", kUserAgent)->BaseURL(), "https://127.0.0.1:4443");
    // A given address wins over the variable.
    EXPECT_EQ(NewClient("https://gw.example", kUserAgent)->BaseURL(), "https://gw.example");
  }
}

TEST(GatewayAddress, AnAddressThatCannotBeAskedIsTheOnlyError) {
  for (const char* base : {"ftp://gw.example", "gw.example", "https://"}) {
    SCOPED_TRACE(base);
    auto r = NewClient(base, kUserAgent)->CheckWakeUp(base::Context::Background(), kUUID);
    EXPECT_FALSE(r);
  }
}

class WakeUpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = testing::SharedAppliance(); }
  void SetUp() override {
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(app_->Reset());
  }

  std::shared_ptr<Client> MakeClient(std::chrono::milliseconds timeout = 5s) {
    return NewClient(app_->BaseURL(), kUserAgent, timeout);
  }

  Json Log() {
    auto r = app_->Requests("gateway_wakeup");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json::array();
  }

  static testsupport::Appliance* app_;
};

testsupport::Appliance* WakeUpTest::app_ = nullptr;

TEST_F(WakeUpTest, AWakeUpIsAnsweredOnceAndTheRequestCarriesTheAgent) {
  auto client = MakeClient();
  auto r = client->CheckWakeUp(base::Context::Background(), kUUID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);

  ASSERT_TRUE(app_->SetData("wakeup", Json::array({kUUID})));
  r = client->CheckWakeUp(base::Context::Background(), kUUID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  r = client->CheckWakeUp(base::Context::Background(), kUUID);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  Json log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], fmt::format("/api/vesk/v1/agents/{}/wakeup", kUUID));
  EXPECT_EQ(log[0]["headers"].value("User-Agent", ""), kUserAgent);
  EXPECT_EQ(log[0]["headers"].value("X-Agent-UUID", ""), kUUID);
  EXPECT_FALSE(log[0]["headers"].contains("Authorization"));

  // An odd agent UUID stays inside its path segment.
  ASSERT_TRUE(app_->Reset());
  r = client->CheckWakeUp(base::Context::Background(), "a/../b?x=1");
  ASSERT_TRUE(r);
  log = Log();
  ASSERT_EQ(log.size(), 1u) << app_->Requests()->dump();
  EXPECT_TRUE(log[0]["query"].empty());
}

TEST_F(WakeUpTest, OnlyAnExactOneWakesAndFailuresAreNoWakeUp) {
  struct Case {
    const char* name;
    const char* answers;
    bool wake;
  };
  const Case cases[] = {
      {"1 and a line break", R"([{"body": "1\n"}])", true},
      {"1 among blanks", R"([{"body": " \t1\r\n"}])", true},
      {"11", R"([{"body": "11"}])", false},
      {"true", R"([{"body": "true"}])", false},
      {"empty", R"([{"body": ""}])", false},
      {"204", R"([{"status": 204}])", false},
      {"500 saying 1", R"([{"status": 500, "body": "1"}])", false},
      {"too large", R"([{"body_fill": 100000}])", false},
      {"dropped", R"([{"drop": true}])", false},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app_->Script("gateway_wakeup", Json::parse(c.answers)));
    auto r = client->CheckWakeUp(base::Context::Background(), kUUID);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.wake);
  }
}

TEST_F(WakeUpTest, AnUnreachableOrSlowGatewayIsNoWakeUp) {
  // Port 9 on loopback: nothing listens there.
  auto r = NewClient("https://127.0.0.1:9", kUserAgent, 2s)->CheckWakeUp(base::Context::Background(), kUUID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);

  ASSERT_TRUE(app_->Script("gateway_wakeup", Json::parse(R"([{"delay_ms": 3000, "body": "1"}])")));
  r = MakeClient(200ms)->CheckWakeUp(base::Context::Background(), kUUID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);

  ASSERT_TRUE(app_->Script("gateway_wakeup", Json::parse(R"([{"delay_ms": 3000, "body": "1"}])")));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  r = MakeClient()->CheckWakeUp(ctx, kUUID);
  cancel();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace vesk
