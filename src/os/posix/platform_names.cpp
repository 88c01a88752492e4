/*
 * Names the platform for Linux builds; the architecture is fixed at compile time from the
 * compiler's macros.
 */
#include "os/platform_names.h"

namespace os {

std::string_view ExecutableSuffix() { return ""; }

std::string_view OSName() { return "linux"; }

std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace os
