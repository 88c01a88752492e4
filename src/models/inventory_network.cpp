/*
 * Defines the codecs of the interface, address and ARP records from their field lists.
 */
#include "models/inventory_network.h"

#include "models/codec_json.h"
#include "models/inventory_network_fields.h"

QUORVEL_CODEC_DEFINE(models::IPAssignment);
QUORVEL_CODEC_DEFINE(models::NetworkInterface);
QUORVEL_CODEC_DEFINE(models::ArpEntry);
