#pragma once
// Test stand-ins for the dispatch's tests: a Sender that records what is
// sent, a platform that answers only the identity, a capture of log lines.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "websocket/handler.h"

namespace websocket::testing {

// Records every message; Send and Post succeed while "connected".
class RecordingSender final : public Sender {
 public:
  RecordingSender() { std::tie(lifetime_, cancel_) = base::WithCancel(base::Context::Background()); }
  ~RecordingSender() override { cancel_(); }

  bool IsConnected() const override { return connected; }
  base::Status Send(std::string json) override {
    if (!connected) return base::Fail("not connected");
    Record(std::move(json), true);
    return base::Ok();
  }
  void Post(std::string json) override {
    ++posts;
    if (connected) Record(std::move(json), false);
  }
  base::Context Lifetime() const override { return lifetime_; }
  void Close() { cancel_(); }

  // Waits (bounded) until at least `n` messages were sent; all of them.
  std::vector<base::Json> WaitFor(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, bound, [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::vector<base::Json> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // How each message went: true for Send, false for Post.
  std::vector<bool> Waited() {
    std::lock_guard lk(mu_);
    return waited_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    sent_.clear();
    waited_.clear();
  }

  std::atomic<bool> connected{true};
  // Every Post, also those dropped while not connected.
  std::atomic<int> posts{0};

 private:
  void Record(std::string json, bool waited) {
    auto j = base::ParseJson(json);
    std::lock_guard lk(mu_);
    sent_.push_back(j ? *j : base::Json(json));
    waited_.push_back(waited);
    cv_.notify_all();
  }
  base::Context lifetime_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> sent_;
  std::vector<bool> waited_;
};

// Answers GetUUID and GetHostname as set; everything else fails.
class IdentityPlatform final : public platform::Platform {
 public:
  base::Result<std::string> uuid = std::string("5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e");
  base::Result<std::string> hostname = std::string("host-1");

  base::Result<std::string> GetUUID(const base::Context&) override { return uuid; }
  base::Result<std::string> GetHostname(const base::Context&) override { return hostname; }

  base::Status CreateDirectory(const std::string&, int) override { return No(); }
  base::Status DisableService(const std::string&) override { return No(); }
  base::Status EnableService(const std::string&) override { return No(); }
  bool FileExists(const std::string&) override { return false; }
  base::Result<std::vector<models::ArpEntry>> GetArpTable(const base::Context&) override { return No(); }
  base::Result<std::string> GetBiosUUID(const base::Context&) override { return No(); }
  base::Result<models::CPU> GetCPU(const base::Context&) override { return No(); }
  base::Result<std::vector<models::CleanableItem>> GetCleanableItems(const base::Context&) override { return No(); }
  std::string GetConfigPath() override { return {}; }
  base::Result<std::vector<models::ContainerInfo>> GetContainers(const base::Context&) override { return No(); }
  std::string GetDataPath() override { return {}; }
  base::Result<std::vector<models::Disk>> GetDisks(const base::Context&) override { return No(); }
  base::Result<std::vector<models::DockerImage>> GetDockerImages(const base::Context&) override { return No(); }
  base::Result<std::pair<std::int64_t, std::int64_t>> GetFileInfo(const std::string&) override { return No(); }
  base::Result<std::string> GetGatewayIP(const base::Context&) override { return No(); }
  base::Result<std::string> GetGatewayMAC(const base::Context&) override { return No(); }
  base::Result<models::Kernel> GetKernel(const base::Context&) override { return No(); }
  base::Result<std::vector<models::License>> GetLicenses(const base::Context&) override { return No(); }
  std::string GetLogPath() override { return {}; }
  base::Result<models::Memory> GetMemory(const base::Context&) override { return No(); }
  base::Result<platform::NetworkInfo> GetNetworkInfo(const base::Context&) override { return No(); }
  base::Result<models::System> GetOperatingSystem(const base::Context&) override { return No(); }
  platform::PartialList<models::Package> GetPackages(const base::Context&) override { return {}; }
  base::Result<models::SecurityPosture> GetSecurityPosture(const base::Context&) override { return No(); }
  base::Result<std::pair<std::string, bool>> GetServiceStatus(const std::string&) override { return No(); }
  base::Result<std::vector<models::Service>> GetServices(const base::Context&) override { return No(); }
  platform::PartialList<models::Update> GetUpdates(const base::Context&) override { return {}; }
  base::Result<std::vector<models::SystemUser>> GetUsers(const base::Context&) override { return No(); }
  base::Result<std::vector<models::Volatile>> GetVolatiles(const base::Context&) override { return No(); }
  base::Result<bool> IsRebootRequired(const base::Context&) override { return No(); }
  base::Result<std::string> ReadFile(const std::string&) override { return No(); }
  base::Status Reboot() override { return No(); }
  base::Status RestartService(const std::string&) override { return No(); }
  base::Status SetupHealthCheckTask(const std::string&) override { return No(); }
  base::Status StartService(const std::string&) override { return No(); }
  base::Status StopService(const std::string&) override { return No(); }
  base::Status WriteFile(const std::string&, const std::string&, int) override { return No(); }
  providers::CommandOutput ExecuteCommand(const base::Context&, const std::string&,
                                          const std::vector<std::string>&) override {
    return {};
  }
  providers::CommandOutput ExecuteCommandWithEnv(const base::Context&, const std::map<std::string, std::string>&,
                                                 const std::string&, const std::vector<std::string>&) override {
    return {};
  }
  providers::CommandOutput ExecuteCommandWithOutput(const base::Context&, const std::string&,
                                                    const std::vector<std::string>&) override {
    return {};
  }
  providers::CommandOutput ExecuteCommandWithStdin(const base::Context&, const std::string&, const std::string&,
                                                   const std::vector<std::string>&) override {
    return {};
  }

 private:
  static std::unexpected<base::Error> No() { return base::Fail("not in this test"); }
};

using LogCapture = ::testsupport::LogCapture;

}  // namespace websocket::testing
