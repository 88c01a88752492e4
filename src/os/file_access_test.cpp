/*
 * Checks ownership and permission queries, and the making of private directories, on real files in
 * a new directory under /tmp that is made before each test and deleted after it. Modes on disk are
 * read back through the fixture's own stat helper, so a wrong answer from the library cannot
 * confirm itself. The umask belongs to the whole process, so the test that changes it restores it
 * at once.
 */
#include "os/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"

namespace {

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, and dir_ can
    // be set only after the call.
    char tmpl[] = "/tmp/file_access_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    // 07777 keeps the setuid, setgid and sticky bits, so a stray one fails the comparison. A
    // failed stat gives 0, which matches none of the expected modes.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  }
  std::string dir_;
};

TEST_F(FileAccessTest, DescribesOwnerModeAndKind) {
  const std::string f = dir_ + "/f";
  ASSERT_TRUE(base::WriteFileAtomic(f, "x", 0644));
  ASSERT_EQ(::symlink(f.c_str(), (dir_ + "/link").c_str()), 0);
  auto a = os::GetAccess(f);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->kind, os::FileAccess::Kind::kFile);
  EXPECT_TRUE(a->owned_by_current_user);
  EXPECT_EQ(a->owner, ::geteuid());
  EXPECT_EQ(a->mode, 0644u);
  EXPECT_TRUE(a->OpenToOthers());
  EXPECT_FALSE(a->PrivateToCurrentUser());
  EXPECT_EQ(a->Describe(), "mode 0644, owner " + std::to_string(::geteuid()));

  auto through = os::GetAccess(dir_ + "/link");
  ASSERT_TRUE(through);
  // Following the link reaches the same device and inode as f; the link itself has an inode of its
  // own.
  EXPECT_EQ(through->id, a->id);
  auto link = os::GetLinkAccess(dir_ + "/link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, os::FileAccess::Kind::kSymlink);
  EXPECT_NE(link->id, a->id);

  // 0644 & 077 is 044, so the file was open to others; 0600 & 077 is 0, so it becomes private.
  ASSERT_TRUE(os::SetMode(dir_ + "/link", 0600));
  EXPECT_EQ(Mode(f), 0600u);
  EXPECT_TRUE(os::GetAccess(f)->PrivateToCurrentUser());
  EXPECT_FALSE(os::GetAccess(dir_ + "/missing"));
}

TEST_F(FileAccessTest, EnsurePrivateDirCreatesTightensOrRefuses) {
  // Missing: made 0700, its missing parents 0755, whatever the umask.
  const mode_t old = ::umask(0);
  // With umask 0, a directory requested too wide would show it. The old mask returns before the
  // first ASSERT, which could leave the test early.
  auto made = os::EnsurePrivateDir(dir_ + "/a/b/private");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  // False although a directory was created: true is kept for tightening an existing one.
  EXPECT_FALSE(*made);
  EXPECT_EQ(Mode(dir_ + "/a/b/private"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/a"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0755u);

  // Already private: left alone.
  auto again = os::EnsurePrivateDir(dir_ + "/a/b/private");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Open to others: tightened.
  ASSERT_EQ(::chmod((dir_ + "/a/b").c_str(), 0777), 0);
  auto tightened = os::EnsurePrivateDir(dir_ + "/a/b");
  ASSERT_TRUE(tightened);
  EXPECT_TRUE(*tightened);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0700u);

  // Not a directory.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/file", "x"));
  auto file = os::EnsurePrivateDir(dir_ + "/file");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(os::ErrNotPrivate));
  EXPECT_NE(file.error().message().find("is not a directory"), std::string::npos) << file.error().message();
}

TEST_F(FileAccessTest, ADirectoryOfAnotherUserIsRefusedUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string d = dir_ + "/theirs";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  auto r = os::EnsurePrivateDir(d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(os::ErrNotPrivate));
  EXPECT_NE(r.error().message().find("belongs to another user (mode 0755, owner 65534)"), std::string::npos)
      << r.error().message();
  // Root could have changed this mode, so 0755 shows that the refusal left the directory as it
  // was.
  EXPECT_EQ(Mode(d), 0755u);
}

}  // namespace
