/*
 * Runs the real job code against small shell scripts that take the place of PowerShell, so the
 * tests need no PowerShell installed. The fixture writes both scripts to a temporary directory and
 * puts the fake `pwsh` first on PATH, where the default Options find it; a test that wants another
 * program sets `opts.program`. The cases cover output and error text, argument passing, quoting,
 * start failures, deadlines, cancellation and parallel runs.
 */
#include "jobexec/jobexec.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "os/job.h"

namespace jobexec {
namespace {

using namespace std::chrono_literals;

// Stands in for PowerShell: checks the switches, then runs the script text
// with the POSIX shell.
constexpr char kFakePwsh[] = R"(#!/bin/sh
if [ "$1 $2 $3 $4 $5" != "-NoProfile -NonInteractive -ExecutionPolicy Bypass -Command" ] || [ $# -ne 6 ]; then
  echo "unexpected arguments: $*" >&2
  exit 64
fi
exec /bin/sh -c "$6"
)";

// Prints its last argument back, byte for byte.
constexpr char kEchoPwsh[] = R"(#!/bin/sh
shift 5
printf '%s' "$1"
)";

using testsupport::Gone;

// PATH belongs to the whole process, so it is changed in SetUp and put back in TearDown, outside
// the time in which a test's own threads run.
class RunPowerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    bin_ = base::JoinPath({dir_, "bin"});
    ASSERT_TRUE(base::MakeDirs(bin_).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath({bin_, "pwsh"}), kFakePwsh, 0755).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath({dir_, "echo-pwsh"}), kEchoPwsh, 0755).has_value());
    // The fake goes first on PATH, as an installed PowerShell would be found.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // Kills processes that a failed test left behind. Without a PID file the stream fails at once
    // and the loop does nothing.
    std::ifstream in(PidFile());
    int pid;
    while (in >> pid) {
      if (!Gone(pid)) ::kill(pid, SIGKILL);
    }
  }
  std::string PidFile() const { return base::JoinPath({dir_, "pids"}); }
  testsupport::TempDir tmp_{"jobexec_test"};
  // Initialized from `tmp_`, so it must stay declared after it.
  std::string dir_ = tmp_.path();
  std::string bin_, saved_path_;
};

TEST_F(RunPowerShellTest, OutputsAndErrors) {
  struct Case {
    const char* name;
    const char* script;
    const char* output;
    const char* error;  // nullptr: success
    int exit_code;
  };
  // The fourth row writes only whitespace to standard error: it trims to nothing, so the message
  // stays "exit status 2" with no colon. The fifth shows the trimming of both ends.
  const Case cases[] = {
      {"output only", "echo hello; echo world", "hello\nworld\n", nullptr, 0},
      {"standard error is dropped on success", "echo result; echo warning >&2", "result\n", nullptr, 0},
      {"failure without standard error", "echo partial; exit 2", "partial\n", "exit status 2", 2},
      {"failure with blank standard error", "printf ' \\n\\t ' >&2; exit 2", "", "exit status 2", 2},
      {"failure with standard error", "echo some; printf '  it broke \\n' >&2; exit 5", "some\n",
       "exit status 5: it broke", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptResult r = RunPowerShell(c.script);
    EXPECT_EQ(r.output, c.output);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error->message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), c.error);
    // The exit code must be reachable in both shapes of error, the bare wait error and the one
    // wrapped with standard error text.
    const os::JobExit* exit = r.error->As<os::JobExit>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, c.exit_code);
  }
}

TEST_F(RunPowerShellTest, ScriptTextArrivesAsOneArgument) {
  Options opts;
  opts.program = base::JoinPath({dir_, "echo-pwsh"});
  // Mixes quotes, a pipe, a backtick, a newline and a tab, so splitting or requoting on the way to
  // the program would change the echoed text.
  const std::string script = "Get-Thing -Name 'a b' | ConvertTo-Json \"q\" $x;\n  `n\t{}";
  ScriptResult r = RunPowerShell(script, opts);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.output, script);
}

