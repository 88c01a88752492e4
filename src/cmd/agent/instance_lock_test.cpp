/*
 * Tries the instance lock with real processes and real files: a forked child or a second open
 * takes the lock, the test process then tries to take it, and the tests look at the returned error
 * and at the lock file's text, mode and inode. The fixture points QUORVEL_INSTALL_ROOT at a fresh
 * temporary directory, so paths::LockFile() lies beneath it and no test sees another's files.
 * Where a child holds the lock, one byte sent through a pipe fixes the order: the test goes on
 * only after the child has made its attempt.
 */
#include "cmd/agent/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "os/filelock.h"
#include "paths/paths.h"
#include "support/local_user.h"

namespace {

namespace fs = std::filesystem;

// A second process that takes the instance lock and holds it until killed.
class Holder {
 public:
  // Starts the holder; false when it could not take the lock.
  bool Start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    // A failed fork leaves -1 here. The read below then finds the pipe at its end and Start
    // returns false.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      // Taken after the fork, so the PID written to the file is the child's, and the lock lives in
      // an object only the child has.
      auto lock = cmdagent::AcquireInstanceLock();
      char c = lock ? 'y' : 'n';
      (void)!::write(p[1], &c, 1);
      // _exit, not return: the child must not run on into the test body, nor flush output buffers
      // copied from the parent.
      if (!lock) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(p[1]);
    char c = 0;
    // The parent has closed its own write end, so a child that dies before reporting gives end of
    // file (0 bytes) instead of a hang.
    bool ok = ::read(p[0], &c, 1) == 1 && c == 'y';
    ::close(p[0]);
    return ok;
  }
  // SIGKILL leaves the child no chance to release anything, so the lock can end only with the
  // process. waitpid returns once the child is gone, so an attempt made after Kill does not race
  // with its exit.
  void Kill() {
    // Also keeps -1 from a failed fork away from kill, where it would mean every process this user
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    // A second call, such as the destructor's after an explicit Kill, then does nothing and cannot
    // hit a reused PID.
    pid_ = 0;
  }
  // Covers tests that an ASSERT ends early: no child stays behind in pause.
  ~Holder() { Kill(); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, copied to
    // root_ only afterwards.
    char tmpl[] = "/tmp/instance_lock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUORVEL_INSTALL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVEL_INSTALL_ROOT");
    fs::remove_all(root_);
  }
  // Permission bits without the file type: 0100644 gives 0644. Follows links, and gives 0 when the
  // path cannot be examined.
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  }
  // Any read failure gives "<missing>", which no PID text equals, so the comparison fails with a
  // readable message.
  std::string LockText() {
    auto r = base::ReadFile(paths::LockFile());
    return r ? *r : "<missing>";
  }
  std::string root_;
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedAndFirstPIDStays) {
  Holder first;
  ASSERT_TRUE(first.Start());
  const std::string first_pid = std::to_string(first.pid()) + "\n";
  EXPECT_EQ(LockText(), first_pid);
  EXPECT_EQ(paths::LockFile(), root_ + "/quorvel/lock/agent.lock");

  auto second = cmdagent::AcquireInstanceLock();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(cmdagent::ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), cmdagent::ErrAlreadyRunning.message());  // not wrapped
  base::Error wrapped = base::Wrapf(base::Wrapf(second.error(), "start"), "run");
  EXPECT_TRUE(wrapped.Is(cmdagent::ErrAlreadyRunning));
  // An error made separately must not match, whatever its words: Is has to recognise the shared
  // value, not a text.
  EXPECT_FALSE(base::Error("another instance of the agent is already running").Is(cmdagent::ErrAlreadyRunning));
  // The refused attempt did not empty or rewrite the file.
  EXPECT_EQ(LockText(), first_pid);
}

// The file still names the dead process here. Only the lock counts, so the old PID must not hold
// up the start.
TEST_F(InstanceLockTest, LockOfAKilledHolderIsTakenAtOnce) {
  Holder old;
  ASSERT_TRUE(old.Start());
  ASSERT_EQ(LockText(), std::to_string(old.pid()) + "\n");
  old.Kill();
  auto lock = cmdagent::AcquireInstanceLock();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(LockText(), std::to_string(::getpid()) + "\n");
}

TEST_F(InstanceLockTest, ReplacesLongerStaleContent) {
  ASSERT_TRUE(base::MakeDirs(root_ + "/quorvel/lock"));
  // 5000 bytes reach past the locked byte at 4096 and are far longer than any PID, so leftovers of
  // the old text would show in the comparison.
  ASSERT_TRUE(base::WriteFileAtomic(paths::LockFile(), std::string(5000, 'x'), 0644));
  auto lock = cmdagent::AcquireInstanceLock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(LockText(), std::to_string(::getpid()) + "\n");
}

