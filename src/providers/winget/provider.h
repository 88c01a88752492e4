#pragma once
// The Windows package manager provider: packages installed through winget.
//
// winget prints a table for people: columns padded to the display width of
// their text (a wide East Asian character takes two columns), long names cut
// with "…", and progress spinners overwritten with carriage returns before
// the table. The parser finds the columns by their titles in the header
// line and cuts every row at those display columns, never inside a
// character.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace winget {

// The provider's fixed name: its registry key, the program it runs, the
// source it lists and the Manager of its rows.
inline constexpr std::string_view kName = "winget";
// The program that tells whether another program can be found on the search path.
inline constexpr std::string_view kProbeProgram = "which";
// Rows whose identifier starts with this are programs winget only saw in
// the installed-programs list, not packages of its source.
inline constexpr std::string_view kSkippedIDPrefix = "ARP\\";

struct Options {
  // Longest wait for the probe program.
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(10);
};

class Provider final : public providers::BasicProvider, public providers::Queryable {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec, Options opts = {});
  // True when the probe program finds the winget program within the probe time-out.
  bool IsAvailable() override;
  // The installed packages of winget's own source; pinned ones are on hold.
  // Fails when the listing command fails (its standard error in the text).
  base::Result<std::vector<models::Package>> ListPackages(const base::Context& ctx) override;

 private:
  // Identifiers of the pinned packages; empty when the pin command fails.
  std::set<std::string> ListPinnedPackages(const base::Context& ctx);

  const Options opts_;
};

// The rows of a listing table (no header: no rows).
std::vector<models::Package> ParseTable(std::string_view output);
// The identifiers of a pin table.
std::set<std::string> ParsePinTable(std::string_view output);

}  // namespace winget
