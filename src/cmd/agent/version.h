#pragma once
// The agent version and build identifier, fixed at build time (CMake cache
// variables QUORVEL_VERSION and QUORVEL_BUILD_ID).

#include <string_view>

namespace cmdagent {

std::string_view Version();
std::string_view BuildID();

}  // namespace cmdagent
