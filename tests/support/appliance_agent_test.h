#pragma once
// A test suite that runs the built agent as a process against one stand-in
// appliance started for the whole suite; each test gets fresh agent roots
// that trust the stand-in's certificate.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/appliance.h"

namespace testsupport {

class ApplianceAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto app = Appliance::Start();
    ASSERT_TRUE(app) << app.error().message();
    appliance_ = std::move(*app).release();
  }
  static void TearDownTestSuite() {
    delete appliance_;
    appliance_ = nullptr;
  }
  // Resets the stand-in and makes the agent roots of one test, named after
  // `name`, on the fixture firmware tree `sysfs` (tests/fixtures/sysfs).
  void SetUpAgents(const std::string& name, const std::string& sysfs = "dev") {
    ASSERT_NE(appliance_, nullptr);
    ASSERT_TRUE(appliance_->Reset());
    auto agents = AgentProcess::Create(QUORVEL_AGENT_BIN, name);
    ASSERT_TRUE(agents) << agents.error().message();
    agents_ = std::move(*agents);
    agents_->SetSysfsRoot(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/" + sysfs);
    agents_->SetCAFile(appliance_->CAFile());
  }

  static inline Appliance* appliance_ = nullptr;
  std::unique_ptr<AgentProcess> agents_;
};

}  // namespace testsupport
