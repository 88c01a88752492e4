/*
 * Puts a PowerShell script on disk and registers a repeating scheduler task that runs it under the
 * system account. SetupHealthCheckTask prepares the script's directory, compares the file there
 * with the embedded text, rewrites it if needed, and passes the path and a changed flag to
 * CreateTask. CreateTask keeps a task whose listing shows the exact command line; otherwise it
 * deletes, creates and then tunes the task. The order matters: the script is in place before a
 * task that points to it is created. A repeated setup with nothing changed ends after a single
 * query.
 */
#include "platform/health_task.h"

#include <fmt/format.h>

#include <chrono>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "jobexec/jobexec.h"
#include "logger/logger.h"
#include "os/file.h"
#include "os/private_dir.h"
#include "paths/paths.h"
#include "platform/tool.h"

namespace platform {

// Started by the scheduler every few minutes under the system account:
// brings the agent's service back when it is installed, enabled and not
// running. It changes nothing else.
const std::string_view kHealthCheckScript = R"ps1(# Health check of the management agent, run by the system scheduler.
# Starts the agent's service again when it is installed, enabled and stopped.
$ErrorActionPreference = 'Stop'
$serviceName = 'quorvel-agent'
try {
    $service = Get-Service -Name $serviceName -ErrorAction SilentlyContinue
    if ($null -eq $service) { exit 0 }
    if ($service.StartType -eq 'Disabled') { exit 0 }
    if ($service.Status -eq 'Running' -or $service.Status -eq 'StartPending') { exit 0 }
    if ($service.Status -eq 'StopPending') {
        $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(60))
    }
    Start-Service -Name $serviceName
    exit 0
} catch {
    Write-Error ("health check: " + $_.Exception.Message)
    exit 1
}
)ps1";

namespace {

// The scheduler's settings of the new task: run on batteries, catch up a
// missed start, never two at once, and end a run that hangs.
constexpr std::string_view kTaskSettingsScript = R"ps1($ErrorActionPreference = 'Stop'
$settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -StartWhenAvailable -MultipleInstances IgnoreNew -ExecutionTimeLimit (New-TimeSpan -Minutes 10)
Set-ScheduledTask -TaskName {} -Settings $settings | Out-Null
)ps1";

// The PowerShell invocation of the task: the script file, no profile, no prompt.
constexpr std::string_view kTaskCommandFormat =
    R"(powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -File "{}")";

// The largest script file read back for the comparison.
constexpr std::size_t kMaxScriptRead = 1u << 20;