// Every quote the script host reads as a single quote is doubled; nothing
// else changes, a cut sequence at the end included.
TEST(PowerShellLiteralTest, DoublesEveryKindOfSingleQuote) {
  // The typographic double quotes end in bytes 9C and 9D, just above the doubled range, and are
  // copied once. In the last case the cut sequence starts at index 3 of 5 bytes, so the length
  // check fails and its bytes are copied singly.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"C:\\Program Files\\a.exe", "'C:\\Program Files\\a.exe'"},
      {"it's", "'it''s'"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"\u201C$(x)\u201D\"", "'\u201C$(x)\u201D\"'"},  // double quotes mean nothing in the literal
      {"cut\xE2\x80", "'cut\xE2\x80'"},
  };
  for (const auto& c : cases) EXPECT_EQ(PowerShellLiteral(c.in), c.want) << c.in;
}

TEST_F(RunPowerShellTest, MissingPowerShellIsAStartFailure) {
  Options opts;
  opts.program = "quorvel-no-such-pwsh";
  ScriptResult r = RunPowerShell("echo never", opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.output.empty());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check; the rest of the text is left open.
  EXPECT_EQ(r.error->message().rfind("start powershell: ", 0), 0u) << r.error->message();
}

TEST_F(RunPowerShellTest, DeadlineKillsTheScriptAndItsGrandchildren) {
  for (bool cgroup : {true, false}) {
    SCOPED_TRACE(cgroup ? "cgroup" : "process group");
    // The script appends to the file, so the second pass would otherwise read the first pass's
    // PID.
    std::remove(PidFile().c_str());
    Options opts;
    opts.deadline = 300ms;
    opts.use_cgroup = cgroup;
    // The grandchild keeps the output pipe open after the script itself is gone.
    std::string script = "sleep 30 & echo $! >> " + PidFile() + "; echo partial; echo oops >&2; sleep 30";
    auto start = std::chrono::steady_clock::now();
    ScriptResult r = RunPowerShell(script, opts);
    auto took = std::chrono::steady_clock::now() - start;
    // Leaves room for the 300 ms deadline plus the default 2 s `kill_grace`, yet stays far below
    // the 30 s sleeps.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(r.output, "partial\n");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Is(base::ErrDeadlineExceeded)) << r.error->message();
    EXPECT_NE(r.error->message().find(": oops"), std::string::npos) << r.error->message();
    std::ifstream in(PidFile());
    int pid = 0;
    ASSERT_TRUE(in >> pid);
    // A killed process may take a moment to disappear, so this polls instead of checking once.
    auto until = std::chrono::steady_clock::now() + 2s;
    while (!Gone(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(Gone(pid)) << "grandchild " << pid << " still runs";
  }
}

TEST_F(RunPowerShellTest, RunInJobEndsWithTheCallersContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // RunInJob does not read `opts.deadline`, so only the cancelled context can end this run before
  // the sleep does.
  ScriptResult r = RunInJob(ctx, "echo waiting; sleep 30");
  canceller.join();
  EXPECT_EQ(r.output, "waiting\n");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(base::ErrCanceled)) << r.error->message();
}

TEST_F(RunPowerShellTest, ConcurrentScripts) {
  // Sized up front: each thread writes its own element and nothing reallocates, so no lock is
  // needed. The results are read after the joins.
  std::vector<ScriptResult> results(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = RunPowerShell("echo script-" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].ok());
    EXPECT_EQ(results[i].output, "script-" + std::to_string(i) + "\n");
  }
}

// Covers the process group path for a run that ends by itself; the deadline test covers it for a
// killed one.
TEST_F(RunPowerShellTest, ScriptsRunWithoutACgroup) {
  Options opts;
  opts.use_cgroup = false;
  ScriptResult r = RunPowerShell("echo still runs", opts);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "still runs\n");
}

}  // namespace
}  // namespace jobexec
