/*
 * Lists Windows updates by running PowerShell scripts through the executor, falling back from one
 * method to the next. ListUpdates first tries to download, then takes the rows of the first
 * listing method that succeeds, adds module updates and removes duplicates. Each script passes
 * through RunPS, which merges the executor's error with standard error; the policy helpers then
 * turn that into a cause for the log and the failure lines. Download failures and scan failures
 * travel in one UpdateCollectionError, and the object keeps no state of its own between calls.
 */
#include "providers/wua/provider.h"

#include <utility>

#include <fmt/format.h>

#include "logger/logger.h"
#include "providers/powershell.h"
#include "providers/update_error.h"
#include "providers/wua/rows.h"

namespace wua {
namespace {

constexpr std::string_view kLineSeparator = "; ";
constexpr std::string_view kScanErrorPrefix = "no update listing method worked: ";

// Used in place of PSModuleLine when a policy was recognised, so the joined text tells a blocked
// module from a missing or failing one.
std::string PolicyBlockedLine(std::string_view cause) {
  return fmt::format("PSWindowsUpdate (blocked by policy): {}", cause);
}
std::string PSModuleLine(std::string_view cause) { return fmt::format("PSWindowsUpdate: {}", cause); }
std::string SessionLine(std::string_view cause) { return fmt::format("update session: {}", cause); }
std::string COMLine(std::string_view cause) { return fmt::format("update COM objects: {}", cause); }
std::string WMILine(std::string_view cause) { return fmt::format("WMI: {}", cause); }

// An empty result marks the first line, which works because every failure line starts with a
// label.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += kLineSeparator;
    out += l;
  }
  return out;
}

// A cause as it goes into a log line: one bounded line.
std::string ForLog(std::string_view cause) { return providers::TruncateMessage(cause); }

}  // namespace

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : BasicProvider(kName, std::move(exec)) {}

Provider::Run Provider::RunPS(const base::Context& ctx, const std::string& script) {
  auto r = providers::RunScript(Exec().get(), ctx, script);
  Run run{std::move(r.out), std::move(r.err), std::nullopt};
  if (r.error) {
    providers::CommandOutput failed;
    // Standard error is copied, not moved, since the returned Run keeps it too. ScriptError puts
    // it after the executor's error, and the policy check depends on finding it there.
    failed.err = run.err;
    failed.error = std::move(r.error);
    run.error = providers::ScriptError(failed);
  }
  return run;
}

providers::PartialList<models::Update> Provider::ListUpdates(const base::Context& ctx) {
  providers::UpdateCollectionError uc;
  // A failed download is recorded and the listing goes on; the text is attached to the result at
  // the end.
  if (auto downloaded = DownloadAllAvailableUpdates(ctx); !downloaded) {
    std::string cause = PolicyBlockCause(downloaded.error());
    logger::Warnf("wua: the updates could not be downloaded: {}", ForLog(cause));
    uc.download_error = providers::TruncateMessage(cause);
  }

  std::vector<std::string> failures;
  // Unset means that no method has worked yet. An empty list is a success with no updates, and it
  // stops the later methods from running.
  std::optional<std::vector<models::Update>> found;
  if (auto rows = ListVia(ctx, kPSWindowsUpdateListScript, kName)) {
    found = std::move(*rows);
    logger::Infof("wua: PSWindowsUpdate found {} updates", found->size());
  } else {
    std::string cause = PolicyBlockCause(rows.error());
    // The policy check changes the wording alone; the session listing is tried next in either
    // case.
    if (IsPolicyBlocked(rows.error())) {
      failures.push_back(PolicyBlockedLine(cause));
      logger::Warnf("wua: a policy blocks the PSWindowsUpdate listing: {}", ForLog(cause));
    } else {
      failures.push_back(PSModuleLine(cause));
      logger::Warnf("wua: the PSWindowsUpdate listing failed: {}", ForLog(cause));
    }
  }
  if (!found) {
    if (auto rows = ListVia(ctx, kSessionListScript, kName)) {
      found = std::move(*rows);
      logger::Infof("wua: the update session found {} updates", found->size());
    } else {
      std::string cause = PolicyBlockCause(rows.error());
      failures.push_back(SessionLine(cause));
      logger::Warnf("wua: the update session listing failed: {}", ForLog(cause));
    }
  }
  if (!found) {
    if (auto rows = ListVia(ctx, kCOMListScript, kName)) {
      found = std::move(*rows);
      logger::Infof("wua: the update COM objects found {} updates", found->size());
    } else {
      std::string cause = PolicyBlockCause(rows.error());
      failures.push_back(COMLine(cause));
      logger::Warnf("wua: the update COM listing failed: {}", ForLog(cause));
    }
  }
  if (!found) {
    // WMI rows carry their own manager name, so they stay distinguishable from those of the other
    // three methods.
    if (auto rows = ListVia(ctx, kWMIListScript, kWMIManager)) {
      found = std::move(*rows);
      logger::Infof("wua: WMI found {} updates", found->size());
    } else {
      std::string cause = PolicyBlockCause(rows.error());
      failures.push_back(WMILine(cause));
      logger::Debugf("wua: the WMI listing failed: {}", ForLog(cause));
    }
  }
  if (!found) {
    // The joined causes can be long, so the text is cut after joining, prefix included.
    uc.scan_error = providers::TruncateMessage(std::string(kScanErrorPrefix) + Join(failures));
    // Returns before the module listing: without Windows updates no module updates are reported.
    // Any download text set above goes along in the same error.
    return {{}, providers::MakeUpdateCollectionError(std::move(uc))};
  }

  // Module updates are an extra. When their script fails, the rows found so far are kept and the
  // failure is logged at debug level.
  if (auto modules = ListPowerShellModuleUpdates(ctx)) {
    found->insert(found->end(), std::make_move_iterator(modules->begin()), std::make_move_iterator(modules->end()));
  } else {
    logger::Debugf("wua: no module updates listed: {}", ForLog(modules.error().message()));
  }
  // Duplicates are removed after the merge, so both sources are compared together. The counts
  // logged above are therefore taken before this step.
  providers::PartialList<models::Update> result{DedupeUpdates(std::move(*found)), std::nullopt};
  if (!uc.download_error.empty()) result.error = providers::MakeUpdateCollectionError(std::move(uc));
  return result;
}

