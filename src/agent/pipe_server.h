#pragma once
// The agent's pipe server: ipc::Server in the roles the agent core uses
// (agent::PipeServer, agent::HealthChecker). The message router and the
// duplicate-registration handler reach the server itself through Server().

#include <chrono>
#include <memory>
#include <string_view>

#include "agent/pieces.h"
#include "ipc/server.h"

namespace agent {

class IpcPipeServer final : public PipeServer {
 public:
  explicit IpcPipeServer(std::shared_ptr<ipc::Server> server) : server_(std::move(server)) {}

  base::Status Start() override { return server_->Start(); }
  // One message from the agent to `component`, queued without waiting.
  base::Status SendToClient(std::string_view component, std::string_view type, base::RawJson data) override;
  base::Status Stop() override { return server_->Stop(); }
  base::Result<ipc::HealthCheckResponse> HealthCheck(std::string_view component,
                                                     std::chrono::nanoseconds limit) override {
    return server_->HealthCheck(component, limit);
  }

  const std::shared_ptr<ipc::Server>& Server() const { return server_; }

 private:
  std::shared_ptr<ipc::Server> server_;
};

// The server configuration the agent gives its pipe server: the settings,
// the pipe logger; callbacks are installed by the wiring.
ipc::ServerConfig PipeServerConfig(const PipeServerSettings& settings);

}  // namespace agent
