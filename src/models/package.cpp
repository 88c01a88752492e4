#include "models/package.h"

#include "models/codec_json.h"
#include "models/package_fields.h"

QUORVEL_CODEC_DEFINE(models::Package);
QUORVEL_CODEC_DEFINE(models::Update);
