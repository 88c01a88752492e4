#include "os/stop_event.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/local_user.h"

using namespace std::chrono_literals;

namespace os {
namespace {

class StopEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stop_event_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    run_ = root_ + "/run";
    path_ = run_ + "/agent.stop";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Waits briefly: true when the event was set meanwhile.
  static bool SetWithin(StopEvent& ev, std::chrono::milliseconds d) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
    bool set = ev.Wait(ctx);
    cancel();
    return set;
  }
  // Sets the event from another thread while this one waits: both must see it.
  static void SetAndSee(StopEvent& ev, const std::string& path) {
    base::Status set = base::Ok();
    std::thread setter([&] { set = StopEvent::Set(path); });
    EXPECT_TRUE(SetWithin(ev, 10s));
    setter.join();
    EXPECT_TRUE(set.has_value()) << set.error().message();
  }
  // Connects, sends `text` (may be empty) and closes.
  void Send(const std::string& text) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!text.empty()) {
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ::close(fd);
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  }

  std::string root_, run_, path_;
};

TEST_F(StopEventTest, SetFromAnotherProcessWakesTheHolder) {
  auto ev = StopEvent::Create(path_);
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  EXPECT_EQ(Mode(run_), 0700u);
  EXPECT_EQ(Mode(path_), 0600u);
  // A second holder is refused, and its check set nothing.
  auto second = StopEvent::Create(path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrStopEventExists)) << second.error().message();
  EXPECT_FALSE(SetWithin(**ev, 100ms));

  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(StopEvent::Set(path_).has_value() ? 0 : 1);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_TRUE((*ev)->Wait(ctx));
  cancel();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);  // confirmed by the holder
}

TEST_F(StopEventTest, OnlyTheSetCommandSetsIt) {
  auto ev = StopEvent::Create(path_);
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  for (const char* text : {"", "stop\n", "set", "set\nset\n"}) {
    SCOPED_TRACE(text);
    Send(text);
    EXPECT_FALSE(SetWithin(**ev, 300ms));
  }
  Send("set\n");
  EXPECT_TRUE(SetWithin(**ev, 10s));
}

TEST_F(StopEventTest, WaitEndsWithContextAndAGoneHolderLeavesNothingInTheWay) {
  EXPECT_FALSE(StopEvent::Set(path_).has_value());
  auto ev = StopEvent::Create(path_);
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(SetWithin(**ev, 50ms));
  ev->reset();
  EXPECT_FALSE(std::filesystem::exists(path_));  // removed with its holder
  EXPECT_FALSE(StopEvent::Set(path_).has_value());

  // A holder killed outright leaves its socket; the next holder takes its place.
  pid_t child = ::fork();
  if (child == 0) {
    auto held = StopEvent::Create(path_);
    ::_exit(held ? 0 : 1);  // no destructor runs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(std::filesystem::is_socket(path_));
  auto next = StopEvent::Create(path_);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  SetAndSee(**next, path_);
}

TEST_F(StopEventTest, TheDirectoryIsMadePrivateOrTheEventRefused) {
  // Open to others: tightened.
  ASSERT_TRUE(base::MakeDirs(run_, 0755));
  auto ev = StopEvent::Create(path_);
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  EXPECT_EQ(Mode(run_), 0700u);
  ev->reset();

  // Something else in the socket's place stays there.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "x"));
  auto blocked = StopEvent::Create(path_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find("something else than a socket"), std::string::npos);
  EXPECT_EQ(base::ReadFile(path_).value_or(""), "x");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::chown(run_.c_str(), 65534, 65534), 0);
  auto theirs = StopEvent::Create(path_);
  ASSERT_FALSE(theirs.has_value());
  EXPECT_TRUE(theirs.error().Is(ErrNotPrivate)) << theirs.error().message();
}

TEST_F(StopEventTest, ALocalUserCanNeitherTakeNorReachTheEvent) {
  testsupport::LocalUser attacker(QUORVEL_LOCAL_USER_BIN);
  if (auto why = attacker.Unavailable()) GTEST_SKIP() << *why;
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_TRUE(base::MakeDirs(run_, 0700));

  // Before the agent: the user cannot put a listener in its place.
  EXPECT_TRUE(attacker.Do({"listen", path_}).starts_with("denied"));
  auto ev = StopEvent::Create(path_);
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  // With the agent: the user cannot reach it.
  EXPECT_TRUE(attacker.Do({"connect", path_}).starts_with("denied"));
  EXPECT_FALSE(SetWithin(**ev, 100ms));
  SetAndSee(**ev, path_);
}

TEST_F(StopEventTest, TheSetterRefusesAListenerOfAnotherUser) {
  testsupport::LocalUser other(QUORVEL_LOCAL_USER_BIN);
  if (auto why = other.Unavailable()) GTEST_SKIP() << *why;
  ASSERT_TRUE(base::MakeDirs(run_, 0700));
  // A socket at the event's path whose listener runs as another user (it
  // answers every connection with "ok").
  ASSERT_EQ(other.Do({"listen-dropped", path_}), "ok");
  auto st = StopEvent::Set(path_);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("user 65534) is not the agent's user; not set"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace os