// Tries the module, the session and the COM objects in that order. The first success discards the
// failures collected so far, so an error means that all three failed.
base::Status Provider::DownloadAllAvailableUpdates(const base::Context& ctx) {
  std::vector<std::string> failures;
  if (auto st = DownloadViaPSWindowsUpdate(ctx)) {
    logger::Info("wua: available updates downloaded through PSWindowsUpdate");
    return base::Ok();
  } else {
    std::string cause = PolicyBlockCause(st.error());
    if (IsPolicyBlocked(st.error())) {
      failures.push_back(PolicyBlockedLine(cause));
      logger::Warnf("wua: a policy blocks the PSWindowsUpdate download: {}", ForLog(cause));
    } else {
      failures.push_back(PSModuleLine(cause));
      logger::Warnf("wua: the PSWindowsUpdate download failed: {}", ForLog(cause));
    }
  }
  if (auto st = DownloadViaSessionAPI(ctx)) {
    logger::Info("wua: available updates downloaded through the update session");
    return base::Ok();
  } else {
    std::string cause = PolicyBlockCause(st.error());
    failures.push_back(SessionLine(cause));
    logger::Warnf("wua: the update session download failed: {}", ForLog(cause));
  }
  if (auto st = DownloadViaDirectCOM(ctx)) {
    logger::Info("wua: available updates downloaded through the update COM objects");
    return base::Ok();
  } else {
    std::string cause = PolicyBlockCause(st.error());
    failures.push_back(COMLine(cause));
    logger::Warnf("wua: the update COM download failed: {}", ForLog(cause));
  }
  return base::Failf("every download method failed: {}", Join(failures));
}

base::Status Provider::DownloadViaPSWindowsUpdate(const base::Context& ctx) {
  Run run = RunPS(ctx, kPSWindowsUpdateDownloadScript);
  if (!run.error) return base::Ok();
  // A recognised block becomes a typed error carrying the phase and the cleaned cause. The caller
  // then identifies it by its type, without depending on the wording.
  if (MatchesPolicyBlock(run.error->message())) {
    return base::Fail(MakePolicyBlockedError({std::string(kDownloadPhase), PolicyBlockCause(*run.error)}));
  }
  // The prefix names the step, so a failure line reads "PSWindowsUpdate: PSWindowsUpdate download:
  // run pwsh: ...", with the method's label before it.
  return base::Fail(base::Error::Wrap(*run.error, "PSWindowsUpdate download"));
}

base::Status Provider::DownloadViaSessionAPI(const base::Context& ctx) {
  Run run = RunPS(ctx, kSessionDownloadScript);
  if (!run.error) return base::Ok();
  return base::Fail(base::Error::Wrap(*run.error, "update session download"));
}

base::Status Provider::DownloadViaDirectCOM(const base::Context& ctx) {
  Run run = RunPS(ctx, kCOMDownloadScript);
  if (!run.error) return base::Ok();
  return base::Fail(base::Error::Wrap(*run.error, "update COM download"));
}

base::Result<std::vector<models::Update>> Provider::ListVia(const base::Context& ctx, const std::string& script,
                                                            std::string_view manager) {
  Run run = RunPS(ctx, script);
  // The error is passed on without a prefix, because ListUpdates puts the method's label before
  // the cause.
  if (run.error) return base::Fail(*run.error);
  return ParseUpdates(run.out, manager);
}

base::Result<std::vector<models::Update>> Provider::ListPowerShellModuleUpdates(const base::Context& ctx) {
  Run run = RunPS(ctx, kModuleUpdateScript);
  if (run.error) return base::Fail(*run.error);
  // Takes no manager argument, unlike ListVia: the parser sets the manager of each module row
  // itself.
  return ParseModuleUpdates(run.out);
}

}  // namespace wua
