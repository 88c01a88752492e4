/*
 * Defines the codecs of the operating system, kernel, processor, memory and storage records from
 * their field lists.
 */
#include "models/inventory_system.h"

#include "models/codec_json.h"
#include "models/inventory_system_fields.h"

QUORVEL_CODEC_DEFINE(models::System);
QUORVEL_CODEC_DEFINE(models::Kernel);
QUORVEL_CODEC_DEFINE(models::CPU);
QUORVEL_CODEC_DEFINE(models::Memory);
QUORVEL_CODEC_DEFINE(models::Disk);
QUORVEL_CODEC_DEFINE(models::Volatile);
