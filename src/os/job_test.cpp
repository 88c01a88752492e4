/*
 * Runs small shell scripts through RunJob and checks the captured streams, the wait error and the
 * processes left behind. Scripts whose processes must be killed write their pids to a file in the
 * fixture's temporary directory; the test reads it back and polls until each pid is gone, and the
 * fixture's teardown uses the same file to kill survivors. Where grouping matters, a script runs
 * once asking for a cgroup and once with a process group only. Tests that assert the cgroup kind
 * step aside when ProcessJob has no directory to offer.
 */
#include "os/job.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace os {
namespace {

using namespace std::chrono_literals;

using testsupport::Gone;

// Polls, because a killed process disappears some time after the signal is sent. The process is
// checked before the clock, so one that is already gone passes whatever the limit.
bool GoneWithin(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
  }
  // gtest calls this even after a fatal assertion has ended the test body early, so sleepers do
  // not outlive a failed test.
  void TearDown() override {
    // Any process a failed test left behind is ended here.
    for (int pid : ReadPids()) {
      if (!Gone(pid)) ::kill(pid, SIGKILL);
    }
  }
  // A missing file gives an empty list: the stream fails to open and the loop never runs. A test
  // that needs at least one pid has to check for that itself.
  std::vector<int> ReadPids() {
    std::vector<int> pids;
    std::ifstream in(base::JoinPath({dir_, "pids"}));
    int pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }
  // The script travels as a single argument, so only this one shell interprets its quotes and
  // variables. With `use_cgroup` true the run may still fall back to a process group.
  JobCommand Sh(const std::string& script, bool use_cgroup = true) {
    JobCommand cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    cmd.use_cgroup = use_cgroup;
    return cmd;
  }
  std::string PidFile() const { return base::JoinPath({dir_, "pids"}); }
  testsupport::TempDir tmp_{"os_job_test"};
  // Initialized from `tmp_`, so it has to stay declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(JobTest, OutputsAndExitStatus) {
  struct Case {
    const char* name;
    const char* script;
    const char* out;
    const char* err;
    int code;    // expected exit status, 0 for success
    int signal;  // expected ending signal
  };
  // In the signal case `$$` is the shell's own pid, so the child itself dies of SIGTERM and the
  // expected code is -1, as in JobExit.
  const Case cases[] = {
      {"success", "echo out; echo err >&2", "out\n", "err\n", 0, 0},
      {"exit status", "printf a; printf b >&2; exit 3", "a", "b", 3, 0},
      {"signal", "echo before; kill -TERM $$", "before\n", "", -1, SIGTERM},
      {"stdin is empty", "cat; echo done", "done\n", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunJob(base::Context::Background(), Sh(c.script));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
    if (c.code == 0 && c.signal == 0) {
      EXPECT_FALSE(run->wait_error.has_value()) << run->wait_error->message();
      continue;
    }
    ASSERT_TRUE(run->wait_error.has_value());
    const JobExit* exit = run->wait_error->As<JobExit>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, c.code);
    EXPECT_EQ(exit->signal, c.signal);
    // With code 3 the text must be exactly "exit status 3". The signal case has code -1 and skips
    // this comparison.
    if (c.code > 0) {
      EXPECT_EQ(run->wait_error->message(), "exit status " + std::to_string(c.code));
    }
  }
}

TEST_F(JobTest, ExtraEnvironmentEntries) {
  testsupport::ScopedEnv env("QUORVEL_JOB_TEST_KEPT", "kept");
  env.Set("QUORVEL_JOB_TEST_REPLACED", "old");
  JobCommand cmd = Sh("echo \"$QUORVEL_JOB_TEST_KEPT $QUORVEL_JOB_TEST_REPLACED $QUORVEL_JOB_TEST_ADDED\"");
  // One entry names a variable that is already set and the other a new one, so a single line of
  // output covers inheriting, replacing and adding.
  cmd.extra_env = {"QUORVEL_JOB_TEST_REPLACED=new", "QUORVEL_JOB_TEST_ADDED=added"};
  auto run = RunJob(base::Context::Background(), cmd);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->out, "kept new added\n");
  // Without extra entries the child sees the agent's environment as it is.
  run = RunJob(base::Context::Background(), Sh("echo \"$QUORVEL_JOB_TEST_REPLACED\""));
  ASSERT_TRUE(run.has_value());
  // Seeing "old" again also shows that the first run's entries went to its child only and did not
  // change this process's environment.
  EXPECT_EQ(run->out, "old\n");
}

