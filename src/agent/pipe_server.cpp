/*
 * Adapts an ipc::Server to the roles the agent core uses and builds that server's configuration.
 * An outgoing message is put together first and handed to the server only if that worked.
 */
#include "agent/pipe_server.h"

#include "agent/logging.h"
#include "ipc/vocabulary.h"

namespace agent {

base::Status IpcPipeServer::SendToClient(std::string_view component, std::string_view type, base::RawJson data) {
  auto message = ipc::NewMessage(type, ipc::kAgentSource, component, std::move(data));
  // On failure nothing is sent, and the error names the component it was meant for.
  if (!message) return base::FailWrap(message.error(), "message to {}", component);
  return server_->SendToClient(component, *message);
}

ipc::ServerConfig PipeServerConfig(const PipeServerSettings& settings) {
  ipc::ServerConfig config;
  config.socket_path = settings.socket_path;
  config.agent_version = settings.agent_version;
  config.reject_duplicate_registrations = settings.reject_duplicate_registrations;
  config.on_duplicate_registration = settings.on_duplicate_registration;
  config.logger = std::make_shared<PipeLogger>();
  return config;
}

}  // namespace agent
