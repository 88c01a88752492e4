/*
 * Checks that the host name is not empty and that the executable path is absolute and ends in this
 * test binary's own name.
 */
#include "os/host.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Host, NameAndExecutablePath) {
  auto name = os::HostName();
  ASSERT_TRUE(name.has_value()) << name.error().message();
  EXPECT_FALSE(name->empty());
  auto exe = os::ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_TRUE(exe->starts_with("/")) << *exe;
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "os_host_test");
}

}  // namespace
