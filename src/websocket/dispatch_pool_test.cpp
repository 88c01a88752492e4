// The dispatch's task pool: tasks never wait for one another, idle workers
// are reused and end after their idle time, a failing task leaves its worker.
#include "websocket/dispatch_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace websocket {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskPool, TasksRunAtOnceAndWorkersAreReused) {
  TaskPool pool("pool-test", 10s);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, done{0};
  auto blocking = [&] {
    ++running;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    ++done;
  };
  // Ten tasks that block: each has a worker of its own.
  for (int i = 0; i < 10; ++i) pool.Start(blocking);
  EXPECT_TRUE(Eventually([&] { return running == 10; }));
  EXPECT_EQ(pool.Workers(), 10u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return done == 10; }));

  // Further tasks, one after the other, reuse the idle workers. A task
  // counts as done a moment before its worker waits again: each one is
  // started once every worker waits.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(Eventually([&] { return pool.Idle() == 10; }));
    std::atomic<bool> ran{false};
    pool.Start([&] { ran = true; });
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  }
  EXPECT_EQ(pool.Workers(), 10u);

  // A task that throws does not end its worker's usefulness.
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 10; }));
  pool.Start([] { throw std::runtime_error("task broke"); });
  ASSERT_TRUE(Eventually([&] { return pool.Idle() == 10; }));
  std::atomic<bool> after{false};
  pool.Start([&] { after = true; });
  EXPECT_TRUE(Eventually([&] { return after.load(); }));
  EXPECT_EQ(pool.Workers(), 10u);
}

TEST(TaskPool, IdleWorkersEnd) {
  TaskPool pool("pool-test", 20ms);
  std::atomic<int> n{0};
  for (int i = 0; i < 5; ++i) pool.Start([&] { ++n; });
  EXPECT_TRUE(Eventually([&] { return n == 5; }));
  EXPECT_TRUE(Eventually([&] { return pool.Workers() == 0; }));
  pool.Start([&] { ++n; });
  EXPECT_TRUE(Eventually([&] { return n == 6; }));
}

TEST(TaskPool, WorkersEndWithThePool) {
  std::atomic<int> n{0};
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
  {
    TaskPool pool("pool-test", 1h);
    pool.Start([&, gate] {
      while (!*gate) std::this_thread::sleep_for(1ms);
      ++n;
    });
    pool.Start([&] { ++n; });
    ASSERT_TRUE(Eventually([&] { return n == 1; }));
  }
  // The busy task finishes after the pool is gone.
  *gate = true;
  EXPECT_TRUE(Eventually([&] { return n == 2; }));
}

}  // namespace
}  // namespace websocket
