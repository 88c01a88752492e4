/*
 * Maps the members of the network records to their JSON keys, with one CodecFields overload per
 * record that the codec::Tag argument selects. The order of the fields is the order of the keys in
 * the encoded text. NetworkInterface nests IPAssignment through its addresses, so a change to the
 * address list also changes the interface's JSON.
 */
#pragma once
// Field lists of the records in models/inventory_network.h, shared by the
// .cpp files of the records that nest them. Include only from .cpp files.

#include "models/codec.h"
#include "models/inventory_network.h"

namespace models {

constexpr auto CodecFields(codec::Tag<IPAssignment>) {
  using codec::Field;
  return codec::Record("IPAssignment", "address",
                       Field{"address", &IPAssignment::address},
                       Field{"family", &IPAssignment::family},
                       Field{"scope", &IPAssignment::scope});
}

constexpr auto CodecFields(codec::Tag<NetworkInterface>) {
  using codec::Field;
  using N = NetworkInterface;
  // No field here is marked kOmitEmpty, so a default interface still writes [] for its lists, {}
  // for properties and 0 for mtu.
  return codec::Record("NetworkInterface", "network interface",
                       Field{"name", &N::name},
                       Field{"mac_address", &N::mac_address},
                       Field{"addresses", &N::addresses},
                       Field{"dns_servers", &N::dns_servers},
                       Field{"gateway", &N::gateway},
                       Field{"mtu", &N::mtu},
                       Field{"flags", &N::flags},
                       Field{"properties", &N::properties});
}

constexpr auto CodecFields(codec::Tag<ArpEntry>) {
  using codec::Field;
  // The third key is "interface" although the member is interface_name; the string is what the
  // JSON carries, so renaming the member is harmless but changing the string is not.
  return codec::Record("ArpEntry", "ARP entry",
                       Field{"ip_address", &ArpEntry::ip_address},
                       Field{"mac_address", &ArpEntry::mac_address},
                       Field{"interface", &ArpEntry::interface_name});
}

}  // namespace models
