#pragma once
// Firmware and network facts behind the machine identity.
//
// Every path is read below one root (`SysfsRoot()`: $QUORVEL_SYSFS_ROOT, or
// /sys), so tests and the development run can point it at a fixture tree.

#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

// $QUORVEL_SYSFS_ROOT when set and not empty, else "/sys".
std::string SysfsRoot();

// The raw SMBIOS data as the firmware-table reader returns it: an 8-byte
// header (calling-method byte, major version, minor version, DMI revision,
// table length as 32-bit little-endian) followed by the structure table.
// Read from <root>/firmware/dmi/tables/smbios_entry_point (the version, from
// a "_SM3_", "_SM_" or "_DMI_" entry point) and <root>/firmware/dmi/tables/DMI
// (the table). Fails when either file is missing or the entry point is not
// recognised.
base::Result<std::string> ReadRawSMBIOS(const std::string& root);

// The content of <root>/class/dmi/id/product_uuid (untrimmed).
base::Result<std::string> ReadProductUUID(const std::string& root);

// The routing table to read: <root>/net/route when that file exists (a
// fixture tree), else /proc/net/route.
std::string RouteTablePath(const std::string& root);

// The interface of the default IPv4 route (destination and mask 0, route up)
// with the lowest metric in a /proc/net/route style table. Fails when the
// table cannot be read or has no such route.
base::Result<std::string> DefaultRouteInterface(const std::string& route_table);

// The content of <root>/class/net/<iface>/address (untrimmed). An interface
// name that could leave that directory ("", ".", "..", or containing '/') is
// refused.
base::Result<std::string> InterfaceAddress(const std::string& root, std::string_view iface);

}  // namespace os
