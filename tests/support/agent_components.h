#pragma once
// Fixtures of the agent's component tests: the stand-in update server with the fake
// component program published as releases, a temporary data root and
// components directory, recording error reports, a captured log, and a
// health checker whose answers the test sets.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/component.h"
#include "agent/pieces.h"
#include "base/file.h"
#include "httpclient/httpclient.h"
#include "logger/logger.h"
#include "support/appliance.h"
#include "support/fake_component.h"
#include "support/procrun_runner.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// Asserts that a base::Status or base::Result holds no error, and shows it.
#define QV_ASSERT_OK(expr)                                      \
  do {                                                          \
    auto&& qv_ok_ = (expr);                                     \
    ASSERT_TRUE(qv_ok_.has_value()) << qv_ok_.error().message(); \
  } while (0)

namespace agent::testing {

using namespace std::chrono_literals;
using procrun::testing::RecordingReporter;

// Forwards only requests to loopback addresses; any other address is a test
// failure and never reaches the network.
class LoopbackOnly final : public httpclient::Transport {
 public:
  explicit LoopbackOnly(std::shared_ptr<httpclient::Transport> inner) : inner_(std::move(inner)) {}
  base::Result<httpclient::Response> Do(const base::Context& ctx, const httpclient::Request& req) override {
    if (req.url.rfind("https://127.0.0.1:", 0) != 0 && req.url.rfind("http://127.0.0.1:", 0) != 0) {
      ADD_FAILURE() << "request to a non-loopback address: " << req.url;
      return base::Fail(base::Error::Typed(httpclient::TransferError{httpclient::TransferError::Kind::kConnect},
                                           "refused by the test"));
    }
    return inner_->Do(ctx, req);
  }