TEST_F(InstanceLockTest, ReleaseKeepsTheFileAndFreesTheLock) {
  auto lock = cmdagent::AcquireInstanceLock();
  ASSERT_TRUE(lock);
  (*lock)->Release();
  (*lock)->Release();
  EXPECT_EQ(LockText(), std::to_string(::getpid()) + "\n");
  // The released object still exists here, so it is Release, not the destructor, that lets another
  // process in.
  Holder next;
  EXPECT_TRUE(next.Start());
  next.Kill();
  // The file outlives every holder.
  EXPECT_TRUE(fs::exists(paths::LockFile()));
}

TEST_F(InstanceLockTest, LockFileAndDirectoryArePrivateWhateverTheUmask) {
  // With no umask the requested modes arrive unchanged; a usual 022 would hide a mode that is too
  // wide. The mask is process-wide, so it is put back before the first ASSERT can leave the test.
  const mode_t old = ::umask(0);
  auto lock = cmdagent::AcquireInstanceLock();
  ::umask(old);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(Mode(paths::LockFile()), 0600u);
  EXPECT_EQ(Mode(root_ + "/quorvel/lock"), 0700u);
  EXPECT_EQ(Mode(root_ + "/quorvel"), 0755u);
  EXPECT_TRUE((*lock)->Notes().empty());
}

