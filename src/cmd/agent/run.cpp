// The agent's process life in its start-up form: logger, instance lock,
// error reporting, configuration, then waiting for a termination signal.
#include "cmd/agent/run.h"

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "cmd/agent/instance_lock.h"
#include "cmd/agent/signals.h"
#include "cmd/agent/version.h"
#include "config/config.h"
#include "logger/logger.h"
#include "paths/paths.h"
#if QUORVEL_HAVE_SENTRY
#include "sentry/sentry.h"
#endif

namespace cmdagent {
namespace {

constexpr std::chrono::milliseconds kFlushLimit{2000};

void FlushReports() {
#if QUORVEL_HAVE_SENTRY
  sentry::Flush(kFlushLimit);
#endif
}

// Logs and reports a failed start-up step, then closes the logger.
int FailureExit(const base::Error& err, std::string_view step) {
  logger::Errorf("{} failed: {}", step, err);
#if QUORVEL_HAVE_SENTRY
  sentry::CaptureError(err, {{sentry::kTagComponent, std::string(logger::kAgentComponentName)},
                             {sentry::kTagStep, std::string(step)}});
#endif
  FlushReports();
  logger::Close();
  return 1;
}

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int Run(const Options& opts) {
  logger::Config lc;
  lc.service_name = std::string(kProgramName);
  lc.log_dir = paths::LogDir();
  lc.debug_mode = opts.debug;
  lc.component_name = std::string(logger::kAgentComponentName);
  if (auto st = logger::Install(lc); !st) {
    PrintLine(fmt::format("{}: cannot start logging: {}", kProgramName, st.error()));
    return 1;
  }

  auto lock = AcquireInstanceLock();
  if (!lock) {
    if (lock.error().Is(ErrAlreadyRunning)) {
      PrintLine(fmt::format("{} is already running on this computer", kProgramName));
    } else {
      PrintLine(fmt::format("{}: cannot take the instance lock: {}", kProgramName, lock.error()));
    }
    return 1;
  }
  // From here on the lock is released when `lock` goes out of scope.

#if QUORVEL_HAVE_SENTRY
  sentry::Options so;
  so.dsn = sentry::DefaultDSN();
  so.release = std::string(BuildID());
  so.component = std::string(logger::kAgentComponentName);
  if (auto st = sentry::Init(so); !st) logger::Errorf("error reporting is not available: {}", st.error());
  sentry::SetContext(kProgramName, Version(), "");
#endif

  logger::Infof("{} {} (build {}) starting; debug mode {}", kProgramName, Version(), BuildID(),
                opts.debug ? "on" : "off");

  config::Manager manager(opts.config_path);
  if (opts.generate_config) {
    if (auto st = manager.GenerateSample(); !st) return FailureExit(st.error(), "sample configuration");
    logger::Infof("sample configuration written to {}", manager.ConfigPath());
    logger::Infof("enter the agent key in it before starting the agent");
    FlushReports();
    logger::Close();
    return 0;
  }
  if (opts.inventory || opts.test_connection || opts.OneShot()) {
    const char* what = opts.inventory ? "-inventory" : opts.test_connection ? "-test-connection" : "-once";
    return FailureExit(base::Errorf("the {} command is not available in this build", what), "command");
  }

  auto cfg = manager.Load();
  if (!cfg) return FailureExit(cfg.error(), "initialisation");

  logger::Infof("agent running; waiting for signals");
  const std::string sig = WaitForTerminationSignal();
  logger::Infof("received signal: {}", sig);
  logger::Infof("shutting down");
  logger::Infof("agent stopped");
  logger::Close();
  FlushReports();
  (*lock)->Release();
  return 0;
}

}  // namespace cmdagent
