/*
 * Takes a few files in one temporary directory through writing, restricting and replacing,
 * checking mode and content after the steps. The steps build on each other: the file written as g
 * is later renamed over the target that the link cases had to leave untouched.
 */
#include "os/owner_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace os {
namespace {

// Uses lstat so that a link would report its own mode, not its target's.
unsigned Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(OwnerFile, WritesRestrictsAndReplaces) {
  testsupport::TempDir tmp("owner_file_test");
  const std::string f = tmp.Join("f"), g = tmp.Join("g"), target = tmp.Join("target"), link = tmp.Join("link");

  // A file left behind with a wider mode is truncated and restricted.
  ASSERT_TRUE(base::WriteFileAtomic(f, "old content", 0644).has_value());
  // The new text is shorter than the old, so a missing truncation would leave old bytes at the
  // end.
  ASSERT_TRUE(WriteOwnerOnlyFile(f, "new").has_value());
  EXPECT_EQ(Mode(f), 0600u);
  EXPECT_EQ(base::ReadFile(f).value_or(""), "new");

  ASSERT_TRUE(WriteOwnerOnlyFile(g, "g").has_value());
  EXPECT_EQ(Mode(g), 0600u);

  // A link planted at the path is refused, and its target stays untouched.
  ASSERT_TRUE(base::WriteFileAtomic(target, "xxxx", 0666).has_value());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(WriteOwnerOnlyFile(link, "evil").has_value());
  EXPECT_FALSE(RestrictToOwner(link).has_value());
  EXPECT_EQ(base::ReadFile(target).value_or(""), "xxxx");
  EXPECT_FALSE(RestrictToOwner(tmp.path()).has_value());  // a directory

  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_TRUE(RestrictToOwner(target).has_value());
  EXPECT_EQ(Mode(target), 0600u);

  ASSERT_TRUE(ReplaceFile(g, target).has_value());
  EXPECT_EQ(base::ReadFile(target).value_or(""), "g");
  EXPECT_FALSE(base::FileExists(g));
  // The first rename used up the source, so repeating it must fail.
  EXPECT_FALSE(ReplaceFile(g, target).has_value());
}

}  // namespace
}  // namespace os
