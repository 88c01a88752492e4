/*
 * Tests byte-range locks between separate opens of one file, within this process and against a
 * forked child, and the swapping of a new file into an old one's name. Locks are held by an open
 * file description, which is why two opens in one process are enough to produce a conflict. The
 * tests mostly lock the single byte at 4096; the files are shorter than that, which is allowed, as
 * a lock may cover bytes past the end.
 */
#include "os/filelock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filelock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/f.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call makes a new open file description on the same path, so two results compete for
  // locks. A failed open is recorded as a test failure and gives nullptr.
  std::unique_ptr<os::LockFile> Open() {
    auto r = os::LockFile::Open(path_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : nullptr;
  }
  std::string dir_, path_;
};

TEST_F(FileLockTest, SecondDescriptionConflictsUntilUnlockOrClose) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a->TryLockExclusive(4096, 1));
  auto st = b->TryLockExclusive(4096, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(os::ErrLockViolation));
  // Other bytes are free.
  EXPECT_TRUE(b->TryLockExclusive(0, 1));
  ASSERT_TRUE(a->Unlock(4096, 1));
  EXPECT_TRUE(b->TryLockExclusive(4096, 1));
  // The roles are now reversed: b holds the byte and a is refused.
  EXPECT_FALSE(a->TryLockExclusive(4096, 1));
  b->Close();
  b->Close();
  // b never unlocked the byte; closing it was enough to free it.
  EXPECT_TRUE(a->TryLockExclusive(4096, 1));
}

TEST_F(FileLockTest, HolderInAnotherProcessAndItsDeath) {
  // The pipe orders the two processes: the child writes one byte once it holds the lock, and the
  // parent waits for that byte before trying.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto f = os::LockFile::Open(path_);
    // The child leaves through _exit, so it never returns into the test runner. If it fails here,
    // its end of the pipe closes and, as the parent has closed its own write end, the read below
    // returns 0 instead of blocking.
    if (!f || !(*f)->TryLockExclusive(4096, 1)) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto mine = Open();
  EXPECT_TRUE(mine->TryLockExclusive(4096, 1).error().Is(os::ErrLockViolation));
  ::kill(pid, SIGKILL);
  int status;
  // kill only sends the signal. Waiting for the child ensures that it is gone, and its descriptors
  // with it, before the lock is tried again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(mine->TryLockExclusive(4096, 1));
}

TEST_F(FileLockTest, OpenKeepsContentAndWritesReplaceIt) {
  { std::ofstream(path_) << "old content\n"; }
  auto f = Open();
  ASSERT_TRUE(f->Truncate(0));
  // Truncating does not move the file position. After earlier writes, the next one would start
  // beyond the new end and leave a gap of zero bytes.
  ASSERT_TRUE(f->Seek(0));
  ASSERT_TRUE(f->Write("42\n"));
  ASSERT_TRUE(f->Sync());
  f->Close();
  std::ifstream in(path_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "42\n");
  // A missing file is created, but missing parent directories are not.
  EXPECT_FALSE(os::LockFile::Open(dir_ + "/missing/dir/f"));
}

TEST_F(FileLockTest, HolderTellsSharedFromExclusive) {
  auto mine = Open();
  EXPECT_EQ(mine->Holder(4096, 1).value(), os::LockHolder::kNone);
  auto other = Open();
  ASSERT_TRUE(other->TryLockExclusive(4096, 1));
  EXPECT_EQ(mine->Holder(4096, 1).value(), os::LockHolder::kExclusive);
  EXPECT_EQ(mine->Holder(0, 1).value(), os::LockHolder::kNone);
  other->Close();
  // A reader's shared lock, as anybody who may read the file can take.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // F_OFD_SETLK requires l_pid to be 0, which the empty braces provide. A read-only descriptor can
  // take only a read lock.
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 4096;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  EXPECT_TRUE(mine->TryLockExclusive(4096, 1).error().Is(os::ErrLockViolation));
  EXPECT_EQ(mine->Holder(4096, 1).value(), os::LockHolder::kShared);
  ::close(fd);
  EXPECT_EQ(mine->Holder(4096, 1).value(), os::LockHolder::kNone);
}

TEST_F(FileLockTest, AFreshFileBesideTakesThePlaceOfTheOldInOneStep) {
  { std::ofstream(path_) << "old\n"; }
  ::chmod(path_.c_str(), 0644);
  auto old = Open();
  // The identity is saved now because the names are about to move between the files.
  const os::FileID old_id = old->Access()->id;
  const mode_t mask = ::umask(0);
  // With umask 0, a mode wider than 0600 would not be hidden by the mask.
  auto fresh = os::LockFile::CreateBeside(path_, 0600);
  ::umask(mask);
  ASSERT_TRUE(fresh) << fresh.error().message();
  const std::string temp = (*fresh)->Path();
  EXPECT_EQ(std::filesystem::path(temp).parent_path(), dir_);
  EXPECT_TRUE(std::filesystem::path(temp).filename().string().starts_with(".f.lock.tmp"));
  auto access = (*fresh)->Access();
  ASSERT_TRUE(access);
  EXPECT_EQ(access->mode, 0600u);
  EXPECT_TRUE(access->PrivateToCurrentUser());
  EXPECT_NE(access->id, old_id);

  // Before the swap, path_ names the old file and temp the fresh one; afterwards it is the other
  // way round, and both still exist.
  auto former = (*fresh)->ExchangeWith(path_);
  ASSERT_TRUE(former) << former.error().message();
  EXPECT_EQ(*former, temp);
  EXPECT_EQ((*fresh)->Path(), path_);
  EXPECT_EQ(os::GetLinkAccess(path_)->id, access->id);
  EXPECT_EQ(os::GetLinkAccess(temp)->id, old_id);  // the old file now bears the temporary name
  // Locks follow the files, not the names.
  ASSERT_TRUE(old->TryLockExclusive(4096, 1));
  // Both exclusive locks on the same range succeed because they are on two different files.
  EXPECT_TRUE((*fresh)->TryLockExclusive(4096, 1));
}

TEST_F(FileLockTest, OpenDoesNotFollowALink) {
  // The target exists and can be written, so an open that followed the link would succeed.
  const std::string target = dir_ + "/target";
  { std::ofstream(target) << "t\n"; }
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(os::LockFile::Open(path_));
}

TEST_F(FileLockTest, DescriptorIsCloseOnExec) {
  auto f = Open();
  // Find the lock file's descriptor among the open ones.
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error code form skips an entry that cannot be read, such as a descriptor closed since
    // the listing, instead of throwing.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target != path_) continue;
    int fd = std::stoi(e.path().filename());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    found = true;
  }
  // Without this, a loop that matched nothing would pass with no flag checked.
  EXPECT_TRUE(found);
}

}  // namespace
