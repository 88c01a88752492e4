// The client refuses an appliance whose certificate it cannot verify. Its
// own binary: the trust store is built once per process, and here it is
// built without the test CA.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "providers/quorvel/client.h"
#include "support/appliance.h"

namespace quorvel {
namespace {

TEST(ClientTLSTest, CertificateIsRefusedWithoutTheTestCA) {
  unsetenv("SSL_CERT_FILE");
  auto app = testsupport::Appliance::Start();
  ASSERT_TRUE(app) << app.error().message();

  ClientConfig c;
  c.base_url = (*app)->BaseURL();
  c.api_key = (*app)->AgentKey();
  RetryConfig rc;
  rc.max_retries = 2;
  rc.initial_delay = std::chrono::milliseconds(10);
  rc.per_attempt_timeout = std::chrono::seconds(5);
  c.retry_config = rc;
  auto client = NewClient(c);

  auto cfg = client->FetchServerConfig(base::Context::Background(), "u-1", false);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().As<HTTPStatusError>(), nullptr) << cfg.error().message();
  EXPECT_FALSE(client->Ping(base::Context::Background()));
  models::AgentStatusPayload payload;
  EXPECT_FALSE(client->PostAgentStatus(base::Context::Background(), "u-1", payload));

  auto log = (*app)->Requests();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty()) << "no request got past the handshake";
}

}  // namespace
}  // namespace quorvel
