#include "cmd/agent/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "paths/paths.h"

namespace {

namespace fs = std::filesystem;

// A second process that takes the instance lock and holds it until killed.
class Holder {
 public:
  // Starts the holder; false when it could not take the lock.
  bool Start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      auto lock = cmdagent::AcquireInstanceLock();
      char c = lock ? 'y' : 'n';
      (void)!::write(p[1], &c, 1);
      if (!lock) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(p[1]);
    char c = 0;
    bool ok = ::read(p[0], &c, 1) == 1 && c == 'y';
    ::close(p[0]);
    return ok;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  ~Holder() { Kill(); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/instance_lock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUORVEL_INSTALL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVEL_INSTALL_ROOT");
    fs::remove_all(root_);
  }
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
  EXPECT_FALSE(base::Error("another instance of the agent is already running").Is(cmdagent::ErrAlreadyRunning));
  // The refused attempt did not empty or rewrite the file.
  EXPECT_EQ(LockText(), first_pid);
}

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
  Holder next;
  EXPECT_TRUE(next.Start());
  next.Kill();
  // The file outlives every holder.
  EXPECT_TRUE(fs::exists(paths::LockFile()));
  struct stat st {};
  ASSERT_EQ(::stat(paths::LockFile().c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(InstanceLockTest, UnusableDirectoryIsAnErrorNamingTheFile) {
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/quorvel", "not a directory"));
  auto lock = cmdagent::AcquireInstanceLock();
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(cmdagent::ErrAlreadyRunning));
  EXPECT_NE(lock.error().message().find(root_ + "/quorvel/lock/agent.lock"), std::string::npos)
      << lock.error().message();
}

}  // namespace
