#pragma once
// Fixtures of the process runner tests: a recording logger, event recorder and
// error reporter, and a temporary directory with the fake component.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "os/spawn.h"
#include "procrun/events.h"
#include "procrun/runner.h"
#include "support/fake_component.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace procrun::testing {

using namespace std::chrono_literals;

class RecordingLogger final : public Logger {
 public:
  void Debug(std::string_view m, const std::source_location& = std::source_location::current()) override { Add("D", m); }
  void Error(std::string_view m, const std::source_location& = std::source_location::current()) override { Add("E", m); }
  void Info(std::string_view m, const std::source_location& = std::source_location::current()) override { Add("I", m); }
  void Warn(std::string_view m, const std::source_location& = std::source_location::current()) override { Add("W", m); }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // `hook` is called with each line (without the logger's lock), on the
  // thread that logs it, so a test can hold that thread at a chosen line.
  void SetOnLine(std::function<void(const std::string&)> hook) {
    std::lock_guard lk(mu_);
    on_line_ = std::move(hook);
  }
  // Lines at `level` ("D", "I", "W", "E") that contain `text`.
  int Count(std::string_view level, std::string_view text) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.starts_with(level) && l.find(text) != std::string::npos;
    }));
  }

 private:
  void Add(std::string_view level, std::string_view m) {
    std::string line = std::string(level) + " " + std::string(m);
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
      hook = on_line_;
    }
    if (hook) hook(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> on_line_;
};

