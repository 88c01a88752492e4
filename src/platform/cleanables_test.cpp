/*
 * Builds small directory trees of known size, points candidates at them through test environment
 * variables and compares the measured items. Most tests go through Items, which runs a fresh
 * Cleanables and then clears the cache; the caching test calls the class directly because it needs
 * the saved list to survive.
 */
#include "platform/cleanables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cache/components.h"
#include "paths/paths.h"
#include "platform/facet_test_support.h"

namespace platform {
namespace {

using models::CleanableItem;

class CleanablesTest : public testsupport::FacetTest {
 protected:
  // The content is a run of 'x' characters, so the file size equals `bytes` and the expected sums
  // can be added up by hand.
  void Put(const std::string& rel, std::size_t bytes) { Write(rel, std::string(bytes, 'x')); }
  std::vector<CleanableItem> Items(const PlatformOptions& o) {
    FilesAndCommands files(o);
    Cleanables c(o, files);
    auto items = c.GetCleanableItems(base::Context::Background());
    EXPECT_TRUE(items.has_value());
    // GetCleanableItems has just saved its list; without this a later call would be answered from
    // it instead of measuring again.
    EXPECT_TRUE(cache::CleanableItems().Clear(paths::DataDir()).has_value());
    return items.value_or(std::vector<CleanableItem>{});
  }
};

// Three of the six candidates remain, in the order given. The caches entry is 7 + 3 = 10 bytes, so
// nested files count, while the empty subdirectory adds nothing to the 10 bytes of temp. The file
// temp/a is reported again on its own, as overlapping candidates are not merged.
TEST_F(CleanablesTest, CandidatesInOrder) {
  Put("temp/a", 10);
  ASSERT_TRUE(base::MakeDirs(dir_ + "/temp/empty-sub").has_value());
  Put("home/.cache/x/y", 7);
  Put("home/.cache/z", 3);
  ASSERT_TRUE(base::MakeDirs(dir_ + "/empty").has_value());
  env_.Set("QUORVEL_TEST_TEMP", dir_ + "/temp");
  env_.Set("QUORVEL_TEST_HOME", dir_ + "/home");
  env_.Set("QUORVEL_TEST_EMPTY", dir_ + "/empty");
  env_.Set("QUORVEL_TEST_SET_EMPTY", "");
  PlatformOptions o = Options();
  o.cleanable_candidates = {
      {"QUORVEL_TEST_TEMP", "", "Temporary files", "one"},
      {"QUORVEL_TEST_EMPTY", "", "Temporary files", "an empty directory is left out"},
      {"QUORVEL_TEST_HOME", "/.cache", "Caches", "two"},
      {"QUORVEL_TEST_HOME", "/missing", "Caches", "a directory that does not exist is left out"},
      {"", dir_ + "/temp/a", "Files", "a file measures itself"},
      {"QUORVEL_TEST_SET_EMPTY", "/x", "Caches", "an empty variable is skipped"},
  };
  EXPECT_EQ(Items(o), (std::vector<CleanableItem>{{"Temporary files", dir_ + "/temp", "one", 10},
                                                  {"Caches", dir_ + "/home/.cache", "two", 10},
                                                  {"Files", dir_ + "/temp/a", "a file measures itself", 10}}));
}

TEST_F(CleanablesTest, AnUnsetVariableIsSkippedNotMeasuredFromTheRoot) {
  // The suffix alone names a directory that holds data of its own.
  Put("unrelated/data", 1000);
  env_.Unset("QUORVEL_TEST_UNSET");
  PlatformOptions o = Options();
  o.cleanable_candidates = {{"QUORVEL_TEST_UNSET", dir_ + "/unrelated", "Temporary files", "unset"}};
  // Measuring at the bare suffix would have found the 1000 bytes and returned an item.
  EXPECT_TRUE(Items(o).empty());
  EXPECT_FALSE(CandidatePath(o.cleanable_candidates[0]).has_value());
}

TEST_F(CleanablesTest, LinksAreNeverFollowed) {
  // Large enough that following either link would push the total past 100000 instead of leaving it
  // near the 5 bytes of temp/small.
  Put("elsewhere/big", 100000);
  Put("temp/small", 5);
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/temp/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/elsewhere/big").c_str(), (dir_ + "/temp/file-link").c_str()), 0);
  env_.Set("QUORVEL_TEST_TEMP", dir_ + "/temp");
  PlatformOptions o = Options();
  o.cleanable_candidates = {{"QUORVEL_TEST_TEMP", "", "Temporary files", "temp"}};
  auto items = Items(o);
  ASSERT_EQ(items.size(), 1u);
  // The small file and the two links themselves, nothing they point at.
  EXPECT_EQ(items[0].size_bytes, 5 + (dir_ + "/elsewhere").size() + (dir_ + "/elsewhere/big").size());
}

TEST_F(CleanablesTest, UnreadableFilesInsideAreSkipped) {
  // Permission bits do not stop root, so the locked directory would be read and the total would be
  // 30.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  Put("temp/a", 10);
  Put("temp/locked/b", 20);
  ASSERT_EQ(::chmod((dir_ + "/temp/locked").c_str(), 0), 0);
  env_.Set("QUORVEL_TEST_TEMP", dir_ + "/temp");
  PlatformOptions o = Options();
  o.cleanable_candidates = {{"QUORVEL_TEST_TEMP", "", "Temporary files", "temp"}};
  auto items = Items(o);
  ::chmod((dir_ + "/temp/locked").c_str(), 0700);
  // The mode is put back before this check, because a failing ASSERT leaves the test at once and
  // the directory would stay locked.
  ASSERT_EQ(items.size(), 1u);
  // The 20 bytes behind the locked directory are missing from the sum, yet the candidate as a
  // whole is still reported.
  EXPECT_EQ(items[0].size_bytes, 10u);
}

TEST_F(CleanablesTest, CachedAndDefaults) {
  Put("temp/a", 10);
  env_.Set("QUORVEL_TEST_TEMP", dir_ + "/temp");
  PlatformOptions o = Options();
  o.cleanable_candidates = {{"QUORVEL_TEST_TEMP", "", "Temporary files", "temp"}};
  FilesAndCommands files(o);
  Cleanables c(o, files);
  auto first = c.GetCleanableItems(base::Context::Background());
  ASSERT_TRUE(first.has_value());
  // A new measurement would now give 10 + 90 = 100 bytes, so an equal second list proves that it
  // was not measured again.
  Put("temp/b", 90);
  auto second = c.GetCleanableItems(base::Context::Background());  // from the cache
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);

  // The default candidates name this platform's well-known directories.
  PlatformOptions d;
  ASSERT_EQ(d.cleanable_candidates.size(), 4u);
  EXPECT_EQ(d.cleanable_candidates[0].env, "TMPDIR");
  EXPECT_EQ(d.cleanable_candidates[1].suffix, "/var/tmp");
}

}  // namespace
}  // namespace platform
