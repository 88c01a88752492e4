// `quorvel-agent -uuid` end to end: the built program over fixture trees.
#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "support/agent_process.h"

namespace {

using namespace std::chrono_literals;

const std::string kFixtures = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs";

class AgentUUIDOptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto agents = testsupport::AgentProcess::Create(QUORVEL_AGENT_BIN, "identity_cli_test");
    ASSERT_TRUE(agents) << agents.error().message();
    agents_ = std::move(*agents);
    bin_ = base::JoinPath({agents_->Root(), "bin"});
    ASSERT_TRUE(base::MakeDirs(bin_).has_value());
    // A clean environment: temporary roots and a PATH holding only the
    // system tools (no PowerShell, no wmic) plus our bin directory.
    agents_->SetInheritEnv(false);
    agents_->ExtraEnv().push_back("PATH=" + bin_ + ":/usr/bin:/bin");
  }

  // Runs the agent with the fixture tree as firmware root.
  testsupport::AgentRunResult Run(const std::string& sysfs_root, const std::string& flag = "-uuid") {
    agents_->SetSysfsRoot(sysfs_root);
    return agents_->Run({flag}, 20s);
  }
  std::vector<std::string> FilesUnder(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }
  std::unique_ptr<testsupport::AgentProcess> agents_;
  std::string bin_;
};

TEST_F(AgentUUIDOptionTest, PrintsTheAgentUUID) {
  struct Case {
    const char* tree;
    const char* want;
  };
  const Case cases[] = {
      // BIOS UUID and the default route's MAC address.
      {"dev", "d46c9182-bb73-5758-b521-4cb95941e73f"},
      // The other trees carry no address for the interface of the default
      // route, so the agent UUID is the BIOS UUID itself.
      {"smbios-2.5", "00112233-4455-6677-8899-aabbccddeeff"},
      {"smbios-2.6", "33221100-5544-7766-8899-aabbccddeeff"},
      {"smbios-3.0", "33221100-5544-7766-8899-aabbccddeeff"},
      {"zero-uuid", "4c4c4544-0042-3510-8051-b4c04f4a3732"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    testsupport::AgentRunResult o = Run(kFixtures + "/" + c.tree);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, std::string(c.want) + "\n");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_TRUE(FilesUnder(agents_->DataRoot()).empty());
  EXPECT_TRUE(FilesUnder(agents_->InstallRoot()).empty());
}

TEST_F(AgentUUIDOptionTest, NoBiosUUIDIsOneErrorLine) {
  for (const char* tree : {"empty", "ones-uuid", "end-before-system", "truncated-strings", "short-system"}) {
    SCOPED_TRACE(tree);
    testsupport::AgentRunResult o = Run(kFixtures + "/" + tree);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    // The line names each source that was tried and where firmware facts are read.
    for (const std::string& part : {std::string("SMBIOS table: "), std::string("product UUID: "),
                                    std::string("script: "), std::string("tool: run wmic"),
                                    "read under " + kFixtures + "/" + tree, std::string("QUORVEL_SYSFS_ROOT")}) {
      EXPECT_NE(o.err.find(part), std::string::npos) << part << " in " << o.err;
    }
  }
  EXPECT_TRUE(FilesUnder(agents_->DataRoot()).empty());
  EXPECT_TRUE(FilesUnder(agents_->InstallRoot()).empty());
}

TEST_F(AgentUUIDOptionTest, ScriptSourceWhenTheFirmwareHasNone) {
  // A PowerShell on PATH that reports the computer-system product UUID.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath({bin_, "pwsh"}),
                                    "#!/bin/sh\necho 'A1B2C3D4-0000-1111-2222-333344445555'\n", 0755)
                  .has_value());
  testsupport::AgentRunResult o = Run(kFixtures + "/empty");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "a1b2c3d4-0000-1111-2222-333344445555\n");
}

}  // namespace
