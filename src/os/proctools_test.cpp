#include "os/proctools.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <future>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace os {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::CopyExecutable;
using testsupport::Eventually;
using testsupport::TempDir;

std::string Fixture(const std::string& name) {
  auto text = base::ReadFile(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/tasklist/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Image names are machine-wide: one that no parallel test process uses.
std::string UniqueName() { return fmt::format("quorvel-proctest{}", ::getpid()); }

bool Listed(std::int64_t pid, const std::string& image) {
  auto all = ListProcesses();
  if (!all) return false;
  return std::any_of(all->begin(), all->end(), [&](const ProcessEntry& e) { return e.pid == pid && e.image == image; });
}

TEST(ParseTaskListCsvTest, ReadsImageAndPidOfEveryWellFormedLine) {
  struct Case {
    std::string fixture;
    std::vector<std::pair<std::string, std::int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"all.csv",
       {{"System Idle Process", 0},
        {"System", 4},
        {"smss.exe", 388},
        {"svchost.exe", 1020},
        {"quorvel-monitoring.exe", 4120},
        {"Quorvel-Monitoring.EXE", 4188},
        {"quorvel-monitoring2.exe", 5002},
        {"quorvel-monitoring@2f9c1.exe", 5010},
        {"quorvel-monitoring-helper.exe", 5020},
        {"explorer.exe", 6120}}},
      {"filter_pid.csv", {{"quorvel-reporter.exe", 7344}}},
      {"no_match.txt", {}},
      // Empty, unseparated, one-field, non-numeric and empty PIDs are skipped;
      // surrounding blanks and a missing final line end do not matter.
      {"malformed.csv", {{"spaced.exe", 77}, {"quorvel-actions.exe", 8080}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto got = ParseTaskListCsv(Fixture(c.fixture));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].image, c.want[i].first);
      EXPECT_EQ(got[i].pid, c.want[i].second);
    }
  }
  EXPECT_TRUE(ParseTaskListCsv("").empty());
}

TEST(ProcessToolsTest, ListsByExecutableFileNameNotByCommand) {
  TempDir dir;
  // Longer than the 15 bytes the kernel keeps as the command name.
  const std::string name = fmt::format("qvtest{}-component-long", ::getpid());
  const std::string exe = CopyExecutable(dir.path(), name);
  Child child(exe, {"30"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(Listed(child.pid(), name));
  EXPECT_TRUE(Listed(SelfPid(), base::Base(ProcessImagePath(SelfPid()).value_or(""))));

  auto path = ProcessImagePath(child.pid());
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, exe);
  // Replacing the file (as an update does) keeps the image name.
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  EXPECT_EQ(ProcessImagePath(child.pid()).value_or(""), exe);
  EXPECT_TRUE(Listed(child.pid(), name));
}

TEST(ProcessToolsTest, SelfAncestorsStartWithTheParentAndEndAtTheFirstProcess) {
  auto up = SelfAncestors();
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up.front(), static_cast<std::int64_t>(::getppid()));
  // The walk ends at the first process of this PID namespace (PID 1).
  EXPECT_EQ(up.back(), 1);
  EXPECT_EQ(std::find(up.begin(), up.end(), SelfPid()), up.end());
}

TEST(ProcessToolsTest, LivenessCountsOnlyRunningProcesses) {
  TempDir dir;
  const std::string exe = CopyExecutable(dir.path(), UniqueName());
  Child child(exe, {"30"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(ProcessExists(child.pid()));
  EXPECT_TRUE(ProcessExists(SelfPid()));
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-1));
  EXPECT_FALSE(ProcessImagePath(0).has_value());

  // Stopped: still a process, and reported as stopped until continued.
  EXPECT_FALSE(ProcessStopped(child.pid()));
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGSTOP), 0);
  EXPECT_TRUE(Eventually([&] { return ProcessStopped(child.pid()); }));
  EXPECT_TRUE(ProcessExists(child.pid()));
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGCONT), 0);
  EXPECT_TRUE(Eventually([&] { return !ProcessStopped(child.pid()); }));
  EXPECT_FALSE(ProcessStopped(0));

  // A thread's ID is no process.
  std::promise<std::int64_t> tid;
  std::promise<void> release;
  std::thread t([&] {
    tid.set_value(static_cast<std::int64_t>(::syscall(SYS_gettid)));
    release.get_future().wait();
  });
  const std::int64_t thread_id = tid.get_future().get();
  EXPECT_FALSE(ProcessExists(thread_id));
  release.set_value();
  t.join();

  // A zombie (ended, not yet reaped) counts as gone and is not listed.
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(child.pid()); }));
  EXPECT_FALSE(Listed(child.pid(), UniqueName()));
  EXPECT_TRUE(KillProcessTree(base::Context::Background(), child.pid(), 1s).has_value());
  const std::int64_t gone = child.pid();
  child.Reap();
  EXPECT_FALSE(ProcessExists(gone));
  EXPECT_FALSE(ProcessImagePath(gone).has_value());
}

