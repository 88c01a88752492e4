// `quorvel-agent -uuid` end to end: the built program over fixture trees.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "os/job.h"

namespace {

using namespace std::chrono_literals;

const std::string kFixtures = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs";

class AgentUUIDOptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/identity_cli_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"data", "install", "bin"}) ASSERT_TRUE(base::MakeDirs(base::JoinPath({dir_, d})).has_value());
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  struct Outcome {
    std::string out, err;
    int code = -1;
  };
  // Runs the agent with a clean environment: the fixture tree as firmware
  // root, temporary roots, and a PATH holding only the system tools (no
  // PowerShell, no wmic) plus our bin directory.
  Outcome Run(const std::string& sysfs_root, const std::string& flag = "-uuid") {
    os::JobCommand cmd;
    cmd.program = "/usr/bin/env";
    cmd.args = {"-i",
                "PATH=" + base::JoinPath({dir_, "bin"}) + ":/usr/bin:/bin",
                "QUORVEL_SYSFS_ROOT=" + sysfs_root,
                "QUORVEL_DATA_ROOT=" + base::JoinPath({dir_, "data"}),
                "QUORVEL_INSTALL_ROOT=" + base::JoinPath({dir_, "install"}),
                QUORVEL_AGENT_BIN,
                flag};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto run = os::RunJob(ctx, cmd);
    cancel();
    Outcome o;
    if (!run) {
      ADD_FAILURE() << run.error().message();
      return o;
    }
    o.out = run->out;
    o.err = run->err;
    if (!run->wait_error) {
      o.code = 0;
    } else if (const os::JobExit* e = run->wait_error->As<os::JobExit>()) {
      o.code = e->code;
    }
    return o;
  }
  std::vector<std::string> FilesUnder(const std::string& rel) {
    std::vector<std::string> names;
    DIR* d = ::opendir(base::JoinPath({dir_, rel}).c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }
  std::string dir_;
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
    Outcome o = Run(kFixtures + "/" + c.tree);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, std::string(c.want) + "\n");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_TRUE(FilesUnder("data").empty());
  EXPECT_TRUE(FilesUnder("install").empty());
}

TEST_F(AgentUUIDOptionTest, NoBiosUUIDIsOneErrorLine) {
  for (const char* tree : {"empty", "ones-uuid", "end-before-system", "truncated-strings", "short-system"}) {
    SCOPED_TRACE(tree);
    Outcome o = Run(kFixtures + "/" + tree);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  }
  EXPECT_TRUE(FilesUnder("data").empty());
  EXPECT_TRUE(FilesUnder("install").empty());
}

TEST_F(AgentUUIDOptionTest, ScriptSourceWhenTheFirmwareHasNone) {
  // A PowerShell on PATH that reports the computer-system product UUID.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath({dir_, "bin", "pwsh"}),
                                    "#!/bin/sh\necho 'A1B2C3D4-0000-1111-2222-333344445555'\n", 0755)
                  .has_value());
  Outcome o = Run(kFixtures + "/empty");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "a1b2c3d4-0000-1111-2222-333344445555\n");
}

}  // namespace