// True when a line of the task's detailed listing holds exactly
// `command_line` as its value (the part after the label's colon), so a
// task that runs a same-named script elsewhere does not pass.
bool ListingRuns(std::string_view listing, std::string_view command_line) {
  const std::string want = base::AsciiLower(command_line);
  std::size_t pos = 0;
  // pos may equal the size, which gives one pass over an empty last line; the step to end + 1 then
  // goes past the size and ends the loop.
  while (pos <= listing.size()) {
    std::size_t end = listing.find('\n', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = base::TrimSpace(listing.substr(pos, end - pos));
    pos = end + 1;
    // The whole line is tried before the split, because a bare command line may hold a colon
    // itself, as in a drive path, and would be cut there.
    if (base::AsciiLower(line) == want) return true;
    // Only the first colon splits, so a drive colon inside the value stays part of the value.
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::AsciiLower(base::TrimSpace(line.substr(colon + 1))) == want) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string HealthTask::ScriptPath() const {
  const auto& o = opts_.health_task;
  const std::string dir = !o.script_dir.empty()
                              ? o.script_dir
                              : base::JoinPath({paths::DataRoot(), paths::kProductFolder, "scripts"});
  return base::JoinPath({dir, o.script_name});
}

// The result is both the /TR argument at creation and the text sought in the listing. After a
// change to the format, tasks created with the old one no longer match and are recreated.
std::string HealthTask::TaskCommandLine(const std::string& script_path) const {
  return fmt::format(kTaskCommandFormat, script_path);
}

// Each call starts a time-out of its own, so a query, a delete and a create can together take
// three times scheduler_timeout.
CommandOutput HealthTask::Scheduler(const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.health_task.scheduler_timeout);
  CommandOutput out = commands_.ExecuteCommandWithOutput(ctx, opts_.health_task.scheduler_tool, args);
  cancel();
  return out;
}

base::Status HealthTask::SetupHealthCheckTask(const std::string&) {
  logger::Infof("setting up the health-check task");
  const std::string path = ScriptPath();
  // The path goes into the task's command line between double quotes.
  if (path.find('"') != std::string::npos) {
    // A quote inside the path would end the -File argument early and leave the rest as separate
    // arguments.
    return base::Failf("health-check script path {} holds a double quote", tool::Printable(path));
  }
  const std::string dir = base::Dir(path);
  // This comes before the file is looked at: while others can write the directory they can swap
  // the file, and a comparison would prove nothing.
  auto repaired = os::PrepareOwnerWritableDir(dir, 0755);
  if (!repaired) return base::FailWrap(repaired.error(), "health-check script directory");
  if (*repaired) logger::Warnf("health-check script directory {} was writable by other users; repaired", dir);

  bool write = true;
  // Only differing text sets this. A missing script, or one with loose permissions, is rewritten
  // too, but the query still decides whether the task stays.
  bool changed = false;
  auto existing = os::ReadRegularFile(path, kMaxScriptRead);
  // A read error is handled like an absent file; if the path is really unusable, the write below
  // reports it.
  if (!existing || !existing->has_value()) {
    logger::Infof("health-check script {} not found; writing it", path);
  } else if (**existing != kHealthCheckScript) {
    logger::Infof("health-check script {} differs from this build's; replacing it", path);
    changed = true;
  } else if (!os::IsOwnerWritableFile(path)) {
    logger::Infof("health-check script {} may be changed by other users; replacing it", path);
  } else {
    logger::Infof("health-check script {} is up to date", path);
    write = false;
  }
  if (write) {
    if (auto st = base::WriteFileAtomic(path, kHealthCheckScript, 0755); !st) {
      return base::FailWrap(st.error(), "write the health-check script");
    }
    logger::Infof("health-check script written to {}", path);
  }

  // Called even when the script was up to date, so a task that was removed in the meantime comes
  // back.
  if (auto st = CreateTask(path, changed); !st) return base::FailWrap(st.error(), "health-check task");
  logger::Infof("health-check task ready");
  return base::Ok();
}

base::Status HealthTask::CreateTask(const std::string& script_path, bool script_changed) {
  const auto& o = opts_.health_task;
  const std::string command_line = TaskCommandLine(script_path);
  if (script_changed) {
    logger::Infof("health-check script changed; recreating the task {}", o.task_name);
  } else {
    // The verbose list format yields the "label: value" lines that ListingRuns takes apart. A
    // failed query or blank output counts as no task and leads on to creation.
    CommandOutput query = Scheduler({"/Query", "/TN", o.task_name, "/V", "/FO", "LIST"});
    if (query.ok() && !base::TrimSpace(query.out).empty()) {
      if (ListingRuns(query.out, command_line)) {
        logger::Infof("health-check task {} exists and runs {}", o.task_name, script_path);
        return base::Ok();
      }
      logger::Infof("health-check task {} runs another command; recreating it", o.task_name);
    }
  }

  // The delete's result is dropped, since it fails when there is no such task; /F on the create
  // overwrites a task that is still there.
  logger::Infof("creating the health-check task {}", o.task_name);
  (void)Scheduler({"/Delete", "/TN", o.task_name, "/F"});

  // The date goes with the time: five minutes after 23:57 is tomorrow.
  const base::Clock& clock = o.clock != nullptr ? *o.clock : base::SystemClock();
  // The delay is added before the split into local fields, so the date rolls over by itself:
  // 23:57:30 on 31 December plus five minutes gives 01/01 of the next year and 00:02, with the
  // seconds dropped.
  const auto start = clock.Now() + o.first_start_delay;
  const os::LocalTime t =
      os::LocalTimeOf(std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
  const std::string start_date = fmt::format("{:02}/{:02}/{:04}", t.month, t.day, t.year);
  const std::string start_time = fmt::format("{:02}:{:02}", t.hour, t.minute);

  CommandOutput create = Scheduler({"/Create", "/TN", o.task_name, "/TR", command_line, "/SC", "MINUTE", "/MO", "15",
                                    "/SD", start_date, "/ST", start_time, "/RU", "SYSTEM", "/RL", "HIGHEST", "/F"});
  if (!create.ok()) {
    // The tool's message may come on either stream, so both are joined, with a blank between them
    // only when both hold text.
    std::string output = std::string(base::TrimSpace(create.out));
    const std::string_view err = base::TrimSpace(create.err);
    if (!err.empty()) output += (output.empty() ? "" : " ") + std::string(err);
    if (output.empty()) return base::FailWrap(*create.error, "create the scheduled task {}", o.task_name);
    return base::FailWrap(*create.error, "create the scheduled task {} (output: {})", o.task_name,
                          tool::Printable(output, 512));
  }
  logger::Infof("health-check task {} created, first run at {} {}", o.task_name, start_date, start_time);

  // This needs the task to exist already. The script is a format string, so a literal brace added
  // to it would have to be doubled.
  jobexec::ScriptResult settings =
      jobexec::RunPowerShell(fmt::format(kTaskSettingsScript, jobexec::PowerShellLiteral(o.task_name)), opts_.powershell);
  if (!settings.ok()) {
    // Only a warning: the task is registered by now and runs with the scheduler's default
    // settings.
    logger::Warnf("cannot adjust the settings of the health-check task: {}", *settings.error);
  } else {
    logger::Debugf("health-check task settings adjusted");
  }
  return base::Ok();
}

}  // namespace platform
