/*
 * Fetches the machine's UUID from the platform layer and turns the outcome into one printed line
 * and an exit code.
 */
#include "cmd/agent/uuid.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "platform/platform.h"

namespace cmdagent {

int PrintAgentUUID() {
  platform::WindowsPlatform machine;
  auto uuid = machine.GetUUID(base::Context::Background());
  if (!uuid) {
    // One line, whatever the sources' failure texts hold.
    std::string text = uuid.error().message();
    // Replaced one for one, so a CR LF pair becomes two spaces.
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    fmt::print(stderr, "quorvel-agent: no agent UUID: {}\n", text);
    return 1;
  }
  fmt::print("{}\n", *uuid);
  std::fflush(stdout);
  return 0;
}

}  // namespace cmdagent
