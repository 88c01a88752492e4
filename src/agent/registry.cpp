#include "agent/registry.h"

#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/task.h"
#include "logger/logger.h"


namespace agent {

void ComponentRegistry::Register(std::shared_ptr<Component> component) {
  if (!component) return;
  std::lock_guard lk(mu_);
  components_.push_back(std::move(component));
}

std::shared_ptr<Component> ComponentRegistry::GetComponent(std::string_view name) const {
  for (const auto& c : Components()) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Component>> ComponentRegistry::Components() const {
  std::lock_guard lk(mu_);
  return components_;
}

base::Status ComponentRegistry::ReconcileAll(const base::Context& ctx,
                                             const std::shared_ptr<const models::ServerConfig>& server_config) {
  const auto list = Components();
  std::vector<std::optional<base::Error>> errors(list.size());
  std::vector<std::thread> tasks;
  tasks.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    tasks.push_back(base::StartTask("reconcile-" + list[i]->Name(), [&, i] {
      bool ok = base::RunGuarded("reconcile " + list[i]->Name(), [&] {
        if (auto st = list[i]->Reconcile(ctx, server_config); !st) errors[i] = st.error();
      });
      if (!ok) errors[i] = base::Error("reconcile failed unexpectedly");
    }));
  }
  for (auto& t : tasks) t.join();
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!errors[i]) continue;
    if (!joined.empty()) joined += '\n';
    joined += fmt::format("{}: {}", list[i]->Name(), *errors[i]);
  }
  if (joined.empty()) return base::Ok();
  return base::Fail(std::move(joined));
}

void ComponentRegistry::StopAll() {
  for (const auto& c : Components()) {
    if (auto st = c->Stop(); !st) logger::Warnf("stopping component {} failed: {}", c->Name(), st.error());
  }
}

namespace {

// A name or action from the appliance as it appears in an error text:
// quoted, escaped and cut, whatever it holds.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return fmt::format("{:?}", text);
  return fmt::format("{:?}...", text.substr(0, kMax));
}

}  // namespace

base::Status ComponentRegistry::HandleComponentAction(const models::ComponentActionMessage& message) {
  constexpr std::string_view kPrefix = "quorvel-";
  std::string_view name = message.component;
  if (name.size() >= kPrefix.size() && name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  auto component = GetComponent(name);
  if (!component) return base::Fail("no component named " + Quoted(name));
  const std::string reason = fmt::format("component action from the appliance (request {})", message.request_id);
  if (message.action == "start") return component->StartProcess();
  if (message.action == "stop") {
    component->StopProcess(reason);
    return base::Ok();
  }
  if (message.action == "restart") return component->Restart(reason);
  if (message.action == "check_update") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), check_update_timeout);
    auto st = component->CheckUpdate(ctx);
    cancel();
    return st;
  }
  return base::Fail(fmt::format("unknown action {} for component {}", Quoted(message.action), Quoted(name)));
}

}  // namespace agent