// Lock files and directories as an earlier version, or someone else, left them.
TEST_F(InstanceLockTest, WhatOthersCouldOpenIsMadePrivate) {
  struct Case {
    const char* name;
    mode_t dir_mode;
    const char* file;  // "plain 0644", "plain 0600", "symlink", "none"
    // Whether the path must lead to a new inode afterwards. A file that is already private is
    // kept, even in an open directory.
    bool replaced;
    std::vector<const char*> notes;
  } cases[] = {
      {"earlier version", 0755, "plain 0644", true, {"was open to other users; made it private", "(mode 0644, owner"}},
      {"open directory", 0777, "plain 0600", false, {"was open to other users; made it private"}},
      {"private already", 0700, "plain 0600", false, {}},
      {"group-readable file", 0700, "plain 0640", true, {"(mode 0640, owner"}},
      {"symlink", 0700, "symlink", true, {"was not a plain file; replaced it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/quorvel");
    const std::string dir = root_ + "/quorvel/lock";
    ASSERT_TRUE(base::MakeDirs(dir, c.dir_mode));
    const std::string target = root_ + "/elsewhere";
    ASSERT_TRUE(base::WriteFileAtomic(target, "not a lock file", 0644));
    const std::string file = c.file;
    if (file.starts_with("plain")) {
      // substr(6) skips "plain " and the rest is read as octal: "plain 0640" gives mode 0640.
      ASSERT_TRUE(base::WriteFileAtomic(paths::LockFile(), "123\n", std::stoi(file.substr(6), nullptr, 8)));
    } else if (file == "symlink") {
      ASSERT_EQ(::symlink(target.c_str(), paths::LockFile().c_str()), 0);
    }
    // lstat looks at the link itself, so in the symlink case the inode compared below is the
    // link's and not its target's.
    struct stat before {};
    ::lstat(paths::LockFile().c_str(), &before);

    auto lock = cmdagent::AcquireInstanceLock();
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(Mode(dir), 0700u);
    struct stat after {};
    ASSERT_EQ(::lstat(paths::LockFile().c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    EXPECT_EQ(LockText(), std::to_string(::getpid()) + "\n");
    std::string notes;
    for (const auto& n : (*lock)->Notes()) notes += n + "\n";
    for (const char* n : c.notes) EXPECT_NE(notes.find(n), std::string::npos) << notes;
    if (c.notes.empty()) {
      EXPECT_EQ(notes, "");
    }
    // Nothing but the lock file is left in the directory, and a link's
    // target is never written.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"agent.lock"});
    EXPECT_EQ(base::ReadFile(target).value_or(""), "not a lock file");
    (*lock)->Release();
  }
}

TEST_F(InstanceLockTest, AnEarlierAgentHoldingAnOpenLockFileStillCounts) {
  // An agent of an earlier version holds its lock on a 0644 file.
  ASSERT_TRUE(base::MakeDirs(root_ + "/quorvel/lock", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(paths::LockFile(), "1\n", 0644));
  struct stat before {};
  ASSERT_EQ(::stat(paths::LockFile().c_str(), &before), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto f = os::LockFile::Open(paths::LockFile());
    // Locks the byte directly, without AcquireInstanceLock, so the file keeps mode 0644 and the
    // text "1\n".
    if (!f || !(*f)->TryLockExclusive(cmdagent::kLockOffset, 1)) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The child is killed before the result is checked, so a failing ASSERT cannot leave it running.
  auto second = cmdagent::AcquireInstanceLock();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(cmdagent::ErrAlreadyRunning)) << second.error().message();
  // Its file was left as it is.
  struct stat after {};
  ASSERT_EQ(::stat(paths::LockFile().c_str(), &after), 0);
  // Same inode: an exclusive lock is respected even on a file others can read, and the file is not
  // replaced under its holder.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(LockText(), "1\n");
}

TEST_F(InstanceLockTest, AStaleReplacementIsRemovedAndALockedOneKept) {
  ASSERT_TRUE(base::MakeDirs(root_ + "/quorvel/lock", 0700));
  const std::string stale = root_ + "/quorvel/lock/.agent.lock.tmp0123456789abcdef";
  const std::string busy = root_ + "/quorvel/lock/.agent.lock.tmpfedcba9876543210";
  const std::string other = root_ + "/quorvel/lock/notes.txt";
  for (const auto& p : {stale, busy, other}) ASSERT_TRUE(base::WriteFileAtomic(p, "", 0600));
  // Held by this very process, so the test also relies on two opens of one file conflicting within
  // a process.
  auto held = os::LockFile::Open(busy);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->TryLockExclusive(cmdagent::kLockOffset, 1));
  auto lock = cmdagent::AcquireInstanceLock();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(busy));
  // Its name lacks the replacement prefix, so the clean-up must pass it by although nobody has it
  // locked.
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(InstanceLockTest, ALocalUserCannotBlockTheStart) {
  testsupport::LocalUser attacker(QUORVEL_LOCAL_USER_BIN);
  // Needs a helper acting as a second local user; the test is skipped, with the reason, where that
  // is not possible. mkdtemp makes the root 0700, so it is opened below to let that user reach the
  // lock file.
  if (auto why = attacker.Unavailable()) GTEST_SKIP() << *why;
  // The roots are reachable for everybody, as /opt is.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);

  // A lock file as an earlier version left it (0644 in a 0755 directory),
  // with the local user holding a shared lock on the agent's byte.
  ASSERT_TRUE(base::MakeDirs(root_ + "/quorvel/lock", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(paths::LockFile(), "1\n", 0644));
  // The helper keeps this shared lock while the agent starts, so success below means the path now
  // leads to another file.
  ASSERT_EQ(attacker.Do({"hold-read-lock", paths::LockFile(), std::to_string(cmdagent::kLockOffset)}), "ok");

  auto lock = cmdagent::AcquireInstanceLock();
  ASSERT_TRUE(lock) << lock.error().message();
  std::string notes;
  for (const auto& n : (*lock)->Notes()) notes += n + "\n";
  EXPECT_NE(notes.find("locked by another user's process"), std::string::npos) << notes;
  // From now on the user cannot even open it.
  EXPECT_TRUE(attacker.Do({"open-read", paths::LockFile()}).starts_with("denied")) << notes;
  (*lock)->Release();
  EXPECT_TRUE(attacker.Do({"hold-read-lock", paths::LockFile(), "4096"}).starts_with("denied"));
  // ...so the next start is not blocked either.
  Holder next;
  EXPECT_TRUE(next.Start());
}

TEST_F(InstanceLockTest, ALockDirectoryOfAnotherUserStopsTheStartWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
  ASSERT_TRUE(base::MakeDirs(root_ + "/quorvel/lock", 0755));
  ASSERT_EQ(::chown((root_ + "/quorvel/lock").c_str(), 65534, 65534), 0);
  auto lock = cmdagent::AcquireInstanceLock();
  ASSERT_FALSE(lock);
  // Must stay distinct from a running agent, since callers choose their message by this test.
  EXPECT_FALSE(lock.error().Is(cmdagent::ErrAlreadyRunning));
  const std::string msg = lock.error().message();
  EXPECT_NE(msg.find("the lock directory cannot be made private"), std::string::npos) << msg;
  EXPECT_NE(msg.find("belongs to another user (mode 0755, owner 65534)"), std::string::npos) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos);
}

TEST_F(InstanceLockTest, UnusableDirectoryIsAnErrorNamingTheFile) {
  // A plain file where a parent directory belongs, so the lock directory cannot be created.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/quorvel", "not a directory"));
  auto lock = cmdagent::AcquireInstanceLock();
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(cmdagent::ErrAlreadyRunning));
  EXPECT_NE(lock.error().message().find(root_ + "/quorvel/lock/agent.lock"), std::string::npos)
      << lock.error().message();
}

}  // namespace
