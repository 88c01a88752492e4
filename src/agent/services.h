#pragma once
// The agent's view of the appliance's REST interface, and its
// implementation over the REST client. Tests put a stand-in in its place
// (AgentOptions::appliance). The other pieces' views are in agent/pieces.h.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "models/agent_status.h"
#include "models/server_config.h"
#include "providers/quorvel/client.h"

namespace agent {

// What the agent asks of the appliance's REST interface.
class ApplianceAPI {
 public:
  virtual ~ApplianceAPI() = default;
  virtual base::Result<models::ServerConfig> FetchServerConfig(const base::Context& ctx, const std::string& agent_uuid,
                                                               bool tunnel_refresh) = 0;
  virtual base::Status PostAgentStatus(const base::Context& ctx, const std::string& agent_uuid,
                                       const models::AgentStatusPayload& payload) = 0;
  // True when the appliance answers its reachability check.
  virtual bool Ping(const base::Context& ctx) = 0;
  virtual std::string UserAgent() const = 0;
};

// ApplianceAPI over the REST client.
class RestAppliance final : public ApplianceAPI {
 public:
  explicit RestAppliance(std::shared_ptr<quorvel::Client> client) : client_(std::move(client)) {}
  base::Result<models::ServerConfig> FetchServerConfig(const base::Context& ctx, const std::string& agent_uuid,
                                                       bool tunnel_refresh) override {
    return client_->FetchServerConfig(ctx, agent_uuid, tunnel_refresh);
  }
  base::Status PostAgentStatus(const base::Context& ctx, const std::string& agent_uuid,
                               const models::AgentStatusPayload& payload) override {
    return client_->PostAgentStatus(ctx, agent_uuid, payload);
  }
  bool Ping(const base::Context& ctx) override { return client_->Ping(ctx); }
  std::string UserAgent() const override { return client_->UserAgent(); }
  const std::shared_ptr<quorvel::Client>& Client() const { return client_; }

 private:
  std::shared_ptr<quorvel::Client> client_;
};

}  // namespace agent