TEST_F(JobTest, StartFailures) {
  std::string not_exec = base::JoinPath({dir_, "plain-file"});
  ASSERT_TRUE(base::WriteFileAtomic(not_exec, "#!/bin/sh\necho hi\n", 0644).has_value());
  std::string bad_interp = base::JoinPath({dir_, "bad-interpreter"});
  ASSERT_TRUE(base::WriteFileAtomic(bad_interp, "#!/nonexistent/interpreter\n", 0755).has_value());
  // Three different causes: a name found nowhere on PATH, a file without the execute bit, and an
  // executable script whose interpreter does not exist, which fails only at exec.
  for (const std::string& program : {std::string("quorvel-no-such-program"), not_exec, bad_interp}) {
    SCOPED_TRACE(program);
    JobCommand cmd;
    cmd.program = program;
    auto run = RunJob(base::Context::Background(), cmd);
    EXPECT_FALSE(run.has_value());
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the error comes back as the result itself and not as the wait
  // error of a run.
  cancel();
  auto late = RunJob(ctx, Sh("echo never"));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(base::ErrCanceled));
}

TEST_F(JobTest, LookPathSkipsRelativeEntries) {
  std::string bin = base::JoinPath({dir_, "bin"});
  ASSERT_TRUE(base::MakeDirs(bin).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath({bin, "qv-tool"}), "#!/bin/sh\n", 0755).has_value());
  // Copied into a string, since the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("relative/dir::" + bin + ":/usr/bin").c_str(), 1);
  // Both lookups finish before PATH is put back, and the assertions come after that, so a failing
  // one cannot leave the altered PATH to later tests.
  auto found = LookPath("qv-tool");
  auto missing = LookPath("qv-tool-missing");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, base::JoinPath({bin, "qv-tool"}));
  EXPECT_FALSE(missing.has_value());
}

// Reading one stream to its end before the other would hang here: the second writer would fill its
// pipe and block, the shell would wait for it, and the first stream would never close.
TEST_F(JobTest, BothStreamsAreDrainedConcurrently) {
  // Far more than a pipe buffer on each stream at the same time.
  auto run = RunJob(base::Context::Background(),
                    Sh("head -c 3000000 /dev/zero & head -c 2000000 /dev/zero >&2; wait"));
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->wait_error.has_value());
  EXPECT_EQ(run->out.size(), 3000000u);
  EXPECT_EQ(run->err.size(), 2000000u);
}

// A run that writes more than its limit is killed, with what fits kept;
// one that stays within it is read whole.
TEST_F(JobTest, OutputLimit) {
  JobCommand endless = Sh("echo $$ >" + PidFile() + "; while :; do echo 0123456789; done");
  endless.max_output = 100000;
  auto run = RunJob(base::Context::Background(), endless);
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->wait_error.has_value());
  EXPECT_TRUE(run->wait_error->Is(ErrOutputLimit)) << run->wait_error->message();
  // Each line is 11 bytes, so 9090 whole lines make 99990 and the last 10 bytes kept are part of a
  // line: the cut is made at the byte, not at a line end.
  EXPECT_EQ(run->out.size(), 100000u);
  for (int pid : ReadPids()) EXPECT_TRUE(GoneWithin(pid, 5s)) << pid;

  // 99999 bytes on one stream and 1 on the other add up to exactly the limit, so both streams
  // count together and reaching the limit is not exceeding it.
  JobCommand within = Sh("head -c 99999 /dev/zero; head -c 1 /dev/zero >&2");
  within.max_output = 100000;
  run = RunJob(base::Context::Background(), within);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->wait_error.has_value());
  EXPECT_EQ(run->out.size() + run->err.size(), 100000u);
}

