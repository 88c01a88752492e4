/*
 * Defines the JSON codec of the licence row from its field list.
 */
#include "models/inventory_licenses.h"

#include "models/codec_json.h"
#include "models/inventory_licenses_fields.h"

QUORVEL_CODEC_DEFINE(models::License);
