/*
 * Runs one lock through its life in a temporary install root: taken, refused to a second holder,
 * released twice, released by a destructor and refused for a bad name.
 */
#include "providers/filelock.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "paths/paths.h"

namespace providers {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, LivesInTheInstallRootsLockDirectory) {
  char tmpl[] = "/tmp/filelock_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ::setenv("QUORVEL_INSTALL_ROOT", root.c_str(), 1);

  auto lock = AcquireFileLock("inventory-cache", 1s);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(lock->Name(), "quorvel-inventory-cache");
  EXPECT_TRUE(lock->Held());
  EXPECT_TRUE(base::FileExists(paths::LockDir() + "/quorvel-inventory-cache.lock"));

  // A second acquisition in the same process conflicts too, and its error must name the lock.
  auto second = AcquireFileLock("inventory-cache", 10ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrLockTimeout));
  EXPECT_NE(second.error().message().find("quorvel-inventory-cache"), std::string::npos) << second.error().message();

  EXPECT_TRUE(lock->Release().has_value());
  EXPECT_FALSE(lock->Held());
  EXPECT_TRUE(lock->Release().has_value());
  EXPECT_TRUE(FileLock().Release().has_value());  // no lock: nothing to do

  {
    auto scoped = AcquireFileLock("inventory-cache", 0ns);
    ASSERT_TRUE(scoped.has_value());
  }  // released by its destructor
  // A zero time-out succeeds only if the lock is free, so this proves the destructor's release.
  EXPECT_TRUE(AcquireFileLock("inventory-cache", 0ns).has_value());

  // The explicit length 3 keeps the NUL byte inside the name.
  auto bad = AcquireFileLock(std::string_view("a\0b", 3), 0ns);
  ASSERT_FALSE(bad.has_value());
  std::string cmd = "rm -rf '" + root + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace providers
