#pragma once
// The stand-in appliance of the gateway and session tests, which expects
// their agent key.

#include "support/shared_appliance.h"

namespace vesk::testing {

inline constexpr char kAgentKey[] = "k3y-Secret-Value-0042";

inline testsupport::Appliance* SharedAppliance() {
  testsupport::ApplianceOptions o;
  o.agent_key = kAgentKey;
  return testsupport::SharedAppliance(o);
}

}  // namespace vesk::testing
