// The reporter's one-shot run with the fake component as the reporter
// program, and the helpers of the one-shot commands.
#include "agent/one_shot.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/fake_component.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a test its own temporary directory as the components directory. The reporter's program is
// missing there until the test calls InstallReporter, which is how the missing-program case is set
// up.
class ReporterOneShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    fs::create_directories(root_.Join("components/reporter"));
    platform_ = std::make_shared<platform::WindowsPlatform>();
  }
  void InstallReporter() {
    testsupport::CopyExecutable(root_.Join("components/reporter"), std::string(kReporterProgramName),
                                QUORVEL_FAKE_COMPONENT);
  }
  // The deadline stays at its default of 300 seconds and proxy_url stays empty unless the test
  // changes them. Because base_env is not empty, the run does not read the test process's own
  // environment.
  ReporterOneShotConfig Config(std::vector<std::string> fake_env) const {
    ReporterOneShotConfig c;
    c.components_dir = root_.Join("components");
    c.platform = platform_;
    c.agent_key = "key-of-this-agent";
    c.appliance_url = "https://appliance.test";
    // The fake program is started by the code under test, so its instructions can only reach it
    // through the environment. QUORVEL_FAKE_RECORD_ENV names the variables the assertions look up
    // later; a variable to be checked has to be listed here.
    c.base_env = {"PATH=/usr/bin:/bin", "QUORVEL_FAKE_RECORD=" + Record(),
                  "QUORVEL_FAKE_RECORD_ENV=QUORVEL_AGENT_UUID,QUORVEL_BIOS_UUID,QUORVEL_AGENT_KEY,"
                  "QUORVEL_APPLIANCE_URL,QUORVEL_PROXY_URL,KEPT"};
    for (auto& e : fake_env) c.base_env.push_back(std::move(e));
    return c;
  }
  std::string Record() const { return root_.Join("record.jsonl"); }

  // Set for the whole life of the fixture, so a UUID the test reads itself and the one the run
  // reads come from the same fixture tree.
  testsupport::ScopedEnv sysfs_{std::string("QUORVEL_SYSFS_ROOT"), QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/dev"};
  testsupport::TempDir root_{"one-shot"};
  std::shared_ptr<platform::Platform> platform_;
};

TEST_F(ReporterOneShotTest, RunsTheReporterOnceWithItsEntriesWinningOverStaleOnes) {
  InstallReporter();
  const std::string uuid = platform_->GetUUID(base::Context::Background()).value();
  // A BIOS UUID that cannot be read is expected as an entry with an empty value, not as a missing
  // entry.
  const std::string bios = platform_->GetBiosUUID(base::Context::Background()).value_or("");
  for (const bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "with a proxy" : "without a proxy");
    // Both rounds use the same record path, so the file is removed first and the count of one
    // below concerns this round's run alone.
    fs::remove(Record());
    // Stale values of the same names in the agent's own environment.
    auto c = Config({"QUORVEL_FAKE_EXIT_AFTER_MS=0", "QUORVEL_AGENT_KEY=stale-key",
                     "QUORVEL_APPLIANCE_URL=https://old.test", "KEPT=yes"});
    if (proxy) c.proxy_url = "http://proxy.test:3128";
    ReporterOneShot run(c);
    ASSERT_TRUE(run.Run(base::Context::Background()).has_value());

    auto recs = fake_component::ReadRecords(Record());
    ASSERT_EQ(recs.size(), 1u);
    auto& env = recs[0].env;
    EXPECT_EQ(recs[0].argv0, std::string(kReporterProgramName));
    EXPECT_EQ(env["QUORVEL_AGENT_UUID"], std::vector<std::string>{uuid});
    EXPECT_EQ(env["QUORVEL_BIOS_UUID"], std::vector<std::string>{bios});
    // Comparing the whole list checks the value and its uniqueness together: had stale-key been
    // passed along as well, the list would hold two values.
    EXPECT_EQ(env["QUORVEL_AGENT_KEY"], std::vector<std::string>{"key-of-this-agent"});
    EXPECT_EQ(env["QUORVEL_APPLIANCE_URL"], std::vector<std::string>{"https://appliance.test"});
    EXPECT_EQ(env["KEPT"], std::vector<std::string>{"yes"});
    if (proxy) {
      EXPECT_EQ(env["QUORVEL_PROXY_URL"], std::vector<std::string>{"http://proxy.test:3128"});
    } else {
      // No value at all is expected here, which differs from a variable passed with an empty
      // value.
      EXPECT_TRUE(env["QUORVEL_PROXY_URL"].empty());
    }
  }
}

