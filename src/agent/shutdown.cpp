// Shutdown: the full stop, the stop that leaves the components running,
// the restart request, and the agent-UUID file that start-up writes and
// the full stop removes.
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "base/file.h"
#include "base/path.h"
#include "base/sync.h"
#include "base/task.h"
#include "logger/logger.h"
#include "paths/paths.h"

namespace agent {

using internal::StepTags;

void Agent::WriteUUIDFile(const std::string& uuid) const {
  const std::string path = paths::UUIDFile();
  const std::string dir = base::Dir(path);
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    logger::Warnf("cannot create the directory {} of the agent-UUID file: {}", dir, st.error());
    return;
  }
  if (auto st = base::WriteFileAtomic(path, uuid + "\n", 0644); !st) {
    logger::Warnf("cannot write the agent-UUID file {}: {}", path, st.error());
    return;
  }
  logger::Infof("agent UUID written to {}", path);
}

void Agent::RemoveUUIDFile() const {
  const std::string path = paths::UUIDFile();
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a missing file is no error
  if (ec) logger::Warnf("cannot remove the agent-UUID file {}: {}", path, ec.message());
}

void Agent::RequestRestart() { request_restart_(); }

std::shared_ptr<Heartbeat> Agent::EndLoops() {
  cancel_();
  { std::lock_guard lk(loops_mu_); }  // a run starting its loops has finished adding them
  loops_.Wait();
  std::lock_guard lk(services_mu_);
  return heartbeat_;
}

void Agent::Stop() {
  logger::Infof("stopping the agent");
  auto hb = EndLoops();
  if (websocket_) {
    if (auto st = websocket_->Close(); !st) logger::Warnf("closing the WebSocket client: {}", st.error());
  }
  if (router_) {
    logger::Infof("stopping the message router");
    router_->Stop();
  }
  if (pipe_server_) {
    logger::Infof("stopping the pipe server");
    if (auto st = pipe_server_->Stop(); !st) logger::Warnf("stopping the pipe server: {}", st.error());
  }
  if (registry_) {
    logger::Infof("stopping the components");
    registry_->StopAll();
  }
  if (hb) {
    logger::Infof("stopping the heartbeat");
    hb->Stop();
  }
  RemoveUUIDFile();
  logger::Close();
}

void Agent::StopServicesWithoutComponents() {
  // Unlike the full stop, the heartbeat stops before the link closes.
  if (auto hb = EndLoops()) hb->Stop();
  if (websocket_) (void)websocket_->Close();
  if (router_) router_->Stop();
  if (pipe_server_) (void)pipe_server_->Stop();
  // The component processes outlive the agent.
  if (registry_) registry_->DetachAll();
}

void Agent::StopWithoutComponents() {
  logger::Infof("stopping the agent's services; the components keep running");
  auto done = std::make_shared<base::Signal>();
  // The task owns the agent: after the bound it may go on safely.
  base::StartDetachedTask("stop-services", [self = shared_from_this(), done] {
    self->StopServicesWithoutComponents();
    done->Raise();
  });
  if (done->Wait(base::Context::Background(), opts_.stop_without_components_timeout)) {
    logger::Infof("the agent's services are stopped");
  } else {
    base::Error err(fmt::format("stopping the agent's services timed out after {} s",
                                std::chrono::duration<double>(opts_.stop_without_components_timeout).count()));
    logger::Warnf("{}", err);
    Report(err, StepTags("stop_without_components"));
  }
  logger::Close();
}

}  // namespace agent