 private:
  std::shared_ptr<httpclient::Transport> inner_;
};

// A health checker whose answer the test sets: busy with `active_tasks`
// tasks (and `extra`), or failing.
class FakeHealthChecker final : public HealthChecker {
 public:
  base::Result<ipc::HealthCheckResponse> HealthCheck(std::string_view component,
                                                     std::chrono::nanoseconds limit) override {
    std::lock_guard lk(mu_);
    calls_.push_back({std::string(component), limit});
    if (fail_) return base::Fail("component not connected");
    ipc::HealthCheckResponse r;
    r.active_tasks = active_tasks_;
    r.extra = extra_;
    return r;
  }
  void SetBusy(int tasks) {
    std::lock_guard lk(mu_);
    active_tasks_ = tasks;
    fail_ = false;
  }
  void SetExtra(std::map<std::string, base::RawJson> extra) {
    std::lock_guard lk(mu_);
    extra_ = std::move(extra);
  }
  void SetFailing() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  struct Call {
    std::string component;
    std::chrono::nanoseconds limit;
  };
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int active_tasks_ = 0;
  std::map<std::string, base::RawJson> extra_;
  bool fail_ = false;
  std::vector<Call> calls_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ComponentFixture : public ::testing::Test {
 protected:
  // One appliance for the whole test program: the process trusts the CA of
  // the first one it talks to for good. Stopped at the program's end.
  static void SetUpTestSuite() {
    static std::unique_ptr<testsupport::Appliance> app;
    static std::shared_ptr<httpclient::Transport> client;
    if (!app) {
      auto started = testsupport::Appliance::Start();
      ASSERT_TRUE(started) << started.error().message();
      app = std::move(*started);
      ::setenv("SSL_CERT_FILE", app->CAFile().c_str(), 1);
      client = std::make_shared<LoopbackOnly>(httpclient::NewHTTPClient());
    }
    app_ = app.get();
    client_ = &client;
  }

  void SetUp() override {
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(tmp_.ok());
    ASSERT_TRUE(app_->Reset());
    root_ = tmp_.path();
    record_ = root_ + "/record.jsonl";
    std::filesystem::create_directories(root_ + "/builds");
    std::filesystem::create_directories(root_ + "/components");
    std::filesystem::create_directories(DataDir());
    env_.Set("QUORVEL_DATA_ROOT", root_ + "/data");
    env_.Set("QUORVEL_FAKE_RECORD", record_);
    env_.Set("QUORVEL_FAKE_MAX_LIFETIME_MS", "60000");
    env_.Set("QUORVEL_FAKE_RECORD_ENV", RecordedNames());
    for (const char* v : {"QUORVEL_FAKE_STDERR_LINES", "QUORVEL_FAKE_EXIT_AFTER_MS", "QUORVEL_FAKE_EXIT_CODE",
                          "QUORVEL_FAKE_IGNORE_SIGTERM", "QUORVEL_FAKE_FAIL_STARTS"}) {
      env_.Unset(v);
    }
    reporter_ = std::make_shared<RecordingReporter>();
    checker_ = std::make_shared<FakeHealthChecker>();
    // The process logger writes to a file the test reads.
    logger::Config lc;
    lc.log_dir = root_ + "/log";
    lc.debug_mode = true;
    lc.echo_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    echo_fd_ = lc.echo_fd;
    auto l = logger::New(lc);
    ASSERT_TRUE(l) << l.error().message();
    log_ = *l;
    logger::SetGlobal(log_);
  }

  void TearDown() override {
    DestroyComponents();
    for (const auto& r : fake_component::ReadRecords(record_)) {
      EXPECT_FALSE(testsupport::Alive(r.pid)) << "left behind: " << r.pid;
      if (testsupport::Alive(r.pid)) ::kill(r.pid, SIGKILL);
    }
    logger::SetGlobal(nullptr);
    log_.reset();
    if (echo_fd_ >= 0) ::close(echo_fd_);
  }

  // Tests destroy the components they made here (before the checks of the tear-down).
  virtual void DestroyComponents() {}

  static std::string RecordedNames() {
    return "QUORVEL_AGENT_UUID,QUORVEL_APPLIANCE_URL,QUORVEL_IPC_SOCKET,QUORVEL_DATA_DIR,QUORVEL_MANAGED,"
           "QUORVEL_AGENT_KEY,QUORVEL_ETC_DIR,QUORVEL_COMPONENTS_DIR,QUORVEL_UPDATES_BASE_URL,QUORVEL_PROXY_URL,"
           "HTTP_PROXY,HTTPS_PROXY,http_proxy,https_proxy,QUORVEL_DEBUG,QUORVEL_FEATURE_CONFIG";
  }

  std::string DataDir() const { return root_ + "/data/quorvel/data"; }
  std::string ComponentsDir() const { return root_ + "/components"; }

  // Settings with short waits, the stand-in update server and this test's
  // directories.
  ComponentConfig Config() {
    ComponentConfig c;
    c.agent_uuid = "11111111-2222-3333-4444-555555555555";
    c.appliance_url = app_->BaseURL();
    c.agent_key = "component-test-key";
    c.ipc_socket = root_ + "/agent.sock";
    c.data_dir = DataDir();
    c.etc_dir = root_ + "/data/quorvel/etc";
    c.components_dir = ComponentsDir();
    c.updates_base_url = app_->BaseURL() + "/updates";
    c.channel = "stable";
    c.http_client = *client_;
    c.get_health_checker = [checker = checker_]() -> std::shared_ptr<HealthChecker> { return checker; };
    c.tuning.update_watch_period = 30ms;
    c.tuning.pre_restart_limit = 2s;
    c.tuning.health_check_limit = 2s;
    c.tuning.manifest_cache_time = 1ms;
    c.tuning.restart_delay = 20ms;
    c.tuning.startup_grace = 50ms;
    c.tuning.adopted_poll_interval = 20ms;
    c.tuning.watch_interval = 30ms;
    c.tuning.strays_dir = ComponentsDir();
    c.tuning.reporter = reporter_;
    return c;
  }

  // A distinct executable: the fake component with a trailer naming the build.
  std::string MakeBuild(const std::string& id) {
    std::string bytes = ReadAll(QUORVEL_FAKE_COMPONENT);
    bytes += "\nquorvel-test-build " + id + "\n";
    const std::string path = root_ + "/builds/" + id;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Publishes build `id` (version "1.0.<id>") of the named components.
  void Publish(const std::string& id, std::vector<std::string> components) {
    auto r = app_->PublishComponents(MakeBuild(id), id, "1.0." + id, components);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<fake_component::StartRecord> Starts(std::size_t at_least = 0) {
    return at_least ? fake_component::WaitForRecords(record_, at_least) : fake_component::ReadRecords(record_);
  }
  // The log so far.
  std::string LogText() const { return ReadAll(log_->CurrentLogFile()); }
  int ManifestRequests() {
    auto r = app_->Requests("updates_manifest");
    return r ? static_cast<int>(r->size()) : -1;
  }

  static testsupport::Appliance* app_;
  static std::shared_ptr<httpclient::Transport>* client_;
  testsupport::TempDir tmp_{"quorvel-component"};
  testsupport::ScopedEnv env_;
  std::string root_, record_;
  std::shared_ptr<RecordingReporter> reporter_;
  std::shared_ptr<FakeHealthChecker> checker_;
  std::shared_ptr<logger::Logger> log_;
  int echo_fd_ = -1;
};

inline testsupport::Appliance* ComponentFixture::app_ = nullptr;
inline std::shared_ptr<httpclient::Transport>* ComponentFixture::client_ = nullptr;

// Polls `pred` every 2 ms for at most `bound`.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  return procrun::testing::Eventually(pred, bound);
}

}  // namespace agent::testing
