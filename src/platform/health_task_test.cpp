#include "platform/health_task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/strings.h"
#include "os/file.h"
#include "platform/facet_test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A scheduler tool that records every call (arguments joined by '|', one
// call a line) and answers a query with <dir>/listing when that exists,
// refuses creation when <dir>/refuse exists.
class HealthTaskTest : public testsupport::FacetTest {
 protected:
  void SetUp() override {
    FacetTest::SetUp();
    opts_ = Options();
    opts_.health_task.script_dir = dir_ + "/data-root/quorvel/scripts";
    opts_.health_task.scheduler_tool = Tool("schtasks",
                                            "for a; do printf '%s|' \"$a\"; done >> '" + dir_ + "/calls'\n"
                                            "echo >> '" + dir_ + "/calls'\n"
                                            "case \"$1\" in\n"
                                            "  /Query) [ -f '" + dir_ + "/listing' ] || exit 1; cat '" + dir_ +
                                                "/listing' ;;\n"
                                            "  /Create) if [ -f '" + dir_ + "/refuse' ]; then\n"
                                            "    echo 'ERROR: Access is denied.'; exit 1; fi ;;\n"
                                            "esac");
    opts_.health_task.clock = &clock_;
  }
  // The verbs of the scheduler calls since the last one, and forgets them.
  std::vector<std::string> Calls() {
    std::vector<std::string> verbs;
    auto text = base::ReadFile(dir_ + "/calls");
    if (!text) return verbs;
    last_calls_.clear();
    for (std::string_view rest = *text; !rest.empty();) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      last_calls_.emplace_back(line);
      verbs.emplace_back(line.substr(0, line.find('|')));
    }
    ::unlink((dir_ + "/calls").c_str());
    return verbs;
  }
  ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  base::Status RunSetup() {
    FilesAndCommands commands(opts_);
    HealthTask task(opts_, commands);
    return task.SetupHealthCheckTask("");
  }
  std::string CommandLine() {
    FilesAndCommands commands(opts_);
    return HealthTask(opts_, commands).TaskCommandLine(ScriptPath());
  }
  std::string ScriptPath() { return opts_.health_task.script_dir + "/health-check.ps1"; }

  PlatformOptions opts_;
  base::FakeClock clock_;
  std::vector<std::string> last_calls_;
};

TEST_F(HealthTaskTest, ScriptWrittenOnceAndTaskCreatedOnce) {
  // First start: the script is written, the query finds no task, the task
  // is created.
  ASSERT_TRUE(RunSetup().has_value());
  auto script = base::ReadFile(ScriptPath());
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(*script, kHealthCheckScript);
  EXPECT_EQ(Mode(ScriptPath()), 0755u);
  EXPECT_EQ(Mode(opts_.health_task.script_dir), 0755u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/Query", "/Delete", "/Create"}));
  ASSERT_EQ(last_calls_.size(), 3u);
  EXPECT_NE(last_calls_[2].find("|/TR|" + CommandLine() + "|"), std::string::npos) << last_calls_[2];
  EXPECT_NE(CommandLine().find("-File \"" + ScriptPath() + "\""), std::string::npos) << CommandLine();

  // Same build again, the task's listing names the command line: nothing
  // written, only the query runs.
  const ino_t written = Inode(ScriptPath());
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/listing",
                                    "Folder: \\\r\nTaskName: \\QuorvelAgentHealthCheck\r\n"
                                    "Task To Run:                          " + CommandLine() + "\r\n"
                                    "Run As User:                          SYSTEM\r\n")
                  .has_value());
  ASSERT_TRUE(RunSetup().has_value());
  EXPECT_EQ(Inode(ScriptPath()), written);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/Query"}));

  // A task of the same name that runs a same-named script elsewhere is
  // replaced.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/listing",
                                    "Task To Run: powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass "
                                    "-WindowStyle Hidden -File \"/elsewhere/health-check.ps1\"\n")
                  .has_value());
  ASSERT_TRUE(RunSetup().has_value());
  EXPECT_EQ(Inode(ScriptPath()), written);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/Query", "/Delete", "/Create"}));

  // A script changed by an upgrade (here: by hand) is rewritten and the
  // task recreated without asking.
  ASSERT_TRUE(base::WriteFileAtomic(ScriptPath(), "# an older script\n", 0755).has_value());
  ASSERT_TRUE(RunSetup().has_value());
  EXPECT_EQ(base::ReadFile(ScriptPath()).value_or(""), kHealthCheckScript);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/Delete", "/Create"}));
}

