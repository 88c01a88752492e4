/*
 * Exercises the facet against the real file system and real child processes, with small shell
 * scripts as the programs. The file tests check both the result and the state left on disk. The
 * command tests cover what goes in (arguments, empty standard input) and each way a run ends
 * badly: a non-zero exit, a failed start, too much output, cancellation and timeout.
 */
#include "platform/files_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "os/host.h"
#include "os/job.h"
#include "platform/facet_test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class FilesAndCommandsTest : public testsupport::FacetTest {};

TEST_F(FilesAndCommandsTest, Files) {
  PlatformOptions o = Options();
  FilesAndCommands f(o);
  const std::string file = Write("a/file", "one");
  EXPECT_TRUE(f.FileExists(file));
  EXPECT_TRUE(f.FileExists(dir_ + "/a"));  // a directory
  EXPECT_FALSE(f.FileExists(dir_ + "/a/missing"));
  // A path below a regular file fails differently from a missing name, with "not a directory", and
  // must read as false too.
  EXPECT_FALSE(f.FileExists(file + "/below-a-file"));

  EXPECT_EQ(f.ReadFile(file).value_or(""), "one");
  EXPECT_FALSE(f.ReadFile(dir_ + "/missing").has_value());

  // WriteFile replaces the content; the permission applies to a new file.
  ASSERT_TRUE(f.WriteFile(file, "replaced", 0600).has_value());
  EXPECT_EQ(f.ReadFile(file).value_or(""), "replaced");
  ASSERT_TRUE(f.WriteFile(dir_ + "/new", "x", 0600).has_value());
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/new").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions. 0600 grants nothing
  // to group or others, so a usual umask does not alter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Unlike CreateDirectory, WriteFile does not make missing parents.
  EXPECT_FALSE(f.WriteFile(dir_ + "/no/such/dir/file", "x", 0600).has_value());

  // CreateDirectory makes the parents; an existing directory is fine.
  ASSERT_TRUE(f.CreateDirectory(dir_ + "/d/e/f", 0700).has_value());
  EXPECT_TRUE(f.FileExists(dir_ + "/d/e/f"));
  EXPECT_TRUE(f.CreateDirectory(dir_ + "/d/e/f", 0700).has_value());
  // A regular file stands where a parent directory is needed, so this cannot succeed.
  EXPECT_FALSE(f.CreateDirectory(file + "/sub", 0700).has_value());

  auto host = f.GetHostname(base::Context::Background());
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, os::HostName().value_or("?"));
}

TEST_F(FilesAndCommandsTest, FileExistsIsFalseBehindADirectoryThatCannotBeRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  PlatformOptions o = Options();
  FilesAndCommands f(o);
  const std::string file = Write("locked/file", "x");
  // Mode 0 takes away the search permission, so the file exists but its metadata is out of reach.
  // The mode is put back at the end, since without it an ordinary user could not enter or empty
  // the directory.
  ASSERT_EQ(::chmod((dir_ + "/locked").c_str(), 0), 0);
  EXPECT_FALSE(f.FileExists(file));
  ::chmod((dir_ + "/locked").c_str(), 0700);
}

TEST_F(FilesAndCommandsTest, ArgumentsReachTheProgramUnchanged) {
  PlatformOptions o = Options();
  FilesAndCommands f(o);
  // One bracketed line per argument makes the boundaries visible: an empty argument prints as [],
  // and a split "two words" would print two lines.
  const std::string echo = Tool("args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
  // Each of these would be split, dropped, expanded or unquoted if a shell read it on the way to
  // the program.
  const std::vector<std::string> args = {"two words", "\"quoted\"", "it's", "", "$HOME", "a;b|c&&d", "*", "\\back\\"};
  auto out = f.ExecuteCommand(base::Context::Background(), echo, args);
  ASSERT_TRUE(out.ok()) << out.error->message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(out.out, want);
  EXPECT_TRUE(out.err.empty());
}

TEST_F(FilesAndCommandsTest, OutputsAndFailures) {
  PlatformOptions o = Options();
  // Small enough for the endless output below to reach quickly, yet far above what the other
  // scripts here print.
  o.command_max_output = 4096;
  FilesAndCommands f(o);
  auto ctx = base::Context::Background();

  // Both streams come back with the error carrying the exit status.
  const std::string failing = Tool("fails", "echo partial; echo 'went wrong' >&2; exit 1");
  auto both = f.ExecuteCommandWithOutput(ctx, failing, {});
  EXPECT_EQ(both.out, "partial\n");
  EXPECT_EQ(both.err, "went wrong\n");
  ASSERT_FALSE(both.ok());
  ASSERT_NE(both.error->As<os::JobExit>(), nullptr);
  EXPECT_EQ(both.error->As<os::JobExit>()->code, 1);
  auto only_out = f.ExecuteCommand(ctx, failing, {});
  EXPECT_EQ(only_out.out, "partial\n");
  EXPECT_TRUE(only_out.err.empty());
  EXPECT_FALSE(only_out.ok());

  // Standard input is empty: a program that reads it does not wait.
  auto reads = f.ExecuteCommand(ctx, Tool("reads", "cat; echo read"), {});
  ASSERT_TRUE(reads.ok());
  EXPECT_EQ(reads.out, "read\n");

  // A program that cannot start.
  auto missing = f.ExecuteCommand(ctx, dir_ + "/no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error->message().find("start"), std::string::npos) << missing.error->message();

  // Output beyond the bound ends the run.
  auto flood = f.ExecuteCommand(ctx, Tool("flood", "yes flood"), {});
  // yes never stops by itself, so only the output bound can end this run.
  ASSERT_FALSE(flood.ok());
  EXPECT_TRUE(flood.error->Is(os::ErrOutputLimit)) << flood.error->message();
  EXPECT_LE(flood.out.size(), 4096u);
}

TEST_F(FilesAndCommandsTest, CancelledAndOverlongCommandsAreKilled) {
  PlatformOptions o = Options();
  // The script prints before it sleeps, so the output from before the kill can be checked. The
  // sleep of 60 seconds is twice the 30 allowed below, so a run left to finish by itself fails the
  // test.
  const std::string sleeper = Tool("sleeper", "echo started; exec sleep 60");
  {
    FilesAndCommands f(o);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The thread holds its own copy of cancel. The 100 ms wait gives the script time to print its
    // line before the job is killed.
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    const auto start = std::chrono::steady_clock::now();
    auto out = f.ExecuteCommand(ctx, sleeper, {});
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error->Is(base::ErrCanceled)) << out.error->message();
    EXPECT_EQ(out.out, "started\n");
  }
  // Without a deadline of the caller's, the command's own bound ends it.
  o.command_timeout = 200ms;
  // Built after the timeout was lowered to 200 ms, with a background context that never ends, so
  // the deadline can come only from the options.
  FilesAndCommands f(o);
  const auto start = std::chrono::steady_clock::now();
  auto out = f.ExecuteCommandWithOutput(base::Context::Background(), sleeper, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(base::ErrDeadlineExceeded)) << out.error->message();
}

}  // namespace
}  // namespace platform