// Subscribes to a bus and keeps every event.
class EventRecorder {
 public:
  explicit EventRecorder(EventBus& bus) {
    bus.Subscribe([this](const Event& ev) {
      {
        std::lock_guard lk(mu_);
        events_.push_back(ev);
      }
      cv_.notify_all();
    });
  }
  std::vector<Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<EventType> Types(std::string_view runner = "") const {
    std::vector<EventType> out;
    for (const auto& e : Events())
      if (runner.empty() || e.runner == runner) out.push_back(e.type);
    return out;
  }
  int Count(EventType t) const {
    auto types = Types();
    return static_cast<int>(std::count(types.begin(), types.end(), t));
  }
  // Waits (bounded) until `n` events of type `t` have arrived.
  bool WaitFor(EventType t, int n = 1, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] {
      return std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.type == t; }) >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class RecordingReporter final : public ErrorReporter {
 public:
  struct Report {
    std::string error;
    std::map<std::string, std::string> tags;
    std::vector<std::string> breadcrumbs;  // "category: message", in order
  };
  void AddBreadcrumb(std::string_view category, std::string_view message) override {
    std::lock_guard lk(mu_);
    crumbs_.push_back(std::string(category) + ": " + std::string(message));
  }
  void CaptureError(const base::Error& err, const std::map<std::string, std::string>& tags) override {
    std::function<void(const Report&)> hook;
    Report rep;
    {
      std::lock_guard lk(mu_);
      reports_.push_back({err.message(), tags, std::move(crumbs_)});
      crumbs_.clear();
      rep = reports_.back();
      hook = on_capture;
    }
    if (hook) hook(rep);
  }
  // `hook` is called (without the reporter's lock) after each report.
  void SetOnCapture(std::function<void(const Report&)> hook) {
    std::lock_guard lk(mu_);
    on_capture = std::move(hook);
  }
  std::vector<Report> Reports() const {
    std::lock_guard lk(mu_);
    return reports_;
  }
  // Reports whose tag `key` has `value`.
  std::vector<Report> With(const std::string& key, const std::string& value) const {
    std::vector<Report> out;
    for (auto& r : Reports()) {
      auto it = r.tags.find(key);
      if (it != r.tags.end() && it->second == value) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::function<void(const Report&)> on_capture;
  std::vector<std::string> crumbs_;
  std::vector<Report> reports_;
};

// Polls `pred` every 2 ms for at most `bound`.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

using testsupport::Alive;

// A temporary directory, the fake component and a bus; builds runners.
class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    record_ = dir_ + "/record.jsonl";
    bus_ = NewEventBus(nullptr);
    events_ = std::make_unique<EventRecorder>(*bus_);
    log_ = std::make_shared<RecordingLogger>();
    reporter_ = std::make_shared<RecordingReporter>();
  }
  void TearDown() override {
    runners_.clear();
    bus_->Close();
    for (const auto& r : fake_component::ReadRecords(record_)) {
      EXPECT_FALSE(Alive(r.pid)) << "left behind: " << r.pid;
      if (Alive(r.pid)) ::kill(r.pid, SIGKILL);
    }
    for (int pid : extra_pids_)
      if (Alive(pid)) ::kill(pid, SIGKILL);
  }

  // A config with short durations; the fake component as executable.
  RunnerConfig Config(std::vector<std::string> fake_env = {}) {
    RunnerConfig c;
    c.name = "quorvel-fake";
    c.logger = log_;
    c.reporter = reporter_;
    c.event_bus = bus_;
    c.stop_timeout = 2s;
    c.startup_grace = 30ms;
    c.kill_wait = 2s;
    c.output_drain = 200ms;
    c.adopted_poll_interval = 20ms;
    c.watch_interval = 20ms;
    c.restart_policy.restart_delay = 10ms;
    c.restart_policy.max_restart_delay = 80ms;
    c.restart_policy.reset_after = 10min;
    c.restart_policy.open_circuit_wait = 20ms;
    c.env = {"QUORVEL_FAKE_RECORD=" + record_, "QUORVEL_FAKE_MAX_LIFETIME_MS=30000"};
    for (auto& e : fake_env) c.env.push_back(e);
    return c;
  }

  Runner& Make(RunnerConfig c, std::string binary = QUORVEL_FAKE_COMPONENT) {
    auto env = c.env;
    auto args = c.args;
    auto dir = c.dir;
    runners_.push_back(NewRunner(std::move(c)));
    runners_.back()->Configure(std::move(binary), std::move(args), std::move(env), std::move(dir));
    return *runners_.back();
  }

  // Makes the fake component end "on its own" (the runner requested no
  // stop) with QUORVEL_FAKE_TERM_EXIT_CODE. A test that needs a child to
  // outlive the start-up grace and then exit uses this instead of a timed
  // exit, which a loaded machine can push into the grace.
  static void EndOnItsOwn(int pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
  }

  std::vector<fake_component::StartRecord> Starts(size_t at_least = 0) {
    return at_least ? fake_component::WaitForRecords(record_, at_least) : fake_component::ReadRecords(record_);
  }

  // Copies the fake component to <dir>/quorvel-fake, an image of its own
  // that PID-guarded configs can look for, and makes <dir>/run for the PID
  // files; the image's path.
  std::string PlaceFakeImage() {
    namespace fs = std::filesystem;
    const std::string image = dir_ + "/quorvel-fake";
    fs::copy_file(QUORVEL_FAKE_COMPONENT, image);
    fs::permissions(image, fs::perms::owner_all);
    fs::create_directories(dir_ + "/run");
    fs::permissions(dir_ + "/run", fs::perms::owner_all);
    return image;
  }

  // Starts a copy of the fake component from `image` outside any runner, as
  // a stray or an earlier agent run would have left it; its PID, 0 when it
  // cannot start. It records its start like a runner's child and is killed
  // at tear-down if still alive.
  int StartStray(const std::string& image) {
    os::SpawnOptions o;
    o.path = image;
    o.env = {"QUORVEL_FAKE_RECORD=" + record_, "QUORVEL_FAKE_MAX_LIFETIME_MS=30000"};
    o.pipe_stdout = o.pipe_stderr = false;
    auto sp = os::Spawn(o);
    if (!sp) return 0;
    int pid = sp->process->Pid();
    extra_pids_.push_back(pid);
    // Let it run on its own; a reaper thread collects it when it ends.
    std::thread([p = std::move(sp->process)] { (void)p->Wait(base::Context::Background()); }).detach();
    return pid;
  }

  testsupport::TempDir tmp_{"procrun-runner"};
  std::string dir_ = tmp_.path();
  std::string record_;
  std::shared_ptr<EventBus> bus_;
  std::unique_ptr<EventRecorder> events_;
  std::shared_ptr<RecordingLogger> log_;
  std::shared_ptr<RecordingReporter> reporter_;
  std::vector<std::unique_ptr<Runner>> runners_;
  std::vector<int> extra_pids_;
};

}  // namespace procrun::testing

namespace procrun::testing {
// A PID guard with its PID files in `pid_dir`. With an image name `binary`,
// only strays whose executable lies in `components_dir` count, so that
// tests running at the same time never end each other's processes.
inline PIDGuardConfig GuardIn(std::string pid_dir, std::string binary = "", std::string components_dir = "") {
  PIDGuardConfig g;
  g.pid_dir = std::move(pid_dir);
  g.binary_name = std::move(binary);
  g.components_dir = std::move(components_dir);
  return g;
}
}  // namespace procrun::testing
