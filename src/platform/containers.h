#pragma once
// Containers and images of the computer's container runtimes, with the
// image update check.
//
// The parsers of the runtime clients' output are free functions beside the
// facet, so tests run them on fixtures of the real clients' output.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

class Containers {
 public:
  Containers(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  Containers(const Containers&) = delete;
  Containers& operator=(const Containers&) = delete;

  base::Result<std::vector<models::ContainerInfo>> GetContainers(const base::Context& ctx);
  base::Result<std::vector<models::DockerImage>> GetDockerImages(const base::Context& ctx);

 private:
  [[maybe_unused]] const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
};

}  // namespace platform
