#pragma once
// Software licences of the operating system and of server and desktop
// products, with every licence key masked before it is kept.
//
// The decoders of the probes' answers are free functions beside the facet,
// so tests run them on fixtures.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

class Licenses {
 public:
  Licenses(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  Licenses(const Licenses&) = delete;
  Licenses& operator=(const Licenses&) = delete;

  base::Result<std::vector<models::License>> GetLicenses(const base::Context& ctx);

 private:
  [[maybe_unused]] const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
};

}  // namespace platform
