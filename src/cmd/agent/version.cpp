/*
 * Hands out the two identifiers that the build defines as macros.
 */
#include "cmd/agent/version.h"

namespace cmdagent {

std::string_view Version() { return QUORVEL_AGENT_VERSION; }
std::string_view BuildID() { return QUORVEL_AGENT_BUILD_ID; }

}  // namespace cmdagent
