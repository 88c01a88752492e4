/*
 * Defines the codecs of the user and service records.
 */
#include "models/inventory_users.h"

#include "models/codec_json.h"
#include "models/inventory_users_fields.h"

QUORVEL_CODEC_DEFINE(models::SystemUser);
QUORVEL_CODEC_DEFINE(models::Service);