TEST(ProcessToolsTest, KillProcessTreeEndsTheProcessAndItsDescendants) {
  TempDir dir;
  const std::string sh = CopyExecutable(dir.path(), UniqueName(), "/bin/sh");
  const std::string pidfile = dir.Join("children");
  // Two children, one grandchild; their PIDs are written once all run.
  Child root(sh, {"-c", fmt::format("/bin/sleep 30 & a=$!; /bin/sh -c '/bin/sleep 30 & echo $! > {0}.g; wait' & b=$!; "
                                    "echo $a $b > {0}.tmp && mv {0}.tmp {0}; wait",
                                    pidfile)});
  ASSERT_GT(root.pid(), 0);
  ASSERT_TRUE(Eventually([&] { return base::FileExists(pidfile) && base::FileExists(pidfile + ".g"); }));
  const std::string text = base::ReadFile(pidfile).value_or("");
  std::int64_t a = 0, b = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%ld %ld", &a, &b), 2) << text;
  std::vector<std::int64_t> descendants = {a, b};
  ASSERT_TRUE(Eventually([&] { return !base::ReadFile(pidfile + ".g").value_or("").empty(); }));
  descendants.push_back(std::stoll(base::ReadFile(pidfile + ".g").value_or("0")));
  for (auto p : descendants) ASSERT_TRUE(ProcessExists(p)) << p;

  auto s = KillProcessTree(base::Context::Background(), root.pid(), 5s);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(ProcessExists(root.pid()));
  for (auto p : descendants) EXPECT_TRUE(Eventually([&] { return !ProcessExists(p); })) << p;
}

// Ending a tree that holds the caller (a process started by a component
// ends that component) spares the caller and the children it started. The
// test binary runs this test again under a shell; the child then ends the
// shell's tree and writes what it saw to a file.
TEST(ProcessToolsTest, KillProcessTreeSparesTheCallerAndItsChildren) {
  if (const char* dir = std::getenv("QUORVEL_TREEKILL_SELF_DIR")) {
    const std::int64_t shell = static_cast<std::int64_t>(::getppid());
    Child own(CopyExecutable(dir, UniqueName()), {"30"});
    const std::string verdict = [&]() -> std::string {
      // Not even the caller alone is ended (or frozen).
      if (KillProcessTree(base::Context::Background(), SelfPid(), 1s).has_value()) return "ended itself";
      auto s = KillProcessTree(base::Context::Background(), shell, 5s);
      if (!s) return "kill failed: " + s.error().message();
      if (ProcessExists(shell)) return "the shell survived";
      if (own.pid() <= 0 || !ProcessExists(own.pid())) return "the caller's child was killed";
      return "ok";
    }();
    ASSERT_TRUE(base::WriteFileAtomic(std::string(dir) + "/verdict", verdict, 0644).has_value());
    return;
  }
  TempDir dir;
  const std::string self = ProcessImagePath(SelfPid()).value();
  ASSERT_EQ(::setenv("QUORVEL_TREEKILL_SELF_DIR", dir.path().c_str(), 1), 0);
  Child shell(std::filesystem::canonical("/bin/sh").string(), {"-c", "\"$@\"; exit 0", "sh", self,
                          "--gtest_filter=ProcessToolsTest.KillProcessTreeSparesTheCallerAndItsChildren"});
  ::unsetenv("QUORVEL_TREEKILL_SELF_DIR");
  ASSERT_GT(shell.pid(), 0);
  const std::string verdict = dir.Join("verdict");
  const bool written = Eventually([&] { return base::FileExists(verdict); }, 20s);
  // A child that stopped itself is ended with the shell's tree.
  if (!written) (void)KillProcessTree(base::Context::Background(), shell.pid(), 5s);
  ASSERT_TRUE(written);
  EXPECT_EQ(base::ReadFile(verdict).value_or(""), "ok");
}

TEST(ProcessToolsTest, KillProcessTreeOfAGoneOrInvalidPidSucceeds) {
  TempDir dir;
  const std::string exe = CopyExecutable(dir.path(), UniqueName());
  Child child(exe, {"30"});
  const std::int64_t pid = child.pid();
  child.Reap();
  for (std::int64_t p : {pid, std::int64_t{0}, std::int64_t{-5}}) {
    auto s = KillProcessTree(base::Context::Background(), p, 100ms);
    EXPECT_TRUE(s.has_value()) << p << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace os
