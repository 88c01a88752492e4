/*
 * Defines the codecs of the security posture and of the records used inside it.
 */
#include "models/inventory_security.h"

#include "models/codec_json.h"
#include "models/inventory_security_fields.h"

QUORVEL_CODEC_DEFINE(models::ComplianceRef);
QUORVEL_CODEC_DEFINE(models::SecurityCheck);
QUORVEL_CODEC_DEFINE(models::PasswordFingerprint);
QUORVEL_CODEC_DEFINE(models::SecurityPosture);
