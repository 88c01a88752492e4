#pragma once
// The system inventory that `quorvel-agent -inventory` prints: the pieces of
// Agent::PrintSystemInfo that need no agent, so tests run them on records.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/system_info.h"
#include "platform/types.h"

namespace agent {

// The file in the data directory whose whole content, when it exists and can
// be read, replaces the host name as the computer's name.
inline constexpr char kNameFile[] = "computer-name";
// What a key is shown as.
inline constexpr char kNoKeyText[] = "(no key set)";
inline constexpr char kKeyMask[] = "****";

// kNoKeyText for an empty key, kKeyMask for a key of up to four characters,
// else kKeyMask and the key's last four characters.
std::string MaskKey(std::string_view key);

// The processor usage of a one-minute load over `cores` logical processors,
// in percent and at most 100.
double CPUUsagePercent(double load1, std::int64_t cores);

// The interfaces the report shows: those with a MAC address that is not a
// placeholder and an address that is not loopback; when that leaves none of
// a non-empty list, the primary interface alone. Copies, in input order.
std::vector<models::NetworkInterface> SelectReportInterfaces(const std::vector<models::NetworkInterface>& in);

// Puts the outcome of the update listing into `info`: the list and empty
// error texts on success; on an update collection error without a scan
// failure the partial list and the (capped) download error; on any other
// failure no list and the (capped) error text as the scan error.
void ApplyUpdates(models::SystemInfo& info, const platform::PartialList<models::Update>& updates);

// The framing line printed before and after the report.
std::string FramingLine();
// The sectioned text report.
std::string FormatSystemReport(const models::SystemInfo& info);
// The indented JSON of the record with its key masked.
std::string FormatSystemInfoJSON(const models::SystemInfo& info);

}  // namespace agent
