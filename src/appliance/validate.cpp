// The identities the appliance is asked about. Letters and digits of any
// script pass (session IDs and agent UUIDs are not always ASCII); anything
// that could change the meaning of the request or of a log line (dots,
// slashes, blanks, control characters, bytes that are not UTF-8) does not.
#include <re2/re2.h>

#include "appliance/client.h"

namespace appliance {

namespace {

const RE2& SessionIDPattern() {
  static const RE2 re(R"(^[\p{L}\p{Nd}_-]+$)");
  return re;
}

const RE2& AgentUUIDPattern() {
  static const RE2 re(R"(^[\p{L}\p{Nd}-]+$)");
  return re;
}

}  // namespace

base::Status ValidateSessionID(std::string_view id) {
  if (id.empty()) return base::Fail("the session ID is empty");
  if (id.size() > kMaxSessionIDBytes) {
    return base::Failf("the session ID is longer than {} bytes", kMaxSessionIDBytes);
  }
  if (!RE2::FullMatch(id, SessionIDPattern())) {
    return base::Fail("the session ID holds characters other than letters, digits, '-' and '_'");
  }
  return base::Ok();
}

base::Status ValidateAgentUUID(std::string_view uuid) {
  if (uuid.empty()) return base::Fail("the agent UUID is empty");
  if (uuid.size() > kMaxAgentUUIDBytes) {
    return base::Failf("the agent UUID is longer than {} bytes", kMaxAgentUUIDBytes);
  }
  if (!RE2::FullMatch(uuid, AgentUUIDPattern())) {
    return base::Fail("the agent UUID holds characters other than letters, digits and '-'");
  }
  return base::Ok();
}

}  // namespace appliance