TEST_F(HealthTaskTest, WhatOthersMayWriteIsRepairedOrRefused) {
  ASSERT_TRUE(RunSetup().has_value());
  const std::string& dir = opts_.health_task.script_dir;

  // A directory of the agent's user that others may write: repaired.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(RunSetup().has_value());
  EXPECT_EQ(Mode(dir), 0755u);

  // The right script in a file others may write: replaced by one they may not.
  ASSERT_EQ(::chmod(ScriptPath().c_str(), 0666), 0);
  const ino_t before = Inode(ScriptPath());
  ASSERT_TRUE(RunSetup().has_value());
  EXPECT_NE(Inode(ScriptPath()), before);
  EXPECT_EQ(Mode(ScriptPath()), 0755u);

  // A link in place of the directory is refused, and nothing is written
  // where it points.
  const std::string target = dir_ + "/elsewhere";
  ASSERT_TRUE(base::MakeDirs(target).has_value());
  ASSERT_EQ(::rename(dir.c_str(), (dir_ + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
  EXPECT_FALSE(RunSetup().has_value());
  EXPECT_FALSE(base::FileExists(target + "/health-check.ps1"));

  // A directory of another user is refused (only root can make one).
  if (::geteuid() == 0) {
    ASSERT_EQ(::unlink(dir.c_str()), 0);
    ASSERT_TRUE(base::MakeDirs(dir).has_value());
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(RunSetup().has_value());
  }
}

TEST_F(HealthTaskTest, SchedulerFailures) {
  // Refused: the error carries the tool's output.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/refuse", "").has_value());
  auto st = RunSetup();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("Access is denied."), std::string::npos) << st.error().message();

  // Absent: a clean error, and the script is in place all the same.
  opts_.health_task.scheduler_tool = dir_ + "/no-such-scheduler";
  ::unlink(ScriptPath().c_str());
  st = RunSetup();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("create the scheduled task"), std::string::npos) << st.error().message();
  EXPECT_EQ(base::ReadFile(ScriptPath()).value_or(""), kHealthCheckScript);

  // A scheduler that hangs is abandoned at the scheduler time-out.
  opts_.health_task.scheduler_tool = Tool("hanging-schtasks", "exec sleep 60");
  opts_.health_task.scheduler_timeout = 50ms;
  st = RunSetup();
  ASSERT_FALSE(st.has_value());
}

// The first start is given with its date: five minutes after 23:57 is the
// next day.
TEST_F(HealthTaskTest, FirstStartCarriesTheDate) {
  // An instant that is 23:57:30 local time.
  std::int64_t t = 1767225600;
  for (int i = 0; i < 3; ++i) {
    const os::LocalTime lt = os::LocalTimeOf(t);
    t += (23 * 3600 + 57 * 60 + 30) - (lt.hour * 3600 + lt.minute * 60 + lt.second);
  }
  ASSERT_EQ(os::LocalTimeOf(t).hour, 23);
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(t)));
  ASSERT_TRUE(RunSetup().has_value());
  Calls();
  ASSERT_EQ(last_calls_.size(), 3u);
  const os::LocalTime start = os::LocalTimeOf(t + 300);
  EXPECT_NE(start.day, os::LocalTimeOf(t).day);
  const std::string want = fmt::format("|/SD|{:02}/{:02}/{:04}|/ST|00:02|", start.month, start.day, start.year);
  EXPECT_NE(last_calls_[2].find(want), std::string::npos) << last_calls_[2] << " wants " << want;
}

}  // namespace
}  // namespace platform