TEST_F(ReporterOneShotTest, FailuresOfTheRunAreItsError) {
  // Missing: fails before anything else, the agent UUID included.
  {
    // Hides the fixture's identity for this block only. The message about the missing program then
    // proves that this check comes before the UUID is read.
    testsupport::ScopedEnv no_identity("QUORVEL_SYSFS_ROOT", QUORVEL_SOURCE_DIR "/tests/fixtures/sysfs/empty");
    auto st = ReporterOneShot(Config({})).Run(base::Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("does not exist"), std::string::npos) << st.error().message();
  }
  // Installed only now, because the block above needs the program to be absent.
  InstallReporter();
  auto st = ReporterOneShot(Config({"QUORVEL_FAKE_EXIT_AFTER_MS=0", "QUORVEL_FAKE_EXIT_CODE=3"}))
                .Run(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("exit status 3"), std::string::npos) << st.error().message();
}

TEST_F(ReporterOneShotTest, AReporterThatHangsIsKilledAtTheDeadline) {
  InstallReporter();
  // Runs until killed, and ignores the polite request.
  auto c = Config({"QUORVEL_FAKE_IGNORE_SIGTERM=1"});
  // Without QUORVEL_FAKE_EXIT_AFTER_MS the fake does not end by itself, so only the deadline can
  // finish the run.
  c.deadline = 200ms;
  auto st = ReporterOneShot(c).Run(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("killed"), std::string::npos) << st.error().message();
  auto recs = fake_component::ReadRecords(Record());
  // One record shows that the program really started before it was killed, and supplies the
  // process id for the next check.
  ASSERT_EQ(recs.size(), 1u);
  // Polled instead of checked once, since a killed process can take a moment to disappear.
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::Gone(recs[0].pid); }));
}

// The cases fix the merge rules: every stale duplicate goes (KEY=stale and KEY=older both give way
// to KEY=new), names are case-sensitive (key=lower stays), and of two entries with one name the
// later wins (B=1, B=2 gives B=2).
TEST(OneShotHelpersTest, TheRunsEntriesComeLastAndOnce) {
  const struct {
    std::vector<std::string> base, entries, want;
  } cases[] = {
      {{"A=1", "B=2"}, {"C=3"}, {"A=1", "B=2", "C=3"}},
      {{"KEY=stale", "A=1", "KEY=older"}, {"KEY=new"}, {"A=1", "KEY=new"}},
      {{"key=lower", "KEY=upper"}, {"KEY=new"}, {"key=lower", "KEY=new"}},
      {{"A=1"}, {"B=1", "B=2"}, {"A=1", "B=2"}},
      {{"EMPTY="}, {"EMPTY=x"}, {"EMPTY=x"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeEnvironment(c.base, c.entries), c.want);
}

// The middle cases sit on either side of the limit: 12 characters show the mask alone, 13 show the
// mask and the last four.
TEST(OneShotHelpersTest, TheConnectionTestShowsAtMostTheLastFourCharactersOfALongKey) {
  const struct {
    const char* key;
    const char* shown;
  } cases[] = {
      {"", "****"},
      {"short", "****"},
      {"twelve-chars", "****"},
      {"thirteen-char", "****char"},
      {"a-long-agent-key-9f3c", "****9f3c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionTestKeyText(c.key), c.shown) << c.key;
}

}  // namespace
}  // namespace agent
