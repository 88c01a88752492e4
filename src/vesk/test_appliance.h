#pragma once
// The one stand-in appliance of this test program: the trust store is built
// once per process, so every suite must talk to the same server (and CA).

#include <memory>

#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/scoped_env.h"

namespace vesk::testing {

inline constexpr char kAgentKey[] = "k3y-Secret-Value-0042";

// Started at the first call; null (with a test failure) when it cannot start.
inline testsupport::Appliance* SharedAppliance() {
  static std::unique_ptr<testsupport::Appliance> app = [] {
    testsupport::ApplianceOptions o;
    o.agent_key = kAgentKey;
    auto a = testsupport::Appliance::Start(o);
    if (!a) {
      ADD_FAILURE() << a.error().message();
      return std::unique_ptr<testsupport::Appliance>();
    }
    // Kept for the whole program: the trust store reads it once.
    static testsupport::ScopedEnv ca("SSL_CERT_FILE", (*a)->CAFile());
    return std::move(*a);
  }();
  return app.get();
}

}  // namespace vesk::testing
