#include "os/stop_event.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace os {
namespace {

TEST(StopEvent, SetFromAnotherProcessWakesTheHolder) {
  std::string name = StopEventName("/tmp/stop-event-test-" + std::to_string(::getpid()));
  auto ev = StopEvent::Create(name);
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  // A second holder of the same name is refused.
  auto second = StopEvent::Create(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrStopEventExists));

  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(StopEvent::Set(name).has_value() ? 0 : 1);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_TRUE((*ev)->Wait(ctx));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  cancel();
}

TEST(StopEvent, WaitEndsWithContextAndSetWithoutHolderFails) {
  std::string name = StopEventName("/tmp/stop-event-none-" + std::to_string(::getpid()));
  EXPECT_FALSE(StopEvent::Set(name).has_value());
  auto ev = StopEvent::Create(name);
  ASSERT_TRUE(ev.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_FALSE((*ev)->Wait(ctx));
  cancel();
  ev->reset();
  // Once the holder is gone the name is free again.
  EXPECT_TRUE(StopEvent::Create(name).has_value());
}

TEST(StopEvent, ConnectionFromAnotherUserDoesNotSetIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string name = StopEventName("/tmp/stop-event-uid-" + std::to_string(::getpid()));
  auto ev = StopEvent::Create(name);
  ASSERT_TRUE(ev.has_value());
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(StopEvent::Set(name).has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);  // the connection itself went through
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  EXPECT_FALSE((*ev)->Wait(ctx));  // ...but did not set the event
  cancel();
}

TEST(StopEvent, NamesDependOnTheCleanedRoot) {
  EXPECT_EQ(StopEventName("/opt"), StopEventName("/opt/"));
  EXPECT_NE(StopEventName("/opt"), StopEventName("/tmp/x"));
  EXPECT_LE(StopEventName("/a/very/long/root/" + std::string(300, 'x')).size(), 60u);
}

}  // namespace
}  // namespace os
