// The retired component's clean-up against real processes and files. Image
// names are machine-wide, so each test process retires a program name of
// its own.
#include "agent/startup_cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "logger/logger.h"
#include "os/proctools.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::CopyExecutable;
using testsupport::Eventually;
using testsupport::TempDir;

using testsupport::LogCapture;

// The lines above debug level.
std::vector<std::string> LoudLines(const LogCapture& log) {
  // Log lines are told apart by the text "[DEBUG]" anywhere in them, so the level tag has to be
  // part of the captured line. A quiet run leaves this list empty.
  std::vector<std::string> out;
  for (auto& line : log.Lines()) {
    if (line.find("[DEBUG]") == std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

// Each test gets a temporary root of its own with a run, a components and a bin directory. The
// program name is unique to the test process, but the component name stays the default, so the PID
// file is run/collector.pid in each test.
class RetiredCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the test framework skip the test body, so no clean-up runs on
    // paths without a root.
    ASSERT_TRUE(root_.ok());
    fs::create_directories(RunDir());
    fs::create_directories(ComponentsDir());
    fs::create_directories(Bin());
  }
  std::string RunDir() const { return root_.Join("run"); }
  std::string ComponentsDir() const { return root_.Join("components"); }
  std::string Bin() const { return root_.Join("bin"); }
  std::string PIDFile() const { return RunDir() + "/" + std::string(kRetiredComponentName) + ".pid"; }

  RetiredComponentCleanupConfig Config() const {
    // The component name is left at its default because PIDFile() builds its path from the same
    // constant; changing one alone would make the clean-up look for another file.
    RetiredComponentCleanupConfig c;
    c.program_name = program_;
    c.pid_dir = RunDir();
    c.components_dir = ComponentsDir();
    // Shorter than the default of 60 seconds, so a process tree that does not end holds a test up
    // only briefly.
    c.kill_bound = 5s;
    return c;
  }
  // A new object for each call: the loops and double runs below carry nothing over from an earlier
  // clean-up.
  void RunCleanup() { RetiredComponentCleanup(Config()).Run(base::Context::Background()); }
  // A sleeping process whose executable is bin/<name>.
  Child Start(const std::string& name) { return Child(CopyExecutable(Bin(), name), {"30"}); }
  static void Write(const std::string& path, const std::string& text) {
    // A failed assertion returns from this helper only; the calling test is marked as failed but
    // goes on.
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
  }

  TempDir root_{"retired-cleanup"};
  // In process 4242 the name is quorvel-retired4242, so two test processes running at once do not
  // end each other's children.
  const std::string program_ = fmt::format("quorvel-retired{}", ::getpid());
};

// The PID file names only the first child; the second has the same executable name and can be
// found by that alone. A name with '@' and more counts as the same program here, while a further
// letter or a '-' makes it another one. Files follow a different rule: there '-' belongs to the
// program and '@' does not.
TEST_F(RetiredCleanupTest, EndsTheRetiredProgramsProcessesButNoOther) {
  Child by_file = Start(program_);
  Child by_name = Start(program_);
  Child versioned = Start(program_ + "@0a1b2c3d");
  Child longer_name = Start(program_ + "s");
  Child dashed = Start(program_ + "-helper");
  // A child that never started would look like one that was ended, so all five must be running
  // first.
  for (auto* c : {&by_file, &by_name, &versioned, &longer_name, &dashed}) ASSERT_GT(c->pid(), 0);
  // The blank before and the line break after the number check that white space around the PID is
  // accepted.
  Write(PIDFile(), fmt::format(" {}\n", by_file.pid()));

  RunCleanup();

  // The end of a process may show a little late, so it is polled for. The survivors are looked at
  // only afterwards, when the clean-up has done its work.
  for (auto* c : {&by_file, &by_name, &versioned}) EXPECT_TRUE(Eventually([&] { return testsupport::Gone(c->pid()); }));
  EXPECT_TRUE(testsupport::Alive(longer_name.pid()));
  EXPECT_TRUE(testsupport::Alive(dashed.pid()));
  EXPECT_FALSE(base::FileExists(PIDFile()));
}

// The PID is valid and alive, so only a comparison of the running program's name with the retired
// one can spare it. The stale file is removed all the same, and the log has to say that the
// process was left running.
TEST_F(RetiredCleanupTest, APIDFileNamingAnotherProgramLeavesItRunning) {
  // The PID was reused by another program since the file was written.
  Child other = Start("quorvel-unrelated-program");
  ASSERT_GT(other.pid(), 0);
  LogCapture log;
  ASSERT_TRUE(log.ok());
  Write(PIDFile(), std::to_string(other.pid()));

  RunCleanup();

  EXPECT_TRUE(testsupport::Alive(other.pid()));
  EXPECT_FALSE(base::FileExists(PIDFile()));
  EXPECT_NE(log.Text().find("left running"), std::string::npos) << log.Text();
}

// The cases are text, zero, a negative number, an empty file, a number too large for 64 bits and
// the first process. Each must bring a warning and no info line, and the file must go even though
// no process was ended through it.
TEST_F(RetiredCleanupTest, PIDFilesWithoutAUsablePIDAreWarnedAboutAndRemoved) {
  // The last: never the first process of the system (nor the agent or its parent).
  const char* cases[] = {"not a number", "0", "-7", "", "99999999999999999999", "1"};
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    // A new capture for each case, so the warning of an earlier one cannot satisfy the check of a
    // later one.
    LogCapture log;
    ASSERT_TRUE(log.ok());
    Write(PIDFile(), content);
    RunCleanup();
    EXPECT_FALSE(base::FileExists(PIDFile()));
    EXPECT_NE(log.Text().find("[WARN]"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("[INFO]"), std::string::npos) << log.Text();
  }
}

TEST_F(RetiredCleanupTest, OnlyTheFirstProcessTheCallerAndItsAncestorsAreSpared) {
  const std::int64_t self = os::SelfPid();
  const std::vector<std::int64_t> up = os::SelfAncestors();
  // With an empty list the loop over the ancestors below would check nothing and still pass.
  ASSERT_FALSE(up.empty());
  EXPECT_FALSE(MayEndProcess(self, self, up));
  EXPECT_FALSE(MayEndProcess(1, self, up));
  EXPECT_FALSE(MayEndProcess(0, self, up));
  EXPECT_FALSE(MayEndProcess(-3, self, up));
  for (std::int64_t pid : up) EXPECT_FALSE(MayEndProcess(pid, self, up)) << pid;
  // Only the number matters: it is above 1 and not the caller's, and the test does not need such a
  // process to exist.
  EXPECT_TRUE(MayEndProcess(self + 100000, self, up));
}

// Three kinds of entry are set up: the directory named after the component, entries that match the
// program's name, and neighbours that must stay. Links to a place outside show whether deletion
// removes a link itself or follows it.
TEST_F(RetiredCleanupTest, RemovesTheRetiredFilesAndNothingThatOnlySharesAPrefix) {
  const std::string dir = ComponentsDir();
  // Outside the components directory: reached only through links.
  const std::string outside = root_.Join("outside");
  fs::create_directories(outside);
  Write(outside + "/keep", "x");

  fs::create_directories(dir + "/" + std::string(kRetiredComponentName) + "/sub");
  Write(dir + "/" + std::string(kRetiredComponentName) + "/sub/file", "x");
  fs::create_symlink(outside, dir + "/" + std::string(kRetiredComponentName) + "/link");
  // Five names, one for each accepted form. With the directory ending in .d and the link ending in
  // .lnk, which are added below, seven entries match the program's name.
  const std::vector<std::string> retired = {program_, program_ + ".exe", program_ + ".old", program_ + "-1.2.3",
                                            program_ + "_backup"};
  for (const auto& n : retired) Write(dir + "/" + n, "x");
  fs::create_directories(dir + "/" + program_ + ".d");
  fs::create_symlink(outside + "/keep", dir + "/" + program_ + ".d/keep");
  fs::create_symlink(outside, dir + "/" + program_ + ".lnk");
  // A letter, a digit or '@' after the name makes it another program's file, even though a running
  // process with '@' in its name is ended.
  const std::vector<std::string> others = {program_ + "ng", program_ + "2", program_ + "@x", "quorvel-monitoring",
                                           "monitoring"};
  for (const auto& n : others) Write(dir + "/" + n, "x");

  LogCapture log;
  ASSERT_TRUE(log.ok());
  RunCleanup();

  // symlink_status looks at the entry itself. A plain exists() follows links and would report a
  // link with a deleted target as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + std::string(kRetiredComponentName))));
  for (const auto& n : retired) EXPECT_FALSE(fs::exists(dir + "/" + n)) << n;
  EXPECT_FALSE(fs::exists(dir + "/" + program_ + ".d"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + program_ + ".lnk")));
  for (const auto& n : others) EXPECT_TRUE(fs::exists(dir + "/" + n)) << n;
  // The file behind all three links is still there, so the links were removed without being
  // followed.
  EXPECT_TRUE(base::FileExists(outside + "/keep"));
  // The count is 5 + 2 = 7: the entries matched by the program's name, without the component's own
  // directory.
  EXPECT_NE(log.Text().find(fmt::format("removed {} file(s)", retired.size() + 2)), std::string::npos) << log.Text();
}

