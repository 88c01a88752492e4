/*
 * Builds small trees in a temporary directory and compares TreeSize with sums worked out by hand.
 * The tests cover links, the depth and entry limits, cancellation and unreadable directories. They
 * separate what ends the walk with an error from what is merely left out of the sum.
 */
#include "os/tree_size.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "support/temp_dir.h"

namespace os {
namespace {

class TreeSizeTest : public ::testing::Test {
 protected:
  std::string P(std::string_view rel) { return tmp_.Join(rel); }
  // Returns void because the ASSERT macros leave the function with a plain return; a failure here
  // ends Put but not the test that called it.
  void Put(std::string_view rel, std::size_t bytes) {
    std::string path = P(rel);
    ASSERT_TRUE(base::MakeDirs(base::Dir(path)).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(path, std::string(bytes, 'x'), 0644).has_value());
  }
  testsupport::TempDir tmp_{"tree_size_test"};
  base::Context ctx_;
};

TEST_F(TreeSizeTest, CountsFilesAndNeverFollowsLinks) {
  Put("outside/big", 100000);
  Put("tree/a", 10);
  Put("tree/sub/deeper/b", 7);
  ASSERT_TRUE(base::MakeDirs(P("tree/empty")).has_value());
  // A link to a large file and one to a directory count as the links themselves.
  ASSERT_EQ(::symlink(P("outside/big").c_str(), P("tree/link-file").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside").c_str(), P("tree/link-dir").c_str()), 0);
  // The size of a symbolic link is the length of the target path stored in it.
  const std::uint64_t links = P("outside/big").size() + P("outside").size();

  auto size = TreeSize(ctx_, P("tree"));
  ASSERT_TRUE(size.has_value()) << size.error().message();
  // 10 + 7 bytes of files plus the two link lengths; the 100000 bytes outside must not appear.
  EXPECT_EQ(*size, 17 + links);

  // A root that is a link is not entered either.
  ASSERT_EQ(::symlink(P("outside").c_str(), P("root-link").c_str()), 0);
  size = TreeSize(ctx_, P("root-link"));
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, P("outside").size());

  // A file measures itself; an empty directory holds nothing.
  EXPECT_EQ(TreeSize(ctx_, P("tree/a")).value_or(0), 10u);
  // The 99 keeps an error from passing as an empty directory.
  EXPECT_EQ(TreeSize(ctx_, P("tree/empty")).value_or(99), 0u);

  auto missing = TreeSize(ctx_, P("nothing"));
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().As<base::Errno>(), nullptr);
  EXPECT_EQ(missing.error().As<base::Errno>()->value, ENOENT);
}

TEST_F(TreeSizeTest, Bounds) {
  Put("tree/a", 1);
  Put("tree/b", 1);
  Put("tree/c", 1);
  Put("tree/d/e/f", 5);
  // The root alone has four entries, so a limit of 2 is exceeded in whatever order they are read.
  EXPECT_FALSE(TreeSize(ctx_, P("tree"), {.max_entries = 2}).has_value());
  // Too deep: the deepest directory is not entered.
  auto shallow = TreeSize(ctx_, P("tree"), {.max_depth = 1});
  ASSERT_TRUE(shallow.has_value());
  // Only a, b and c count: the 5 bytes of f lie below d/e, beyond the limit. Reaching the depth
  // limit is no error, unlike max_entries.
  EXPECT_EQ(*shallow, 3u);

  for (int i = 0; i < 1100; ++i) Put("many/f" + std::to_string(i), 1);
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context has ended before the walk begins, so the walk must notice it within these 1100
  // entries instead of returning a sum.
  auto cancelled = TreeSize(done, P("many"));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled));
}

TEST_F(TreeSizeTest, SkipsWhatItCannotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  Put("tree/a", 10);
  Put("tree/locked/b", 20);
  ASSERT_EQ(::chmod(P("tree/locked").c_str(), 0), 0);
  // Measured while the directory is locked; the mode is restored before the assertions, as a
  // failing ASSERT would return early and leave it locked.
  auto size = TreeSize(ctx_, P("tree"));
  ::chmod(P("tree/locked").c_str(), 0700);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 10u);
}

}  // namespace
}  // namespace os
