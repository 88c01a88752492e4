/*
 * Tests the guard against real processes: copies of a sleeping program are started under chosen
 * names, PID files are written by hand, and the outcome is read from which processes still run,
 * what the PID file holds and how many lines were logged at a level. GuardFixture supplies
 * directories, a unique executable name and a logger shared by the guards it makes, so log counts
 * add up over one test. Name matching, construction and RequestGracefulStop are tested without
 * starting processes. OwnProcessIsNeverAStray starts the test binary a second time and plays both
 * roles, parent and agent.
 */
#include "procrun/pidguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/path.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/procrun_logger.h"

namespace procrun {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::CopyExecutable;
using testsupport::Eventually;
using testsupport::TempDir;

using procrun::testing::LevelLogger;

bool Contains(const std::vector<std::int64_t>& v, std::int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The placeholder makes a comparison with expected PID text fail visibly when the file cannot be
// read.
std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

void WriteRaw(const std::string& path, const std::string& content) {
  // A fatal assertion returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_TRUE(base::WriteFileAtomic(path, content, 0644).has_value());
}

// A component installation in a temporary directory: the PID directory and
// executables copied from /bin/sleep under chosen names. Strays are searched
// by image name across the whole machine, so the component's name is unique
// to this test process (parallel test runs must not see each other's).
class GuardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    pid_dir_ = dir_.Join("run");
    bin_dir_ = dir_.Join("components");
    // The process ID makes the name unique, for example "quorvel-monitoring4120" in process 4120.
    binary_ = fmt::format("quorvel-monitoring{}", ::getpid());
  }

  // Fills in whatever the test left empty. An empty binary name is therefore replaced too, and a
  // test that needs one must call NewPIDGuard itself.
  PIDGuard Guard(PIDGuardConfig cfg = {}) {
    if (cfg.pid_dir.empty()) cfg.pid_dir = pid_dir_;
    if (cfg.binary_name.empty()) cfg.binary_name = binary_;
    cfg.kill_wait = 5s;
    // The guard's name is fixed and differs from `binary_`: it decides the PID file's name, while
    // `binary_` is what processes are matched against.
    auto g = NewPIDGuard("quorvel-monitoring", std::move(cfg), log_);
    EXPECT_TRUE(g.has_value());
    return std::move(g).value();
  }
  // The argument makes the copied sleep program end after 30 seconds, so a process left behind by
  // a failed test does not stay for long.
  Child Run(const std::string& name, const std::string& dir = "") {
    return Child(CopyExecutable(dir.empty() ? bin_dir_ : dir, name), {"30"});
  }
  std::string PidFile() const { return pid_dir_ + "/quorvel-monitoring.pid"; }
  // Creates the directory with the mode the guard demands, so that a later WritePID into it is not
  // refused.
  void WritePidFile(const std::string& content) {
    ASSERT_TRUE(base::MakeDirs(pid_dir_, 0700).has_value());
    WriteRaw(PidFile(), content);
  }

  TempDir dir_;
  std::string pid_dir_, bin_dir_, binary_;
  std::shared_ptr<LevelLogger> log_ = std::make_shared<LevelLogger>();
  base::Context ctx_;
};

TEST(ImageNameTest, MatchesExecutableNamesAsTheListingTools) {
  struct Case {
    std::string image, name;
    bool match;
  };
  // The pairs cover both sides of each rule: the suffix is cut on either argument, '@' is accepted
  // as separator but '-' and '_' are not, and a longer or shorter name is no match.
  const std::vector<Case> cases = {
      {"Worker.exe", "worker", true},
      {"worker", "Worker.exe", true},
      {"workerx.exe", "worker", false},
      {"worker@1a2b.exe", "worker", true},  // a versioned executable of the component
      {"worker-1a2b.exe", "worker", false},
      {"quorvel-monitoring-helper", "quorvel-monitoring", false},
      {"worker_1.exe", "worker", false},
      {"  worker.exe\t", "worker", true},
      {"worker.EXE", "worker", false},  // only a lower-case suffix is removed before lower-casing
      {"quorvel-monitoring2", "quorvel-monitoring", false},
      {"quorvel-monitoring", "quorvel-monitoring", true},
      {"anything", "", true},
      {"anything", "   ", true},
      {"work", "worker", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageNameMatches(c.image, c.name), c.match) << c.image << " vs " << c.name;
  }
}

