#pragma once
// What the facet tests share: a temporary directory, fixture outputs of the
// real tools, fake tools that answer from them, and options whose scripts
// and tools find nothing unless a test sets them.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "platform/options.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace platform::testsupport {

inline const std::string kFixtureDir = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures";

// The content of tests/fixtures/<rel>.
inline std::string Fixture(const std::string& rel) {
  auto data = base::ReadFile(kFixtureDir + "/" + rel);
  EXPECT_TRUE(data.has_value()) << rel;
  return data ? *data : std::string();
}

class FacetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // The inventory cache and its locks live below the test's directory.
    env_.Set("QUORVEL_DATA_ROOT", dir_ + "/data-root");
    env_.Set("QUORVEL_INSTALL_ROOT", dir_ + "/install-root");
  }
  // Writes `data` to <dir>/<rel>; returns the path.
  std::string Write(const std::string& rel, const std::string& data, unsigned mode = 0644) {
    std::string path = base::JoinPath({dir_, rel});
    EXPECT_TRUE(base::MakeDirs(base::Dir(path)).has_value());
    EXPECT_TRUE(base::WriteFileAtomic(path, data, mode).has_value());
    return path;
  }
  // A shell-script tool <dir>/bin/<name> with `body`; returns its path.
  std::string Tool(const std::string& name, const std::string& body) {
    return Write("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  // A tool that prints the fixture tests/fixtures/<rel>.
  std::string FixtureTool(const std::string& name, const std::string& rel) {
    return Tool(name, "cat '" + kFixtureDir + "/" + rel + "'");
  }
  // Options over an empty firmware root in which no script, WMI query or
  // Windows tool can run, the route and ARP tables missing.
  PlatformOptions Options() {
    PlatformOptions o;
    o.sysfs_root = dir_ + "/sys";
    o.powershell.program = dir_ + "/no-such-pwsh";
    o.bios_uuid_tool = {dir_ + "/no-such-tool"};
    o.route_table = dir_ + "/no-route";
    o.arp_table = dir_ + "/no-arp";
    o.resolver_config = dir_ + "/no-resolv.conf";
    o.ping_tool = {};
    o.systemd_units_tool = {dir_ + "/no-systemctl"};
    o.reboot_queries = {{dir_ + "/no-reg"}};
    o.health_task.scheduler_tool = dir_ + "/no-such-scheduler";
    return o;
  }
  ::testsupport::TempDir tmp_{"platform_facet_test"};
  std::string dir_;
  ::testsupport::ScopedEnv env_;
};

}  // namespace platform::testsupport
