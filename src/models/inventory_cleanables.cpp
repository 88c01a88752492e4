/*
 * Defines the JSON codec of the cleanable-item row from its field list.
 */
#include "models/inventory_cleanables.h"

#include "models/codec_json.h"
#include "models/inventory_cleanables_fields.h"

QUORVEL_CODEC_DEFINE(models::CleanableItem);
