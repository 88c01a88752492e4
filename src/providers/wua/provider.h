#pragma once
// The Windows Update provider: updates that Windows Update offers the
// computer, and newer versions of installed PowerShell modules.
//
// Before it lists, the provider asks Windows Update to download every
// available update, so that the list describes updates ready to install.
// Windows Update is reached in four ways, tried in turn until one works:
// the PSWindowsUpdate module, the update session objects, the update COM
// objects driven directly, and WMI. A download problem never stops the
// listing: the rows come back together with an UpdateCollectionError whose
// download text says what went wrong.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace wua {

// The provider's fixed name (its registry key, and the Manager of its rows).
inline constexpr std::string_view kName = "wua";
// The Manager of rows that WMI listed.
inline constexpr std::string_view kWMIManager = "wua-wmi";

// The scripts, each run on its own. The listing scripts print
// record-separated Title, Size, KB, Categories, Severity, Description,
// IsDownloaded, SupportUrl objects; the module script Name,
// CurrentVersion, LatestVersion, Repository objects.
extern const std::string kPSWindowsUpdateDownloadScript;
extern const std::string kPSWindowsUpdateListScript;
extern const std::string kSessionDownloadScript;
extern const std::string kSessionListScript;
extern const std::string kCOMDownloadScript;
extern const std::string kCOMListScript;
extern const std::string kWMIListScript;
extern const std::string kModuleUpdateScript;

class Provider final : public providers::BasicProvider, public providers::UpdateLister {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);

  // The available updates, de-duplicated. The error, when set, is an
  // UpdateCollectionError: with a download text alone the rows are
  // complete; with a scan text no listing method worked and there are none.
  providers::PartialList<models::Update> ListUpdates(const base::Context& ctx) override;

 private:
  struct Run {
    std::string out;
    std::string err;
    // The executor's error with the script's trimmed standard error after
    // it: what went wrong is in the standard error, not in the exit status.
    std::optional<base::Error> error;
  };
  Run RunPS(const base::Context& ctx, const std::string& script);

  base::Status DownloadAllAvailableUpdates(const base::Context& ctx);
  base::Status DownloadViaPSWindowsUpdate(const base::Context& ctx);
  base::Status DownloadViaSessionAPI(const base::Context& ctx);
  base::Status DownloadViaDirectCOM(const base::Context& ctx);

  base::Result<std::vector<models::Update>> ListVia(const base::Context& ctx, const std::string& script,
                                                    std::string_view manager);
  base::Result<std::vector<models::Update>> ListPowerShellModuleUpdates(const base::Context& ctx);
};

}  // namespace wua
