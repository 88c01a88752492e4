#pragma once
// An appliance whose REST side plays no part in a test: no configuration
// to fetch, every status report taken, not reachable.

#include <string>

#include "agent/services.h"
#include "base/error.h"

namespace agent::testing {

class QuietAppliance final : public ApplianceAPI {
 public:
  base::Result<models::ServerConfig> FetchServerConfig(const base::Context&, const std::string&, bool) override {
    return base::Fail("HTTP 503: unavailable");
  }
  base::Status PostAgentStatus(const base::Context&, const std::string&, const models::AgentStatusPayload&) override {
    return base::Ok();
  }
  bool Ping(const base::Context&) override { return false; }
  std::string UserAgent() const override { return "test"; }
};

}  // namespace agent::testing