TEST_F(JobTest, ChildGetsOnlyTheStandardStreams) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // The descriptor must still be open during this call for the child to have something to inherit.
  // It is closed before the next assertion that could return early.
  auto run = RunJob(base::Context::Background(), Sh("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "0\n1\n2\n");
}

TEST_F(JobTest, DeadlineKillsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
    bool cgroup_only;
  };
  const std::string pids = PidFile();
  // In the last case the single quotes leave `$$` to the inner shell, and exec keeps that pid, so
  // the recorded number is the sleeper's. setsid gives it a process group of its own, which a kill
  // of the run's group would miss.
  const Case cases[] = {
      // The child waits while a grandchild holds the output pipe.
      {"child and grandchild wait", "sleep 30 & echo $! >> " + pids + "; echo started; wait", false},
      // The child is gone; only the grandchild holds the pipe.
      {"grandchild holds the pipe", "sleep 30 & echo $! >> " + pids + "; echo started; exit 0", false},
      // The grandchild left the process group; only the cgroup still holds it.
      {"grandchild in its own session",
       "setsid sh -c 'echo $$ >> " + pids + "; exec sleep 30' & sleep 0.1; echo started; wait", true},
  };
  for (JobKind kind : {JobKind::kCgroup, JobKind::kProcessGroup}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == JobKind::kCgroup ? " (cgroup)" : " (process group)"));
      if (kind == JobKind::kCgroup && ProcessJob().cgroup_dir.empty()) {
        std::cerr << "no writable cgroup, cgroup cases not run: " << ProcessJob().error->message() << "\n";
        continue;
      }
      if (c.cgroup_only && kind != JobKind::kCgroup) continue;
      // Drops the pids of the previous case, so that those read below belong to this one. On the
      // first pass there is no file and the call just fails.
      std::remove(pids.c_str());
      JobCommand cmd = Sh(c.script, kind == JobKind::kCgroup);
      cmd.kill_grace = 3s;
      // Leaves time for the 0.1 s sleep in the last script, so the pid and "started" are written
      // before the kill.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 400ms);
      auto start = std::chrono::steady_clock::now();
      auto run = RunJob(ctx, cmd);
      auto took = std::chrono::steady_clock::now() - start;
      cancel();
      ASSERT_TRUE(run.has_value()) << run.error().message();
      EXPECT_EQ(run->kind, kind);
      EXPECT_EQ(run->out, "started\n");
      ASSERT_TRUE(run->wait_error.has_value());
      // This holds even where the shell has already exited with status 0: the run is not over
      // while the grandchild keeps the pipe open, so the deadline comes first.
      EXPECT_TRUE(run->wait_error->Is(base::ErrDeadlineExceeded)) << run->wait_error->message();
      // Well before the sleepers would have ended, and without using up the grace.
      EXPECT_LT(took, 3s);
      auto left = ReadPids();
      // Without a recorded pid the loop below would check nothing and pass.
      ASSERT_FALSE(left.empty());
      for (int pid : left) EXPECT_TRUE(GoneWithin(pid, 2000ms)) << "pid " << pid << " still runs";
    }
  }
}

TEST_F(JobTest, LeftoversEndWithTheRun) {
  for (bool cgroup : {true, false}) {
    SCOPED_TRACE(cgroup ? "cgroup" : "process group");
    std::remove(PidFile().c_str());
    // The sleeper's output goes to /dev/null, so it does not hold the pipes: the run ends normally
    // with the shell, and only the final cleanup can end the sleeper.
    auto run = RunJob(base::Context::Background(),
                      Sh("sleep 30 >/dev/null 2>&1 & echo $! >> " + PidFile() + "; echo done", cgroup));
    ASSERT_TRUE(run.has_value());
    EXPECT_FALSE(run->wait_error.has_value());
    EXPECT_EQ(run->out, "done\n");
    for (int pid : ReadPids()) EXPECT_TRUE(GoneWithin(pid, 2000ms)) << "pid " << pid << " still runs";
  }
}

TEST_F(JobTest, CgroupOfARunIsRemoved) {
  const JobFacility& job = ProcessJob();
  if (job.cgroup_dir.empty()) GTEST_SKIP() << "no writable cgroup: " << job.error->message();
  auto run = RunJob(base::Context::Background(), Sh("cat /proc/self/cgroup"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->kind, JobKind::kCgroup);
  // The pid in the prefix limits the directory scan below to cgroups of this process, whatever
  // else lives under the same parent.
  std::string prefix = "quorvel-job-" + std::to_string(::getpid()) + "-";
  EXPECT_NE(run->out.find(prefix), std::string::npos) << run->out;
  DIR* d = ::opendir(job.cgroup_dir.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name).rfind(prefix, 0) == 0) left.push_back(e->d_name);
  }
  ::closedir(d);
  // The streamed part is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(JobTest, ConcurrentFirstUseProbesOnce) {
  std::vector<const JobFacility*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &ProcessJob(); });
  for (auto& t : threads) t.join();
  for (const JobFacility* f : seen) EXPECT_EQ(f, seen.front());
  // Exactly one of the two is set. Other tests rely on this when they read `error` after finding
  // the directory empty.
  EXPECT_TRUE(seen.front()->cgroup_dir.empty() == seen.front()->error.has_value());
}

TEST_F(JobTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Even indexes ask for a cgroup and odd ones use a process group, so both kinds overlap.
    threads.emplace_back([&, i] {
      auto run = RunJob(base::Context::Background(), Sh("echo run-" + std::to_string(i), i % 2 == 0));
      // A failed run leaves its string empty and is caught by the comparison below. Each thread
      // writes its own element and the vector is not resized, so no lock is needed.
      if (run) outs[i] = run->out;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], "run-" + std::to_string(i) + "\n");
}

}  // namespace
}  // namespace os
