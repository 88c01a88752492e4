/*
 * Runs the provider against a fake executor to check which scripts run, in which order, and what
 * becomes of their failures. Each test registers answers for some scripts, calls ListUpdates, and
 * compares the rows, the typed error and the captured log. A script without an answer fails, which
 * is how the tests push the provider on to its next method. ScriptName, Runs and Names turn long
 * script texts and rows into short strings that can be compared.
 */
#include "providers/wua/provider.h"

#include <gtest/gtest.h>

#include "providers/testing/fake_executor.h"
#include "providers/update_error.h"

namespace wua {
namespace {

using providers::testing::Answer;
using providers::testing::FakeExecutor;
using providers::testing::Fixture;
using providers::testing::LogCapture;

// Short names of the scripts, for the expected order of the runs.
std::string ScriptName(const std::string& key) {
  // The executor's key for a script is the script's full text, so it is compared with each
  // constant and given a short name.
  const std::pair<const std::string*, const char*> names[] = {
      {&kPSWindowsUpdateDownloadScript, "ps-download"}, {&kSessionDownloadScript, "session-download"},
      {&kCOMDownloadScript, "com-download"},            {&kPSWindowsUpdateListScript, "ps-list"},
      {&kSessionListScript, "session-list"},            {&kCOMListScript, "com-list"},
      {&kWMIListScript, "wmi-list"},                    {&kModuleUpdateScript, "modules"},
  };
  for (const auto& [script, name] : names) {
    if (*script == key) return name;
  }
  // A script outside the table shows up as "unknown" in the compared order and fails the test
  // there.
  return "unknown";
}

std::vector<std::string> Runs(const FakeExecutor& exec) {
  std::vector<std::string> out;
  for (const auto& k : exec.Keys()) out.push_back(ScriptName(k));
  return out;
}

std::vector<std::string> Names(const std::vector<models::Update>& rows) {
  // The manager is part of the string, so a row from WMI or from a module repository cannot pass
  // for a Windows Update row of the same name.
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name + " [" + r.manager + "]");
  return out;
}

// The first argument is the standard error and the second the run's error text. Without the
// second, the run reports "run pwsh: exit status 1", as the expected texts below show.
const Answer kModuleMissing = Answer::Fail("the PSWindowsUpdate module is not installed", "run pwsh: exit status 3");

// Walks through the fallbacks of both phases, from everything working at once to a listing that
// just WMI can give. The download and the listing fall back separately: a session download can be
// followed by a module listing.
TEST(WindowsUpdateTest, MethodsInTurn) {
  const Answer ps_rows = Answer::Ok(Fixture("wua/pswindowsupdate-list.txt"));
  const Answer session_rows = Answer::Ok(Fixture("wua/session-list.txt"));
  const Answer wmi_rows = Answer::Ok(Fixture("wua/wmi-list.txt"));
  const Answer modules = Answer::Ok(Fixture("wua/module-updates.txt"));
  const Answer session_fails = Answer::Fail(Fixture("wua/session-stderr.txt"));
  const std::vector<std::string> ps_names = {
      "2024-01 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5034123) [wua]",
      "Intel - System - 10.1.1.44 [wua]",
      ".NET Framework 4.8.1 for Windows 11 (KB5033920) [wua]",
      "Servicing Stack Update (KB5031000) [wua]",
      "Pester [psgallery]",
  };
  struct Case {
    const char* name;
    // Keyed by the address of the script constant. The order of the map does not matter, as the
    // entries are merely registered with the fake.
    std::map<const std::string*, Answer> answers;  // scripts without one fail
    std::vector<std::string> runs;
    std::vector<std::string> rows;
    bool download_error;
    // Each failed download method, and each failed listing method but WMI, logs one warning. When
    // all downloads fail, ListUpdates adds one more, so three failures give 4.
    int warnings;
    const char* info;  // a line the log holds
  };
  // The log can count more rows than the result holds: "found 5 updates" is written before
  // duplicates are removed, and four Windows Update rows remain beside Pester. The case with a
  // blank listing shows that an empty answer is a success, so the session script does not run.
  const Case cases[] = {
      {"first download and first listing work",
       {{&kPSWindowsUpdateDownloadScript, Answer::Ok("")}, {&kPSWindowsUpdateListScript, ps_rows},
        {&kModuleUpdateScript, modules}},
       {"ps-download", "ps-list", "modules"}, ps_names, false, 0, "downloaded through PSWindowsUpdate"},
      {"the module download fails, the session download works",
       {{&kPSWindowsUpdateDownloadScript, kModuleMissing}, {&kSessionDownloadScript, Answer::Ok("")},
        {&kPSWindowsUpdateListScript, ps_rows}, {&kModuleUpdateScript, modules}},
       {"ps-download", "session-download", "ps-list", "modules"}, ps_names, false, 1,
       "downloaded through the update session"},
      {"every download fails, the module listing works",
       {{&kPSWindowsUpdateDownloadScript, kModuleMissing}, {&kPSWindowsUpdateListScript, ps_rows},
        {&kModuleUpdateScript, modules}},
       {"ps-download", "session-download", "com-download", "ps-list", "modules"}, ps_names, true, 4,
       "PSWindowsUpdate found 5 updates"},
      {"the module listing finds nothing: no other method runs, module updates still listed",
       {{&kCOMDownloadScript, Answer::Ok("")}, {&kPSWindowsUpdateListScript, Answer::Ok("\r\n")},
        {&kModuleUpdateScript, modules}},
       {"ps-download", "session-download", "com-download", "ps-list", "modules"}, {"Pester [psgallery]"}, false, 2,
       "downloaded through the update COM objects"},
      {"the session lists",
       {{&kSessionDownloadScript, Answer::Ok("")}, {&kPSWindowsUpdateListScript, kModuleMissing},
        {&kSessionListScript, session_rows}},
       {"ps-download", "session-download", "ps-list", "session-list", "modules"},
       {"Update for Windows (KB5001716) [wua]"}, false, 2, "the update session found 1 updates"},
      {"only WMI lists",
       {{&kSessionDownloadScript, Answer::Ok("")}, {&kSessionListScript, session_fails},
        {&kWMIListScript, wmi_rows}, {&kModuleUpdateScript, Answer::Fail("no repository")}},
       {"ps-download", "session-download", "ps-list", "session-list", "com-list", "wmi-list", "modules"},
       {"2023-12 Update for Windows 11 (KB5032007) [wua-wmi]"}, false, 4, "WMI found 1 updates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the warnings counted below belong to that case alone.
    LogCapture log;
    ASSERT_TRUE(log.ok());
    auto exec = std::make_shared<FakeExecutor>();
    for (const auto& [script, answer] : c.answers) exec->On(*script, answer);
    Provider p(exec);
    EXPECT_EQ(p.Name(), "wua");
    // Holds in every case, even where most scripts fail: availability does not depend on the
    // answers registered.
    EXPECT_TRUE(p.IsAvailable());
    auto got = p.ListUpdates(base::Context::Background());
    EXPECT_EQ(Runs(*exec), c.runs);
    EXPECT_EQ(Names(got.items), c.rows);
    if (c.download_error) {
      // ok() is false although rows were returned; the download text alone marks the error, and
      // the rows were compared above.
      ASSERT_FALSE(got.ok());
      const auto* uc = got.error->As<providers::UpdateCollectionError>();
      ASSERT_NE(uc, nullptr) << got.error->message();
      EXPECT_EQ(uc->scan_error, "");
      EXPECT_EQ(uc->download_error,
                "every download method failed: PSWindowsUpdate: PSWindowsUpdate download: run pwsh: exit status 3: "
                "the PSWindowsUpdate module is not installed; update session: update session download: no such "
                "command; update COM objects: update COM download: no such command");
    } else {
      EXPECT_TRUE(got.ok()) << got.error->message();
    }
    EXPECT_EQ(log.Count(logger::Level::kWarning), c.warnings) << log.Text();
    // Looks for part of a log line, which shows by its wording which method did the work.
    EXPECT_NE(log.Text().find(c.info), std::string::npos) << log.Text();
  }
}

// Each listing method fails in a different way, so the joined text shows every label in order and
// how each cause is cleaned.
TEST(WindowsUpdateTest, EveryListingFails) {
  LogCapture log;
  auto exec = std::make_shared<FakeExecutor>();
  // Long enough to push the joined text over the limit by itself. The cut text is 1024 bytes with
  // the marker included.
  const std::string long_text(3000, 'x');
  exec->On(kPSWindowsUpdateListScript, kModuleMissing);
  exec->On(kSessionListScript, Answer::Fail(Fixture("wua/session-stderr.txt")));
  // Any text with this phrase is replaced as a whole, so the expected line has no "run pwsh: exit
  // status 1" before the explanation.
  exec->On(kCOMListScript, Answer::Fail("Access is denied. (0x80070005)"));
  exec->On(kWMIListScript, Answer::Fail(long_text));
  auto got = Provider(exec).ListUpdates(base::Context::Background());
  EXPECT_TRUE(got.items.empty());
  ASSERT_FALSE(got.ok());
  const auto* uc = got.error->As<providers::UpdateCollectionError>();
  ASSERT_NE(uc, nullptr);
  const std::string want_start =
      "no update listing method worked: PSWindowsUpdate: run pwsh: exit status 3: the PSWindowsUpdate module is not "
      "installed; update session: run pwsh: exit status 1: Exception calling \"Search\" with \"1\" argument(s): "
      "\"Exception from HRESULT: 0x8024402C\"; update COM objects: Windows Update refused access (0x80070005): the "
      "agent must run with administrative rights; WMI: run pwsh: exit status 1: xxx";
  // Compares the beginning alone, since the rest is the filler and the truncation marker.
  EXPECT_EQ(uc->scan_error.substr(0, want_start.size()), want_start);
  EXPECT_EQ(uc->scan_error.size(), 1024u);
  EXPECT_TRUE(uc->scan_error.ends_with(providers::kTruncatedMarker));
  EXPECT_FALSE(uc->download_error.empty());  // nothing answered the downloads either
  // No module updates without Windows updates; the WMI failure is a debug line only.
  EXPECT_EQ(Runs(*exec), (std::vector<std::string>{"ps-download", "session-download", "com-download", "ps-list",
                                                   "session-list", "com-list", "wmi-list"}));
  EXPECT_NE(log.Text().find("[DEBUG]"), std::string::npos);
}

// The script's message is in its standard error; the run's error says only
// "exit status 1". A policy block is recognised from the two together.
TEST(WindowsUpdateTest, PolicyBlockRecognisedFromStandardError) {
  LogCapture log;
  auto exec = std::make_shared<FakeExecutor>();
  const Answer blocked = Answer::Fail(Fixture("wua/policy-stderr.txt"));
  // The same blocked answer serves the download and the listing, while the session script works
  // for both. The result is therefore free of errors and the block appears in the log alone.
  exec->On(kPSWindowsUpdateDownloadScript, blocked);
  exec->On(kSessionDownloadScript, Answer::Ok(""));
  exec->On(kPSWindowsUpdateListScript, blocked);
  exec->On(kSessionListScript, Answer::Ok(Fixture("wua/session-list.txt")));
  auto got = Provider(exec).ListUpdates(base::Context::Background());
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(Names(got.items), (std::vector<std::string>{"Update for Windows (KB5001716) [wua]"}));
  const std::string text = log.Text();
  // The cleaned form of the fixture: one line, with the run's error in front and the fields of the
  // error record gone.
  const std::string cause =
      "run pwsh: exit status 1: Import-Module : File C:\\Program Files\\WindowsPowerShell\\Modules\\PSWindowsUpdate"
      "\\2.2.1.5\\PSWindowsUpdate.psm1 cannot be loaded because running scripts is disabled on this system. For more "
      "information, see about_Execution_Policies.";
  // The download warning names the phase because its error is typed; the listing warning below
  // holds the bare cause.
  EXPECT_NE(text.find("[WARN] wua: a policy blocks the PSWindowsUpdate download: PSWindowsUpdate download blocked by "
                      "policy: " + cause),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[WARN] wua: a policy blocks the PSWindowsUpdate listing: " + cause), std::string::npos)
      << text;

  // When everything fails, the failure lines say so.
  auto none = std::make_shared<FakeExecutor>();
  // No session, COM or WMI answers this time, so both phases run out of methods and the causes
  // land in the returned error.
  none->On(kPSWindowsUpdateDownloadScript, blocked);
  none->On(kPSWindowsUpdateListScript, blocked);
  auto failed = Provider(none).ListUpdates(base::Context::Background());
  ASSERT_FALSE(failed.ok());
  const auto* uc = failed.error->As<providers::UpdateCollectionError>();
  ASSERT_NE(uc, nullptr);
  EXPECT_TRUE(uc->scan_error.starts_with("no update listing method worked: PSWindowsUpdate (blocked by policy): " +
                                         cause + "; update session: "))
      << uc->scan_error;
  // The download text says "blocked by policy" twice: once from the line's label and once from the
  // typed error's own text. The scan text above has the label alone.
  EXPECT_TRUE(uc->download_error.starts_with(
      "every download method failed: PSWindowsUpdate (blocked by policy): PSWindowsUpdate download blocked by "
      "policy: " + cause + "; update session: "))
      << uc->download_error;
}

// With no executor each script run has to fail as an ordinary error, so the caller still gets the
// typed error and an empty list instead of a crash.
TEST(WindowsUpdateTest, NoExecutorFailsCleanly) {
  auto got = Provider(nullptr).ListUpdates(base::Context::Background());
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error->As<providers::UpdateCollectionError>(), nullptr);
  EXPECT_TRUE(got.items.empty());
}

}  // namespace
}  // namespace wua
