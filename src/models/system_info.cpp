/*
 * Maps the computer's inventory to one JSON object, whose keys follow the order of the field list.
 * Members such as os, disks and packages are records themselves and go through field lists of
 * their own. Whether a key can be missing is settled per field: the optional members carry
 * kOmitEmpty, the rest are written even when empty.
 */
#include "models/system_info.h"

#include "models/codec_json.h"
#include "models/inventory_cleanables_fields.h"
#include "models/inventory_containers_fields.h"
#include "models/inventory_licenses_fields.h"
#include "models/inventory_network_fields.h"
#include "models/inventory_system_fields.h"
#include "models/inventory_users_fields.h"
#include "models/package_fields.h"

namespace models {

// kOmitEmpty stands on exactly the four std::optional members, which lets a reader tell a failed
// listing from an empty result: users unset gives no "users" key, while users set to an empty
// vector still gives one. A plain vector such as licenses has no unset state and keeps its key
// either way. A new member whose collection can fail needs both the optional type and the flag.
constexpr auto CodecFields(codec::Tag<SystemInfo>) {
  using codec::Field;
  using codec::kOmitEmpty;
  using S = SystemInfo;
  return codec::Record("SystemInfo", "system inventory",
                       Field{"name", &S::name},
                       Field{"uuid", &S::uuid},
                       Field{"description", &S::description},
                       Field{"key", &S::key},
                       Field{"group_uuid", &S::group_uuid},
                       Field{"build_id", &S::build_id},
                       Field{"location", &S::location},
                       Field{"os", &S::os},
                       Field{"kernel", &S::kernel},
                       Field{"cpu", &S::cpu},
                       Field{"memory", &S::memory},
                       Field{"gateway_ip", &S::gateway_ip},
                       Field{"gateway_mac", &S::gateway_mac},
                       Field{"disks", &S::disks},
                       Field{"volatiles", &S::volatiles},
                       Field{"mac_addresses", &S::mac_addresses},
                       Field{"ip_addresses", &S::ip_addresses},
                       Field{"dns_servers", &S::dns_servers},
                       Field{"domain", &S::domain},
                       Field{"users", &S::users, kOmitEmpty},
                       Field{"updates", &S::updates, kOmitEmpty},
                       Field{"packages", &S::packages},
                       Field{"services", &S::services},
                       Field{"reboot_required", &S::reboot_required},
                       Field{"network_interfaces", &S::network_interfaces},
                       Field{"cleanable_items", &S::cleanable_items},
                       Field{"containers", &S::containers},
                       Field{"docker_images", &S::docker_images},
                       Field{"arp_table", &S::arp_table},
                       Field{"licenses", &S::licenses},
                       Field{"update_scan_error", &S::update_scan_error, kOmitEmpty},
                       Field{"update_download_error", &S::update_download_error, kOmitEmpty});
}

}  // namespace models

QUORVEL_CODEC_DEFINE(models::SystemInfo);