TEST(ImageNameTest, MatchImagesFiltersAParsedListingInOrder) {
  auto text = base::ReadFile(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/tasklist/all.csv");
  ASSERT_TRUE(text.has_value());
  // Works on a recorded task list, so the expected PIDs are fixed and no process has to run.
  auto listing = os::ParseTaskListCsv(*text);
  // "Quorvel-Monitoring.EXE" (4188) keeps its upper-case suffix: only ".exe" is cut.
  EXPECT_EQ(MatchImages(listing, {"quorvel-monitoring"}), (std::vector<std::int64_t>{4120, 5010}));
  // Two names are given, yet the result follows the listing and not the order of the names.
  EXPECT_EQ(MatchImages(listing, {"QUORVEL-MONITORING.exe", "explorer"}),
            (std::vector<std::int64_t>{4120, 5010, 6120}));
  EXPECT_EQ(MatchImages(listing, {"quorvel-monitoring.exe"}), (std::vector<std::int64_t>{4120, 5010}));
  // An empty list and a list of blanks both select nothing, unlike a blank name in
  // ImageNameMatches.
  EXPECT_TRUE(MatchImages(listing, {}).empty());
  EXPECT_TRUE(MatchImages(listing, {" ", ""}).empty());
  auto none = base::ReadFile(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/tasklist/no_match.txt");
  EXPECT_TRUE(MatchImages(os::ParseTaskListCsv(none.value_or("")), {"quorvel-monitoring"}).empty());
}

// Linux cuts a command name to 15 bytes, so all three programs appear as "quorvel-monitor". Only
// the executable's file name tells them apart, which is what the search must use.
TEST_F(GuardFixture, FindPIDsByImageUsesTheExecutableNotTheCommandName) {
  Child mine = Run(binary_);
  Child versioned = Run(binary_ + "@4f2a");
  // Same first 15 bytes, hence the same command name; another executable.
  Child similar = Run(binary_ + "2");
  ASSERT_GT(mine.pid(), 0);
  auto pids = FindPIDsByImage({binary_});
  ASSERT_TRUE(pids.has_value()) << pids.error().message();
  EXPECT_TRUE(Contains(*pids, mine.pid()));
  EXPECT_TRUE(Contains(*pids, versioned.pid()));
  EXPECT_FALSE(Contains(*pids, similar.pid()));
  EXPECT_TRUE(FindPIDsByImage({}).value().empty());
  // The suffix is cut from the wanted name, so a name configured with ".exe" also fits an
  // executable without it.
  EXPECT_TRUE(ProcessMatchesImage(mine.pid(), binary_ + ".exe"));
  EXPECT_FALSE(ProcessMatchesImage(similar.pid(), binary_));
  // An empty name switches the image check off, hence even the similar program matches.
  EXPECT_TRUE(ProcessMatchesImage(similar.pid(), ""));
}

TEST_F(GuardFixture, AdoptsTheLiveComponentNamedByThePidFile) {
  Child comp = Run(binary_);
  // A second instance: the PID file decides without any search, so it is
  // neither adopted nor ended as a stray.
  Child other = Run(binary_ + "@5e6f");
  ASSERT_GT(comp.pid(), 0);
  ASSERT_GT(other.pid(), 0);
  // The second form has a line end, as a file written by hand or by another tool might; ParsePID
  // trims it.
  for (const std::string& content : {fmt::format("{}", comp.pid()), fmt::format("{}\r\n", comp.pid())}) {
    WritePidFile(content);
    PIDGuard g = Guard();
    EXPECT_EQ(g.AcquireOrAdopt(ctx_), comp.pid());
    EXPECT_TRUE(ProcessExists(comp.pid()));
    EXPECT_TRUE(ProcessExists(other.pid()));
    EXPECT_EQ(Slurp(PidFile()), content);  // kept as it is
  }
  // Removing a file and finding strays both log warnings, so an empty list shows that neither path
  // was taken in either round.
  EXPECT_TRUE(log_->Lines("warn").empty());
}

TEST_F(GuardFixture, InvalidOrForeignPidFilesAreRemovedAndNothingAdopted) {
  Child other = Run("unrelated-program");
  Child gone = Run(binary_);
  const std::int64_t gone_pid = gone.pid();
  // Collects the ended child, so that its PID names no process, not even a zombie, when the cases
  // use it.
  gone.Reap();
  struct Case {
    std::string name, content;
  };
  // Each check of EnsurePIDFileState has its case: "abc" and the empty text are no number, 0 and
  // -42 are out of range, 200 digits exceed the limit of 64 bytes, and the last two name a dead
  // process and a foreign one. No instance of `binary_` runs by then, so the search that follows
  // finds nothing and the result is 0.
  const std::vector<Case> cases = {
      {"letters", "abc"},
      {"zero", "0"},
      {"negative", "-42"},
      {"empty", ""},
      {"oversized", std::string(200, '1')},
      {"dead process", fmt::format("{}", gone_pid)},
      {"another program", fmt::format("{}", other.pid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePidFile(c.content);
    PIDGuard g = Guard();
    EXPECT_EQ(g.AcquireOrAdopt(ctx_), 0);
    EXPECT_FALSE(base::FileExists(PidFile()));
  }
  // The program whose PID was reused survives.
  EXPECT_TRUE(ProcessExists(other.pid()));
}

TEST_F(GuardFixture, KillsStraysButNeverSimilarProgramsOrItself) {
  Child stray1 = Run(binary_);
  Child stray2 = Run(binary_ + "@0a1b");
  Child similar = Run(binary_ + "2");
  Child elsewhere = Run(binary_, dir_.Join("other"));
  ASSERT_GT(stray1.pid(), 0);

  PIDGuardConfig cfg;
  // Run puts its copies in `bin_dir_` by default, so `stray1` and `stray2` lie inside this
  // directory and `elsewhere` does not.
  cfg.components_dir = bin_dir_;
  PIDGuard g = Guard(cfg);
  EXPECT_EQ(g.AcquireOrAdopt(ctx_), 0);
  EXPECT_FALSE(ProcessExists(stray1.pid()));
  EXPECT_FALSE(ProcessExists(stray2.pid()));
  EXPECT_TRUE(ProcessExists(similar.pid()));
  EXPECT_TRUE(ProcessExists(elsewhere.pid()));  // outside the components directory
  EXPECT_FALSE(base::FileExists(PidFile()));
  // The single warning is the one that lists both strays; successful kills are logged at info
  // level.
  EXPECT_EQ(log_->Lines("warn").size(), 1u);

  // Without a components directory every instance counts, wherever it lies.
  EXPECT_EQ(Guard().AcquireOrAdopt(ctx_), 0);
  EXPECT_FALSE(ProcessExists(elsewhere.pid()));
  EXPECT_TRUE(ProcessExists(similar.pid()));
}

// The agent's own process is never a stray, even when it runs an executable of
// the component's name. The test binary is copied under a name of its own and
// runs this test again in a child process, which then acts as the agent.
TEST(PIDGuardSelfTest, OwnProcessIsNeverAStray) {
  // The variable tells the two roles apart: when it is set, this process is the started copy and
  // acts as the agent, then returns before the parent's part.
  if (const char* dir = std::getenv("QUORVEL_PIDGUARD_SELF_DIR")) {
    auto self = ProcessImagePath(os::SelfPid());
    ASSERT_TRUE(self.has_value());
    auto log = std::make_shared<LevelLogger>();
    PIDGuardConfig cfg;
    cfg.pid_dir = std::string(dir) + "/run";
    // Taking the name from the own executable makes this process match its own search, so only the
    // comparison with SelfPid protects it.
    cfg.binary_name = base::Base(*self);
    auto g = NewPIDGuard("quorvel-monitoring", cfg, log);
    ASSERT_TRUE(g.has_value());
    // Without that exception the process would kill itself here, and the parent would see a signal
    // instead of a normal exit.
    EXPECT_EQ(g->AcquireOrAdopt(base::Context::Background()), 0);
    EXPECT_EQ(log->Lines("warn").size(), 1u);  // the one stray beside it
    return;
  }
  TempDir dir;
  const std::string name = fmt::format("quorvel-selftest{}", ::getpid());
  const std::string agent = CopyExecutable(dir.path(), name, ProcessImagePath(os::SelfPid()).value());
  // The '@' makes the sibling a versioned instance of the same component, so the agent must find
  // and end it.
  Child sibling(CopyExecutable(dir.path(), name + "@1"), {"30"});
  ASSERT_GT(sibling.pid(), 0);
  // Must be set before the child starts, because the child inherits the environment as it is at
  // that moment.
  ASSERT_EQ(::setenv("QUORVEL_PIDGUARD_SELF_DIR", dir.path().c_str(), 1), 0);
  // The filter limits the copy to this one test; otherwise it would run the whole suite again.
  Child child(agent, {"--gtest_filter=PIDGuardSelfTest.OwnProcessIsNeverAStray"});
  ::unsetenv("QUORVEL_PIDGUARD_SELF_DIR");
  ASSERT_GT(child.pid(), 0);
  int status = -1;
  // Polls instead of blocking, so a child that hangs fails the test after 20 seconds rather than
  // stalling it.
  ASSERT_TRUE(Eventually([&] { return ::waitpid(static_cast<pid_t>(child.pid()), &status, WNOHANG) > 0; }, 20s));
  // The wait above has collected the child, so from here on its PID may belong to another process.
  child.Forget();
  // A GoogleTest program exits with 0 only if its tests passed, which carries the child's
  // assertions over to the parent.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(ProcessExists(sibling.pid()));
}

TEST_F(GuardFixture, StrayActionAdoptsTheFirstAndKillsTheRest) {
  Child first = Run(binary_);
  Child second = Run(binary_ + "@2");
  ASSERT_GT(first.pid(), 0);
  std::vector<std::int64_t> asked;
  PIDGuardConfig cfg;
  cfg.components_dir = bin_dir_;
  // Keeps the list it is given, so that the test can compare the outcome with what was offered.
  cfg.stray_action = [&](const std::string& name, const std::vector<std::int64_t>& pids) {
    EXPECT_EQ(name, "quorvel-monitoring");
    asked = pids;
    return false;
  };
  PIDGuard g = Guard(std::move(cfg));
  const std::int64_t adopted = g.AcquireOrAdopt(ctx_);
  ASSERT_EQ(asked.size(), 2u);
  // Which process comes first depends on the process listing, so the test compares with `asked`
  // and not with `first`.
  EXPECT_EQ(adopted, asked[0]);
  const std::int64_t killed = asked[1];
  EXPECT_TRUE(ProcessExists(adopted));
  EXPECT_FALSE(ProcessExists(killed));
  EXPECT_EQ(Slurp(PidFile()), fmt::format("{}", adopted));

  // The next start adopts it through the PID file without any search.
  EXPECT_EQ(Guard().AcquireOrAdopt(ctx_), adopted);
}

// A tree kill freezes the tree before it kills it; an agent that died in
// between leaves stopped processes, which must be ended, never adopted.
TEST_F(GuardFixture, StoppedInstancesAreEndedInsteadOfAdopted) {
  // The signal takes effect asynchronously, so the helper waits until the process is seen as
  // stopped; otherwise the guard might still find it running.
  auto stop = [](const Child& c) {
    ASSERT_EQ(::kill(static_cast<pid_t>(c.pid()), SIGSTOP), 0);
    ASSERT_TRUE(Eventually([&] { return os::ProcessStopped(c.pid()); }));
  };
  // Named by the PID file.
  Child frozen = Run(binary_);
  ASSERT_GT(frozen.pid(), 0);
  stop(frozen);
  WritePidFile(fmt::format("{}", frozen.pid()));
  // The process is ended through the PID file check, before the stray search starts, and the
  // result is 0 because nothing live is left.
  EXPECT_EQ(Guard().AcquireOrAdopt(ctx_), 0);
  EXPECT_TRUE(Eventually([&] { return testsupport::Gone(frozen.pid()); }));
  EXPECT_FALSE(base::FileExists(PidFile()));

  // Among strays, with a stray action that adopts: the live one is adopted.
  Child stopped = Run(binary_);
  Child live = Run(binary_ + "@2");
  ASSERT_GT(live.pid(), 0);
  stop(stopped);
  std::vector<std::int64_t> asked;
  PIDGuardConfig cfg;
  // Returning false asks for adoption, so without the earlier split the stopped process could be
  // the one chosen.
  cfg.stray_action = [&](const std::string&, const std::vector<std::int64_t>& pids) {
    asked = pids;
    return false;
  };
  EXPECT_EQ(Guard(std::move(cfg)).AcquireOrAdopt(ctx_), live.pid());
  // Only the live process was offered, which shows that stopped ones are sorted out before the
  // action is called.
  EXPECT_EQ(asked, std::vector<std::int64_t>{live.pid()});
  EXPECT_TRUE(Eventually([&] { return testsupport::Gone(stopped.pid()); }));
  EXPECT_TRUE(ProcessExists(live.pid()));
}

TEST_F(GuardFixture, StrayActionTrueTerminatesAll) {
  Child a = Run(binary_);
  Child b = Run(binary_);
  PIDGuardConfig cfg;
  cfg.components_dir = bin_dir_;
  // An explicit true must lead to the same end as an unset action: all strays are terminated and 0
  // is returned.
  cfg.stray_action = [](const std::string&, const std::vector<std::int64_t>&) { return true; };
  PIDGuard g = Guard(cfg);
  EXPECT_EQ(g.AcquireOrAdopt(ctx_), 0);
  EXPECT_FALSE(ProcessExists(a.pid()));
  EXPECT_FALSE(ProcessExists(b.pid()));
}

TEST_F(GuardFixture, WithoutBinaryNameOnlyThePidFileCounts) {
  Child stray = Run(binary_);
  Child any = Run("anything-else");
  PIDGuardConfig cfg;
  cfg.pid_dir = pid_dir_;
  // Called directly because Guard() would fill in the binary name that this test must leave empty.
  auto g = NewPIDGuard("quorvel-monitoring", cfg, log_);
  ASSERT_TRUE(g.has_value());
  // There is no PID file yet and no name to search for, so the guard returns 0 and leaves the
  // running instance alone.
  EXPECT_EQ(g->AcquireOrAdopt(ctx_), 0);
  EXPECT_TRUE(ProcessExists(stray.pid()));
  WritePidFile(fmt::format("{}", any.pid()));  // no image check
  // Any live process is accepted from the PID file here, though its executable has nothing to do
  // with the component.
  EXPECT_EQ(g->AcquireOrAdopt(ctx_), any.pid());
}

TEST_F(GuardFixture, WritePIDCreatesAPrivateDirectoryAndAnExactFile) {
  PIDGuard g = Guard();
  ASSERT_TRUE(g.WritePID(4242).has_value());
  EXPECT_EQ(Slurp(PidFile()), "4242");
  struct stat st;
  ASSERT_EQ(::stat(pid_dir_.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(PidFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A shorter number replaces a longer one: if the old file were overwritten in place without
  // truncation, "1742" would remain.
  ASSERT_TRUE(g.WritePID(17).has_value());
  EXPECT_EQ(Slurp(PidFile()), "17");

  for (std::int64_t bad : {0, -3}) {
    auto s = g.WritePID(bad);
    ASSERT_FALSE(s.has_value());
    // The message must name the rejected number, so that a log line shows which PID was refused.
    EXPECT_NE(s.error().message().find(fmt::format("{}", bad)), std::string::npos);
  }
  g.Remove();
  EXPECT_FALSE(base::FileExists(PidFile()));
  g.Remove();  // missing file: no warning
  EXPECT_TRUE(log_->Lines("warn").empty());
}

TEST_F(GuardFixture, RefusesUnsafePidLocations) {
  // A directory others may write.
  const std::string shared = dir_.Join("shared");
  ASSERT_TRUE(base::MakeDirs(shared, 0700).has_value());
  // The mode of a shared temporary directory: anyone may create files in it, and the sticky bit
  // does not make it acceptable.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  PIDGuardConfig cfg;
  cfg.pid_dir = shared;
  EXPECT_FALSE(Guard(cfg).WritePID(100).has_value());

  // A PID file that is a symbolic link is neither followed nor adopted.
  Child comp = Run(binary_);
  const std::string target = dir_.Join("target");
  // The target holds the PID of a live instance with the right name. Had the link been followed,
  // every later check would pass and `alive` would be true.
  WriteRaw(target, fmt::format("{}", comp.pid()));
  ASSERT_TRUE(base::MakeDirs(pid_dir_, 0700).has_value());
  ASSERT_EQ(::symlink(target.c_str(), PidFile().c_str()), 0);
  PIDGuard g = Guard();
  auto state = g.EnsurePIDFileState();
  EXPECT_FALSE(state.alive);
  EXPECT_TRUE(state.error.has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(PidFile()));
  EXPECT_EQ(Slurp(target), fmt::format("{}", comp.pid()));  // the link's target is untouched

  // Writing replaces a planted link instead of writing through it.
  ASSERT_EQ(::symlink(target.c_str(), PidFile().c_str()), 0);
  // The number differs by one from the target's content, so a write through the link would show in
  // the comparison of the target below.
  ASSERT_TRUE(g.WritePID(comp.pid() + 1).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(PidFile()));
  EXPECT_EQ(Slurp(target), fmt::format("{}", comp.pid()));
}

TEST(PIDGuardTest, RequiresADirectoryAndAPlainName) {
  EXPECT_FALSE(NewPIDGuard("quorvel-monitoring", PIDGuardConfig{}, nullptr).has_value());
  PIDGuardConfig cfg;
  cfg.pid_dir = "/nonexistent/run";
  // Each of these would give a PID path that is not a file directly in the directory, or one
  // without a base name.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(NewPIDGuard(bad, cfg, nullptr).has_value()) << bad;
  }
  auto g = NewPIDGuard("quorvel-reporter", cfg, nullptr);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->PIDFilePath(), "/nonexistent/run/quorvel-reporter.pid");
  // Construction only computes the path; the directory is first created by WritePID.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/run"));
}

TEST_F(GuardFixture, CleanupStalePidFilesKeepsOnlyLiveOnes) {
  Child live = Run("some-program");  // executable names are not compared
  Child dead = Run(binary_);
  const std::int64_t dead_pid = dead.pid();
  dead.Reap();
  ASSERT_TRUE(base::MakeDirs(pid_dir_, 0700).has_value());
  struct Entry {
    std::string name, content;
    bool kept;
  };
  // The live entry ends in a newline, which is trimmed before parsing. The suffix test is
  // case-sensitive, so "upper.PID" is not treated as a PID file at all.
  const std::vector<Entry> entries = {
      {"live.pid", fmt::format("{}\n", live.pid()), true},
      {"dead.pid", fmt::format("{}", dead_pid), false},
      {"garbage.pid", "not a pid", false},
      {"zero.pid", "0", false},
      {"notes.txt", "1", true},
      {"upper.PID", "1", true},
  };
  for (const auto& e : entries) WriteRaw(pid_dir_ + "/" + e.name, e.content);
  // Carries the suffix but is a directory, so the cleanup must pass over it.
  ASSERT_TRUE(base::MakeDirs(pid_dir_ + "/sub.pid", 0700).has_value());

  CleanupStalePIDFiles(pid_dir_, *log_);
  for (const auto& e : entries) EXPECT_EQ(base::FileExists(pid_dir_ + "/" + e.name), e.kept) << e.name;
  EXPECT_TRUE(std::filesystem::is_directory(pid_dir_ + "/sub.pid"));
  // One line for each removed file: "dead.pid", "garbage.pid" and "zero.pid". Kept entries are not
  // logged.
  EXPECT_EQ(log_->Lines("info").size(), 3u);
  CleanupStalePIDFiles(dir_.Join("missing"), *log_);  // silently nothing
}

TEST_F(GuardFixture, KillProcessTreeWaitsUntilTheProcessIsGone) {
  Child comp = Run(binary_);
  ASSERT_GT(comp.pid(), 0);
  // A zombie child of ours counts as gone, so this returns once it has died.
  auto s = KillProcessTree(ctx_, comp.pid(), 5s);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(ProcessExists(comp.pid()));
  // PIDs of 0 or less succeed without a kill being attempted.
  EXPECT_TRUE(KillProcessTree(ctx_, 0, 1s).has_value());
  EXPECT_TRUE(KillProcessTree(ctx_, -1, 1s).has_value());
}

TEST(RequestGracefulStopTest, TerminatesOrFallsBackToKill) {
  // The template asks only for Terminate and Kill, so counters in a plain struct can stand in for
  // a process handle.
  struct FakeProcess {
    bool terminate_ok;
    int terminated = 0, killed = 0;
    base::Status Terminate() {
      ++terminated;
      return terminate_ok ? base::Ok() : base::Status(base::Fail("no signal"));
    }
    base::Status Kill() {
      ++killed;
      return base::Ok();
    }
  };
  FakeProcess polite{true}, stubborn{false};
  EXPECT_TRUE(RequestGracefulStop(&polite).has_value());
  EXPECT_EQ(polite.terminated, 1);
  EXPECT_EQ(polite.killed, 0);
  // The failed request is not reported: the result is that of Kill, which succeeds here.
  EXPECT_TRUE(RequestGracefulStop(&stubborn).has_value());
  EXPECT_EQ(stubborn.killed, 1);
  // The cast supplies the type, since the template parameter cannot be deduced from a bare
  // nullptr.
  EXPECT_TRUE(RequestGracefulStop(static_cast<FakeProcess*>(nullptr)).has_value());
}

}  // namespace
}  // namespace procrun
