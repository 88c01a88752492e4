#pragma once
// The one stand-in appliance of a test program. The trust store is read
// once per process, so every suite of a program talks to the same server
// and CA: the first call starts it and points SSL_CERT_FILE at its CA for
// the rest of the program.

#include <memory>

#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/scoped_env.h"

namespace testsupport {

// Started at the first call with `options` (later calls get the same one,
// whatever they pass); null, with a test failure, when it cannot start.
// The appliance outlives every test: its request log and data carry over,
// so a test counts only what it caused.
inline Appliance* SharedAppliance(const ApplianceOptions& options = {}) {
  static std::unique_ptr<Appliance> app = [&options] {
    auto a = Appliance::Start(options);
    if (!a) {
      ADD_FAILURE() << a.error().message();
      return std::unique_ptr<Appliance>();
    }
    static ScopedEnv ca("SSL_CERT_FILE", (*a)->CAFile());
    return std::move(*a);
  }();
  return app.get();
}

}  // namespace testsupport
