/*
 * Starts real children through Spawn and checks what they receive, how they end, and when waits
 * and pipe reads return. The fixture's Options points a helper program at a record file in a
 * temporary directory; tests read that file to learn what the child saw, or to know that it is up
 * before signalling it. Exit states come from WaitBounded, which leaves the child unreaped, so its
 * PID and group can still be used afterwards. Output is collected with ReadAll, which returns only
 * when the pipe ends or fails.
 */
#include "os/spawn.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_component.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace os {
namespace {

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  SpawnOptions Options(std::vector<std::string> extra_env = {}) {
    SpawnOptions o;
    o.path = QUORVEL_FAKE_COMPONENT;
    o.env = {"QUORVEL_FAKE_RECORD=" + record_, "QUORVEL_FAKE_RECORD_ENV=ONE,TWO",
             "QUORVEL_FAKE_MAX_LIFETIME_MS=20000"};
    // Appended after the fixed entries: a name already in the list would appear twice, not be
    // replaced.
    for (auto& e : extra_env) o.env.push_back(e);
    return o;
  }

  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      // No deadline here: the read blocks while any process, even a grandchild, still holds the
      // write end.
      auto n = ReadPipe(fd, buf, base::Context::Background());
      // An error ends the loop just like end of stream, so the caller gets the bytes read so far
      // and cannot tell the two apart.
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  static ExitStatus WaitBounded(Process& p) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto st = p.Wait(ctx);
    cancel();
    EXPECT_TRUE(st.has_value());
    // After a timeout this yields exited false, code -1 and signal 0, so the caller's own checks
    // fail without touching an absent value.
    return st.value_or(ExitStatus{});
  }

  // Declaration order matters: dir_ is built from tmp_, and record_ from dir_.
  testsupport::TempDir tmp_{"os-spawn"};
  std::string dir_ = tmp_.path();
  std::string record_ = dir_ + "/record.jsonl";
};

TEST_F(SpawnTest, ChildGetsArgvDirEnvironmentAndItsOwnGroup) {
  auto o = Options({"ONE=1", "TWO=zwei", "QUORVEL_FAKE_EXIT_AFTER_MS=0", "QUORVEL_FAKE_EXIT_CODE=7"});
  o.argv = {"custom-name"};
  o.dir = dir_;
  auto sp = Spawn(o);
  ASSERT_TRUE(sp.has_value()) << sp.error().message();
  EXPECT_GT(sp->process->Pid(), 0);
  ExitStatus st = WaitBounded(*sp->process);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 7);
  EXPECT_FALSE(st.Success());
  EXPECT_EQ(st.Describe(), "exit status 7");

  auto recs = fake_component::ReadRecords(record_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].argv0, "custom-name");
  // The directory is resolved first because the temporary path may contain symbolic links, which a
  // process's reported working directory does not.
  EXPECT_EQ(recs[0].cwd, fs::canonical(dir_).string());
  EXPECT_EQ(recs[0].pid, sp->process->Pid());
  EXPECT_EQ(recs[0].pgid, recs[0].pid);  // leads its own process group
  EXPECT_EQ(recs[0].env["ONE"], std::vector<std::string>{"1"});
  EXPECT_EQ(recs[0].env["TWO"], std::vector<std::string>{"zwei"});
}

TEST_F(SpawnTest, DefaultProgramNameIsTheFileName) {
  auto sp = Spawn(Options({"QUORVEL_FAKE_EXIT_AFTER_MS=0"}));
  ASSERT_TRUE(sp.has_value());
  WaitBounded(*sp->process);
  auto recs = fake_component::ReadRecords(record_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].argv0, "quorvel-fake-component");
}

TEST_F(SpawnTest, OutputReachesThePipesAndStdinIsEmpty) {
  auto sp = Spawn(Options({"QUORVEL_FAKE_STDOUT_LINES=2", "QUORVEL_FAKE_STDERR_LINES=1",
                           "QUORVEL_FAKE_EXIT_AFTER_MS=0"}));
  ASSERT_TRUE(sp.has_value());
  // Reading one pipe to its end before the other works only because the output is tiny; a child
  // blocked on a full stderr pipe would never close stdout.
  std::string out = ReadAll(sp->stdout_read.get());
  std::string err = ReadAll(sp->stderr_read.get());
  WaitBounded(*sp->process);
  EXPECT_EQ(out, "out 1\nout 2\n");
  EXPECT_EQ(err, "err 1\n");
}

TEST_F(SpawnTest, ChildHasDefaultSignalMaskAndOnlyStandardDescriptors) {
  // Block SIGTERM here: the child must not inherit the mask. /bin/sh prints
  // its blocked-signal mask and descriptor list from /proc.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "grep SigBlk /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '"};
  // The environment is complete, not added to the caller's, so the shell needs a PATH to find
  // grep, ls, sort and tr.
  o.env = {"PATH=/usr/bin:/bin"};
  auto sp = Spawn(o);
  // Restored before the result is checked, so a failed Spawn does not leave SIGTERM blocked for
  // later tests.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ASSERT_TRUE(sp.has_value());
  std::string out = ReadAll(sp->stdout_read.get());
  WaitBounded(*sp->process);
  // The mask is printed in hexadecimal, signal n as bit n-1: an inherited SIGTERM (15) would show
  // as 0000000000004000.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  // 0, 1, 2 and the descriptor ls itself opens for /proc/self/fd.
  EXPECT_EQ(out.substr(out.find('\n') + 1), "0 1 2 3 ") << out;
}

