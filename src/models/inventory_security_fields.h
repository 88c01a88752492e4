/*
 * Maps the security records to their JSON keys, one CodecFields overload per record, selected by
 * codec::Tag. The records nest: a posture holds checks and password fingerprints, and a check
 * holds compliance references, so an edit to an inner list changes the text of the outer records
 * too. Two lists are left out when empty, and the other members are always written.
 */
#pragma once
// The field lists of the security posture. Include only from .cpp files that
// also include models/codec_json.h.

#include "models/codec.h"
#include "models/inventory_security.h"

namespace models {

constexpr auto CodecFields(codec::Tag<ComplianceRef>) {
  using codec::Field;
  return codec::Record("ComplianceRef", "compliance reference",
                       Field{"framework", &ComplianceRef::framework},
                       Field{"control_id", &ComplianceRef::control_id},
                       Field{"title", &ComplianceRef::title});
}

constexpr auto CodecFields(codec::Tag<SecurityCheck>) {
  using codec::Field;
  // Only compliance is marked kOmitEmpty. A check with just an id and a status still writes "" for
  // its other texts, but has no compliance key.
  return codec::Record("SecurityCheck", "security check",
                       Field{"id", &SecurityCheck::id},
                       Field{"category", &SecurityCheck::category},
                       Field{"name", &SecurityCheck::name},
                       Field{"status", &SecurityCheck::status},
                       Field{"severity", &SecurityCheck::severity},
                       Field{"details", &SecurityCheck::details},
                       Field{"remediation", &SecurityCheck::remediation},
                       Field{"compliance", &SecurityCheck::compliance, codec::kOmitEmpty});
}

constexpr auto CodecFields(codec::Tag<PasswordFingerprint>) {
  using codec::Field;
  return codec::Record("PasswordFingerprint", "password fingerprint",
                       Field{"username", &PasswordFingerprint::username},
                       Field{"fingerprint", &PasswordFingerprint::fingerprint});
}

constexpr auto CodecFields(codec::Tag<SecurityPosture>) {
  using codec::Field;
  // The two lists differ when empty: checks is written as [], so a reader can count on the key,
  // while password_fingerprints disappears. A zero collected_at or score is written as well.
  return codec::Record("SecurityPosture", "security posture",
                       Field{"collected_at", &SecurityPosture::collected_at},
                       Field{"score", &SecurityPosture::score},
                       Field{"checks", &SecurityPosture::checks},
                       Field{"password_fingerprints", &SecurityPosture::password_fingerprints, codec::kOmitEmpty});
}

}  // namespace models