// This is the usual start, with nothing retired left: no PID file, no process and only a foreign
// file. Both runs, the second with a missing directory, may log at debug level only, and the
// missing directory must not be created.
TEST_F(RetiredCleanupTest, WithNothingLeftItEndsAndDeletesNothingAndStaysQuiet) {
  Write(ComponentsDir() + "/quorvel-monitoring", "x");
  LogCapture log;
  ASSERT_TRUE(log.ok());
  RunCleanup();
  // A components directory that does not exist is no trouble either.
  RetiredComponentCleanupConfig c = Config();
  c.components_dir = root_.Join("missing");
  RetiredComponentCleanup(c).Run(base::Context::Background());

  EXPECT_TRUE(base::FileExists(ComponentsDir() + "/quorvel-monitoring"));
  EXPECT_FALSE(fs::exists(root_.Join("missing")));
  EXPECT_EQ(LoudLines(log), std::vector<std::string>{}) << log.Text();
}

// The match is case-sensitive and starts at the first character. What follows the name decides:
// the end, '.', '-' or '_' match, while a letter, a digit or '@' do not.
TEST(RetiredEntryTest, MatchesTheNameAndTheNameWithASeparator) {
  const struct {
    const char* entry;
    bool retired;
  } cases[] = {
      {"quorvel-collector", true},         {"quorvel-collector.exe", true}, {"quorvel-collector.old", true},
      {"quorvel-collector-2.1", true},     {"quorvel-collector_bak", true}, {"quorvel-collectors", false},
      {"quorvel-collector2", false},       {"quorvel-collect", false},      {"Quorvel-Collector", false},
      {"xquorvel-collector", false},       {"quorvel-collector@abc", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetiredEntry(c.entry, kRetiredProgramName), c.retired) << c.entry;
  EXPECT_FALSE(IsRetiredEntry("anything", ""));
}

}  // namespace
}  // namespace agent
