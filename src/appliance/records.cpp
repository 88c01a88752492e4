/*
 * Ties the fields of the two verification records to their JSON keys, for the Encode and Decode
 * calls in VerifySession. The Tag argument selects the field list by record type, and the macros
 * at the end define the codecs declared in the header.
 */
#include "appliance/client.h"
#include "models/codec_json.h"

namespace appliance {

using models::codec::Field;
using models::codec::kOmitEmpty;

constexpr auto CodecFields(models::codec::Tag<SessionVerifyRequest>) {
  using M = SessionVerifyRequest;
  // Neither field is marked kOmitEmpty, so both keys are part of every request.
  return models::codec::Record("SessionVerifyRequest", "session verification request",
                               Field{"session_id", &M::session_id},
                               Field{"agent_uuid", &M::agent_uuid});
}

constexpr auto CodecFields(models::codec::Tag<SessionVerifyResponse>) {
  using M = SessionVerifyResponse;
  // Only `authorized` lacks kOmitEmpty: a false verdict is still written out, not dropped as an
  // empty value.
  return models::codec::Record("SessionVerifyResponse", "session verification answer",
                               Field{"authorized", &M::authorized},
                               Field{"session_id", &M::session_id, kOmitEmpty},
                               Field{"user_id", &M::user_id, kOmitEmpty},
                               Field{"username", &M::username, kOmitEmpty},
                               Field{"protocol", &M::protocol, kOmitEmpty},
                               Field{"remote_port", &M::remote_port, kOmitEmpty},
                               Field{"expires_at", &M::expires_at, kOmitEmpty},
                               Field{"reason", &M::reason, kOmitEmpty});
}

}  // namespace appliance

QUORVEL_CODEC_DEFINE(appliance::SessionVerifyRequest);
QUORVEL_CODEC_DEFINE(appliance::SessionVerifyResponse);