TEST_F(SpawnTest, StartFailures) {
  struct Case {
    const char* name;
    std::string path;
    std::string dir;
  };
  const Case cases[] = {
      {"missing program", dir_ + "/missing", ""},
      {"directory as program", dir_, ""},
      {"missing working directory", QUORVEL_FAKE_COMPONENT, dir_ + "/nowhere"},
      {"empty path", "", ""},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.path = c.path;
    o.dir = c.dir;
    auto sp = Spawn(o);
    // EXPECT rather than ASSERT, so one wrong case does not hide the rest.
    EXPECT_FALSE(sp.has_value()) << c.name;
  }
}

TEST_F(SpawnTest, WaitEndsWithTheContextAndTerminateEndsTheChild) {
  auto sp = Spawn(Options());
  ASSERT_TRUE(sp.has_value());
  // The success expected below needs a child that handles SIGTERM and exits with 0; a signal sent
  // before it is up could end it by the default action.
  fake_component::WaitForRecords(record_, 1);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  auto st = sp->process->Wait(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(sp->process->HasExited());
  EXPECT_FALSE(sp->process->Reap());  // still running: nothing to reap

  ASSERT_TRUE(sp->process->Terminate().has_value());
  ExitStatus done = WaitBounded(*sp->process);
  EXPECT_TRUE(done.Success());
  EXPECT_TRUE(sp->process->HasExited());
  EXPECT_TRUE(sp->process->Reap());
  // Signals to an ended process are no failure; the group is released.
  EXPECT_TRUE(sp->process->Terminate().has_value());
  EXPECT_TRUE(sp->process->Kill().has_value());
  EXPECT_FALSE(sp->process->KillGroup().has_value());
}

TEST_F(SpawnTest, KillEndsAChildThatIgnoresTerminate) {
  auto sp = Spawn(Options({"QUORVEL_FAKE_IGNORE_SIGTERM=1"}));
  ASSERT_TRUE(sp.has_value());
  fake_component::WaitForRecords(record_, 1);
  ASSERT_TRUE(sp->process->Terminate().has_value());
  // Running into this limit is the expected result: it shows that the child outlived SIGTERM.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_FALSE(sp->process->Wait(ctx).has_value());
  cancel();
  ASSERT_TRUE(sp->process->Kill().has_value());
  ExitStatus st = WaitBounded(*sp->process);
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
}

TEST_F(SpawnTest, KillGroupReachesAGrandchildAfterTheLeaderEnded) {
  std::string gc_file = dir_ + "/grandchild.pid";
  auto sp = Spawn(Options({"QUORVEL_FAKE_GRANDCHILD=1", "QUORVEL_FAKE_GRANDCHILD_PIDFILE=" + gc_file,
                           "QUORVEL_FAKE_EXIT_AFTER_MS=0", "QUORVEL_FAKE_EXIT_CODE=3"}));
  ASSERT_TRUE(sp.has_value());
  // The leader's end is seen although the grandchild holds the pipes.
  ExitStatus st = WaitBounded(*sp->process);
  EXPECT_EQ(st.code, 3);
  int gc = 0;
  std::ifstream(gc_file) >> gc;
  // Without a readable PID gc stays 0, and kill(0, 0) would probe the test's own process group and
  // succeed.
  ASSERT_GT(gc, 0);
  EXPECT_EQ(::kill(gc, 0), 0);
  // The unreaped leader keeps the group addressable.
  ASSERT_TRUE(sp->process->KillGroup().has_value());
  // The pipes close once the grandchild is gone.
  EXPECT_EQ(ReadAll(sp->stdout_read.get()), "");
  // Comes last because reaping the leader gives up the group number that KillGroup needs.
  EXPECT_TRUE(sp->process->Reap());
}

TEST_F(SpawnTest, ReadPipeEndsWithTheContext) {
  // This child writes nothing and keeps running, so neither data nor end of stream can end the
  // read before the cancel does.
  auto sp = Spawn(Options());
  ASSERT_TRUE(sp.has_value());
  char buf[16];
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto n = ReadPipe(sp->stdout_read.get(), buf, ctx);
  // Joined before any ASSERT: returning early with a joinable thread would terminate the whole
  // test program.
  t.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(base::ErrCanceled));
  // The Process destructor leaves a running child alone, so the test has to end it.
  ASSERT_TRUE(sp->process->Kill().has_value());
  WaitBounded(*sp->process);
}

// The value itself contains "=", so the check also shows that an entry is kept whole.
TEST(Environment, HoldsTheCallersVariables) {
  ::setenv("QUORVEL_SPAWN_TEST_VAR", "v=1", 1);
  auto env = Environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "QUORVEL_SPAWN_TEST_VAR=v=1"), env.end());
  ::unsetenv("QUORVEL_SPAWN_TEST_VAR");
}

}  // namespace
}  // namespace os
