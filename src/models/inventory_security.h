#pragma once
// The security posture of the computer: a score and the checks behind it.
// Nothing in the agent collects it yet (the platform facade's getter fails
// as not available); the records carry the vocabulary shared with the
// appliance and the components, and the inventory cache keeps a component
// for it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "models/codec.h"

namespace models {

// A control of a compliance framework that a check maps to.
struct ComplianceRef {
  std::string framework{};   // "framework"
  std::string control_id{};  // "control_id"
  std::string title{};       // "title"
  friend bool operator==(const ComplianceRef&, const ComplianceRef&) = default;
};

// One check of the posture.
struct SecurityCheck {
  std::string id{};                         // "id"
  std::string category{};                   // "category"
  std::string name{};                       // "name"
  std::string status{};                     // "status"
  std::string severity{};                   // "severity"
  std::string details{};                    // "details"
  std::string remediation{};                // "remediation"
  std::vector<ComplianceRef> compliance{};  // "compliance", omitted when empty
  friend bool operator==(const SecurityCheck&, const SecurityCheck&) = default;
};

// A fingerprint of a local account's password (never the password), so the
// appliance can spot shared passwords across computers.
struct PasswordFingerprint {
  std::string username{};     // "username"
  std::string fingerprint{};  // "fingerprint"
  friend bool operator==(const PasswordFingerprint&, const PasswordFingerprint&) = default;
};

struct SecurityPosture {
  base::Time collected_at{};                                // "collected_at"
  std::int64_t score = 0;                                   // "score"
  std::vector<SecurityCheck> checks{};                      // "checks"
  std::vector<PasswordFingerprint> password_fingerprints{}; // "password_fingerprints", omitted when empty
  friend bool operator==(const SecurityPosture&, const SecurityPosture&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::ComplianceRef);
QUORVEL_CODEC_DECLARE(models::SecurityCheck);
QUORVEL_CODEC_DECLARE(models::PasswordFingerprint);
QUORVEL_CODEC_DECLARE(models::SecurityPosture);
