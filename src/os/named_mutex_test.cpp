/*
 * Runs the named mutex against real lock files, each test in a temporary directory of its own. The
 * fixture hands out a lock directory path below that directory, and its helper fills in the path
 * and a default context. Because a hold belongs to a descriptor and not to a process, one process
 * can play holder and rival; threads come in only where one side must act while the other waits. A
 * zero timeout marks attempts whose outcome should not depend on waiting.
 */
#include "os/named_mutex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"

namespace os {
namespace {

using namespace std::chrono_literals;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/named_mutex_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only named here, not created: the first acquisition has to make it, and tests that need a
    // special mode or a link at this path set that up first.
    dir_ = root_ + "/lock";
  }
  void TearDown() override {
    // Lock files outlive their holds, so the whole tree has to go, not just an empty directory.
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  base::Result<NamedMutexHold> Acquire(std::string_view name, std::chrono::nanoseconds timeout,
                                       const base::Context& ctx = base::Context::Background()) {
    return AcquireNamedMutex(ctx, dir_, name, timeout);
  }
  std::string root_, dir_;
};

TEST_F(NamedMutexTest, MissingDirectoryIsCreatedPrivate) {
  auto held = Acquire("quorvel-a", 1s);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0700 with none of those set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/quorvel-a.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(NamedMutexTest, EveryAcquisitionIsANewHolder) {
  auto first = Acquire("quorvel-a", 1s);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The same process, another descriptor: it waits and times out.
  auto second = Acquire("quorvel-a", 30ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrMutexTimeout)) << second.error().message();
  // Another name is another mutex.
  EXPECT_TRUE(Acquire("quorvel-b", 0ns).has_value());
  // The first hold has to survive the failed attempt above; its release is what frees the name for
  // the last acquisition below.
  ASSERT_TRUE(first->Release().has_value());
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(first->Release().has_value());  // a second release does nothing
  // The result is a temporary, so its hold ends with the statement.
  EXPECT_TRUE(Acquire("quorvel-a", 0ns).has_value());
}

TEST_F(NamedMutexTest, WaiterGetsTheMutexOnceReleased) {
  auto first = Acquire("quorvel-a", 1s);
  ASSERT_TRUE(first.has_value());
  // The lambda refers to the first hold, so the thread is joined before that hold leaves scope.
  // The 60 s limit is far above the 50 ms sleep, which keeps a slow machine from turning the wait
  // into a timeout.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    (void)first->Release();
  });
  auto second = Acquire("quorvel-a", 60s);
  releaser.join();
  EXPECT_TRUE(second.has_value()) << second.error().message();
}

TEST_F(NamedMutexTest, CancelledWaitEndsEarly) {
  auto first = Acquire("quorvel-a", 1s);
  ASSERT_TRUE(first.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  // The first hold is never released during this wait, so only the cancellation at about 30 ms or
  // the 60 s timeout can end it; the error checked below tells which one did.
  auto second = Acquire("quorvel-a", 60s, ctx);
  canceller.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(base::ErrCanceled)) << second.error().message();
}

TEST_F(NamedMutexTest, NamesThatAreNoPlainFileName) {
  // The explicit length 3 keeps the NUL inside the name; built from the literal alone, the view
  // would stop at "a", which is a valid name.
  for (std::string_view name : {std::string_view(""), std::string_view("a/b"), std::string_view(".."),
                                std::string_view(".hidden"), std::string_view("a\0b", 3),
                                std::string_view("Global\\x"), std::string_view("a b")}) {
    SCOPED_TRACE(std::string(name));
    auto held = Acquire(name, 0ns);
    ASSERT_FALSE(held.has_value());
    EXPECT_NE(held.error().message().find("mutex name"), std::string::npos) << held.error().message();
  }
  EXPECT_TRUE(ValidMutexName("quorvel-packages-cache"));
  // One character past the limit of 200.
  EXPECT_FALSE(ValidMutexName(std::string(201, 'a')));
}

TEST_F(NamedMutexTest, DirectoriesOthersMayChangeAreRefused) {
  struct Case {
    const char* name;
    mode_t mode;
  };
  // Each mode has a write bit for group or others: 0777 has both, 0770 the group's. The sticky bit
  // of 01777 limits who may delete or rename entries but still lets anyone create them, so it does
  // not make the directory acceptable.
  for (const Case& c : {Case{"world writable", 0777}, Case{"group writable", 0770}, Case{"sticky tmp", 01777}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::MakeDirs(dir_, 0700).has_value());
    // MakeDirs leaves an existing directory's mode alone, so each round sets its own mode
    // explicitly.
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
    auto held = Acquire("quorvel-a", 0ns);
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().Is(ErrUnsafeLockDirectory)) << held.error().message();
  }
  // Readable by others is fine: only writing lets someone squat a name.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_TRUE(Acquire("quorvel-a", 0ns).has_value());
}

TEST_F(NamedMutexTest, LinksAndForeignFilesAreRefused) {
  // The directory is a link to a private directory.
  ASSERT_TRUE(base::MakeDirs(root_ + "/real", 0700).has_value());
  // The target is private and owned by this user, so the link itself is the only ground for
  // refusal.
  ASSERT_EQ(::symlink((root_ + "/real").c_str(), dir_.c_str()), 0);
  auto held = Acquire("quorvel-a", 0ns);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(ErrUnsafeLockDirectory)) << held.error().message();
  ASSERT_EQ(::unlink(dir_.c_str()), 0);

  // The lock file is a link.
  ASSERT_TRUE(base::MakeDirs(dir_, 0700).has_value());
  // The target does not exist, so an open that followed the link while creating would leave a file
  // there; the existence check below would show it.
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (dir_ + "/quorvel-a.lock").c_str()), 0);
  held = Acquire("quorvel-a", 0ns);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(ErrUnsafeLockDirectory)) << held.error().message();
  EXPECT_FALSE(base::FileExists(root_ + "/elsewhere"));

  // The lock file is a directory.
  ASSERT_EQ(::mkdir((dir_ + "/quorvel-b.lock").c_str(), 0700), 0);
  held = Acquire("quorvel-b", 0ns);
  ASSERT_FALSE(held.has_value());

  // The checks above have already run for every user; the skip leaves out just the ownership cases
  // that follow.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // A lock file or a directory of another user.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/quorvel-c.lock", "", 0600).has_value());
  ASSERT_EQ(::chown((dir_ + "/quorvel-c.lock").c_str(), 65534, 65534), 0);
  held = Acquire("quorvel-c", 0ns);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(ErrUnsafeLockDirectory)) << held.error().message();
  // Comes last because it makes every name in the directory unusable. The name tried next has no
  // lock file yet, so the refusal must come from the directory's owner.
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  held = Acquire("quorvel-d", 0ns);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(ErrUnsafeLockDirectory)) << held.error().message();
}

}  // namespace
}  // namespace os
