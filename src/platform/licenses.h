#pragma once
// Software licences of the operating system and of server and desktop
// products, with every licence key masked before it is kept.
//
// Six probes, each a PowerShell script whose JSON answer is decoded into a
// row of its own, contribute one record per row; the combined list is kept
// in the inventory cache. A probe that cannot run or whose answer does not
// decode contributes nothing. The probes' answers hold licence keys, so no
// decoding error is logged with its detail: the log says only which probe's
// answer did not decode.
//
// The decoders of the probes' answers are free functions beside the facet,
// so tests run them on fixtures.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

// The scripts of the six probes, in the order they run.
extern const char kOSLicenseScript[];
extern const char kDatabaseLicenseScript[];
extern const char kProductLicenseScript[];
extern const char kRemoteDesktopLicenseScript[];
extern const char kEditionLicenseScript[];
extern const char kNamedProductLicenseScript[];

// What stands in front of the last five characters of a masked key.
extern const char kLicenseKeyMask[];
// The activation states of the remote-desktop licence.
extern const char kRemoteDesktopLicensed[];
extern const char kRemoteDesktopUnlicensed[];
extern const char kRemoteDesktopUnknown[];

// An empty key stays empty; a key of at most five characters (after
// trimming) is kept as it is, since the system itself reports only the last
// five; a longer one becomes kLicenseKeyMask and its last five characters.
std::string MaskLicenseKey(std::string_view key);

// The records of each probe's answer. An error means the answer did not
// decode; its text never quotes the answer.
base::Result<std::vector<models::License>> DecodeOSLicense(std::string_view output);
base::Result<std::vector<models::License>> DecodeDatabaseLicenses(std::string_view output);
base::Result<std::vector<models::License>> DecodeProductLicenses(std::string_view output);
base::Result<std::vector<models::License>> DecodeRemoteDesktopLicense(std::string_view output);
base::Result<std::vector<models::License>> DecodeEditionLicenses(std::string_view output);
base::Result<std::vector<models::License>> DecodeNamedProductLicenses(std::string_view output);

class Licenses {
 public:
  Licenses(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  Licenses(const Licenses&) = delete;
  Licenses& operator=(const Licenses&) = delete;

  // Never fails: every probe that fails contributes nothing.
  base::Result<std::vector<models::License>> GetLicenses(const base::Context& ctx);

 private:
  const PlatformOptions& opts_;
  FilesAndCommands& commands_;
};

}  // namespace platform
