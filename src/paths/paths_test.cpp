/*
 * Pins the exact paths produced for unset, empty, untidy and changed root variables, then the
 * choice of the components directory. ScopedEnv sets the root variables for each test that depends
 * on them. ResolveLeafDir is driven by a table of bases and fallbacks, and a last test ties its
 * answer to ComponentsFallbackDir.
 */
#include "paths/paths.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

using testsupport::ScopedEnv;

TEST(Paths, DefaultsWhenRootsUnsetOrEmpty) {
  // The null pointer stands for an unset variable. The cast is needed because both list elements
  // must have the same type for the loop's list to be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv d("QUORVEL_DATA_ROOT", value);
    ScopedEnv i("QUORVEL_INSTALL_ROOT", value);
    EXPECT_EQ(paths::DataDir(), "/var/lib/quorvel/data");
    EXPECT_EQ(paths::RunDir(), "/var/lib/quorvel/data/run");
    EXPECT_EQ(paths::ConfigDir(), "/var/lib/quorvel/etc");
    EXPECT_EQ(paths::LogDir(), "/var/lib/quorvel/log");
    EXPECT_EQ(paths::UUIDFile(), "/var/lib/quorvel/data/agent.uuid");
    EXPECT_EQ(paths::StateFile(), "/var/lib/quorvel/data/run/agent-state.json");
    EXPECT_EQ(paths::LockFile(), "/opt/quorvel/lock/agent.lock");
    EXPECT_EQ(paths::LockDir(), "/opt/quorvel/lock");
    EXPECT_EQ(paths::ComponentsFallbackDir(), "/opt/quorvel/components");
  }
}

TEST(Paths, RootsFollowTheEnvironmentOnEveryCall) {
  ScopedEnv d("QUORVEL_DATA_ROOT", "/tmp/a//x/./");
  ScopedEnv i("QUORVEL_INSTALL_ROOT", "/tmp/b/../c");
  // The untidy root is cleaned while joining: "/tmp/a//x/./" becomes "/tmp/a/x", and "/tmp/b/../c"
  // becomes "/tmp/c" below.
  EXPECT_EQ(paths::DataDir(), "/tmp/a/x/quorvel/data");
  EXPECT_EQ(paths::LogDir(), "/tmp/a/x/quorvel/log");
  EXPECT_EQ(paths::LockFile(), "/tmp/c/quorvel/lock/agent.lock");
  ::setenv("QUORVEL_DATA_ROOT", "/srv", 1);
  ::setenv("QUORVEL_INSTALL_ROOT", "/usr/local", 1);
  // The variables have changed since the first calls in this test, so a root remembered from then
  // would fail here.
  EXPECT_EQ(paths::ConfigDir(), "/srv/quorvel/etc");
  EXPECT_EQ(paths::StateFile(), "/srv/quorvel/data/run/agent-state.json");
  EXPECT_EQ(paths::LockFile(), "/usr/local/quorvel/lock/agent.lock");
}

TEST(Paths, DirectoriesStayDistinct) {
  ScopedEnv d("QUORVEL_DATA_ROOT", "/r");
  // RunDir lies inside DataDir, yet must still be a different path. Starting b at a + 1 compares
  // each of the six pairs once and no directory with itself.
  std::string dirs[] = {paths::DataDir(), paths::ConfigDir(), paths::LogDir(), paths::RunDir()};
  for (std::size_t a = 0; a < std::size(dirs); ++a)
    for (std::size_t b = a + 1; b < std::size(dirs); ++b) EXPECT_NE(dirs[a], dirs[b]);
}

TEST(Paths, ResolveLeafDir) {
  // The three outcomes a fallback can have: a usable path, success with an empty string, and an
  // error. The last two must both end in the relative "../components".
  paths::BaseFunc ok = [] { return base::Result<std::string>("/from/func"); };
  paths::BaseFunc empty = [] { return base::Result<std::string>(""); };
  paths::BaseFunc bad = [] { return base::Result<std::string>(std::unexpected(base::Error("no exe"))); };
  // The "bin" rule looks at the whole last element after cleaning. "/opt/binary" therefore keeps
  // its own components folder, while "/a/./b//../bin" is first reduced to "/a/bin" and gives
  // "/a/components". A relative "bin" gives plain "components", because the ".." cancels it.
  struct Case {
    const char* name;
    paths::BaseFunc fallback;
    const char* base;
    const char* want;
  } cases[] = {
      {"plain base", nullptr, "/opt/quorvel", "/opt/quorvel/components"},
      {"bin base", nullptr, "/opt/quorvel/bin", "/opt/quorvel/components"},
      {"bin upper case", nullptr, "/opt/quorvel/BIN", "/opt/quorvel/components"},
      {"bin mixed case", nullptr, "/opt/quorvel/Bin", "/opt/quorvel/components"},
      {"trailing separator", nullptr, "/opt/quorvel/bin/", "/opt/quorvel/components"},
      {"trailing separator plain", nullptr, "/x/y/", "/x/y/components"},
      {"bin-like name", nullptr, "/opt/binary", "/opt/binary/components"},
      {"unclean base", nullptr, "/a/./b//../bin", "/a/components"},
      {"relative base", nullptr, "bin", "components"},
      {"base wins over func", ok, "/given", "/given/components"},
      {"func used when base empty", ok, "", "/from/func/components"},
      {"func empty result", empty, "", "../components"},
      {"func error", bad, "", "../components"},
      {"no base, no func", nullptr, "", "../components"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::ResolveLeafDir(c.fallback, c.base), c.want) << c.name;
  }
}

TEST(Paths, ResolveLeafDirMatchesFallbackForInstalledAgent) {
  ScopedEnv i("QUORVEL_INSTALL_ROOT", "/tmp/inst");
  // An executable in /tmp/inst/quorvel/bin resolves to /tmp/inst/quorvel/components, the same
  // directory as the fallback. Changing the folder names in only one of the two functions would
  // break this match.
  EXPECT_EQ(paths::ResolveLeafDir(nullptr, paths::InstallDir() + "/bin"), paths::ComponentsFallbackDir());
}

}  // namespace
