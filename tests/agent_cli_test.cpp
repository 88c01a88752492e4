// The built quorvel-agent as a real process against the stand-in appliance
// over loopback TLS: start-up, state sync, the exit paths and their codes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "os/spawn.h"
#include "os/stop_event.h"
#include "support/capture_server.h"
#include "support/agent_process.h"
#include "support/fake_component.h"
#include "support/appliance.h"
#include "support/appliance_agent_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AgentRunResult;
using testsupport::WaitFor;

class AgentCliTest : public testsupport::ApplianceAgentTest {
 protected:

  void SetUp() override {
    SetUpAgents("agent_cli_test");
    // A failed ASSERT in SetUpAgents returns only from that function. Without this check the next
    // line would go on to use helpers that may not exist.
    if (HasFatalFailure()) return;
    WriteConfig(base::Json({{"api", appliance_->BaseURL()}, {"interval", 300}, {"key", appliance_->AgentKey()}})
                    .dump());
  }
  // Drops the process helper while the other members of the fixture still exist, instead of
  // leaving it to the order of destruction.
  void TearDown() override { agents_.reset(); }

  static std::string Fixture(const std::string& name) {
    return std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/" + name;
  }
  AgentRunResult Run(const std::vector<std::string>& args) { return agents_->Run(args, 20s); }
  // Starts an agent (debug mode unless told otherwise).
  os::Process* SpawnAgent(std::vector<std::string> args = {"-debug"}) {
    // The arguments are taken by value, so the caller's list stays as it was. Callers pass only
    // what is special to them, because the path of the configuration is added here.
    args.push_back("-config");
    args.push_back(ConfigPath());
    auto* p = agents_->Spawn(args);
    // ASSERT_NE would not compile in a function that returns a value, so a failed start is
    // recorded here and the null pointer goes back to the caller, who must check it.
    EXPECT_NE(p, nullptr);
    return p;
  }
  // Starts an agent and waits until it has written its agent-state file.
  os::Process* StartAgent(std::vector<std::string> args = {"-debug"}) {
    auto* p = SpawnAgent(std::move(args));
    if (p == nullptr) return nullptr;
    // The wait also ends when the process dies, so a failed start does not cost the full 20 s. The
    // second HasExited turns down an agent that wrote its state and then ended. A state file left
    // by an earlier agent satisfies the wait at once, so a test that starts several must remove it
    // first.
    if (!WaitFor([&] { return base::FileExists(StatePath()) || p->HasExited(); }, 20s) || p->HasExited()) {
      ADD_FAILURE() << "agent did not sync; log:\n" << LogText();
      return nullptr;
    }
    return p;
  }
  static int WaitExit(os::Process* p, std::chrono::seconds bound = 20s) {
    return testsupport::AgentProcess::WaitExit(p, bound);
  }

  // The ASSERT leaves only this helper. The failure is recorded, but the calling test carries on
  // with its next statement.
  void WriteConfig(const std::string& text) { ASSERT_TRUE(agents_->WriteConfig(text)); }
  std::string ConfigPath() const { return agents_->ConfigPath(); }
  std::string StatePath() const { return agents_->StatePath(); }
  std::string UUIDPath() const { return agents_->UUIDPath(); }
  std::string LogText() const { return agents_->LogText(); }
  static std::string Read(const std::string& p) { return testsupport::ReadOrEmpty(p); }
  // A missing or unparsable file gives an empty value instead of an error, so a poll on a field
  // simply finds no match and tries again.
  base::Json State() const {
    auto j = base::ParseJson(Read(StatePath()));
    return j ? *j : base::Json();
  }

};


// Runs the same full life twice in the same directories, once for each signal, so the second round
// also shows that the first left nothing that blocks a new start.
TEST_F(AgentCliTest, SyncsItsStateAndEndsOnTerminationSignals) {
  const base::Json server = {{"tenant_uuid", "42424242-0000-4000-8000-000000000042"}, {"report_interval", 300}};
  ASSERT_TRUE(appliance_->SetData("server_config", server));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // StartAgent takes the presence of this file as the sign of a sync. The file of the SIGTERM
    // round would let the SIGINT round pass its wait before its own agent had written anything.
    fs::remove(StatePath());
    auto* agent = StartAgent();
    ASSERT_NE(agent, nullptr);
    const std::string uuid = Read(UUIDPath());
    // 36 characters of UUID and the newline that ends the file make 37. The comparison below cuts
    // the newline off with substr(0, 36).
    ASSERT_EQ(uuid.size(), 37u) << uuid;
    // The whole object is compared, so an additional field fails the test too. The report_interval
    // sent by the appliance is not part of the state file.
    EXPECT_EQ(State(), base::Json({{"uuid", uuid.substr(0, 36)}, {"tenant_uuid", "42424242-0000-4000-8000-000000000042"},
                                   {"report_mode", "normal"}}));
    struct stat sb {};
    ASSERT_EQ(::stat(StatePath().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    // The fetch carried the credential and the agent UUID.
    auto reqs = appliance_->Requests("server_config");
    ASSERT_TRUE(reqs);
    ASSERT_FALSE(reqs->empty());
    // The last recorded request is the one to look at, because in the second round the list can
    // still hold the fetches of the first agent.
    const auto& headers = reqs->back()["headers"];
    bool bearer = false;
    for (const auto& [k, v] : headers.items()) {
      // Both spellings of the header name are accepted, since header names do not depend on case
      // in HTTP.
      if (k == "Authorization" || k == "authorization") bearer = v == "Bearer " + appliance_->AgentKey();
    }
    EXPECT_TRUE(bearer) << headers.dump();
    EXPECT_EQ(reqs->back()["status"], 200);
    // The version file.
    EXPECT_NE(Read(agents_->DataRoot() + "/quorvel/data/version").find("("), std::string::npos);
    // The health-check script is in place; the scheduler is not on this
    // computer, which costs one warning and nothing else.
    EXPECT_TRUE(base::FileExists(agents_->DataRoot() + "/quorvel/scripts/health-check.ps1"));
    // Counted in the first round only. The log text can still hold the first agent's lines in the
    // second round, and its warning would then be counted again.
    if (sig == SIGTERM) {
      const std::string log = LogText();
      std::size_t warnings = 0;
      for (std::size_t bol = 0; bol < log.size();) {
        std::size_t eol = log.find('\n', bol);
        // A last line without a newline ends at the end of the text. With 10 characters and no
        // newline, eol becomes 10 and bol 11, which ends the loop.
        if (eol == std::string::npos) eol = log.size();
        const std::string_view line = std::string_view(log).substr(bol, eol - bol);
        // Both words must be on one line. Searching the whole log for them would also accept a
        // warning about something else.
        if (line.find("WARN") != std::string_view::npos && line.find("health-check") != std::string_view::npos) {
          ++warnings;
        }
        bol = eol + 1;
      }
      EXPECT_EQ(warnings, 1u) << log;
    }

    ASSERT_EQ(::kill(agent->Pid(), sig), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitExit(agent), 0);
    // Stricter than the 20 s WaitExit allows: an agent that needs 17 s still gives its exit code
    // above but fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    // An end by signal removes the UUID file, while an end by stop event keeps it, as
    // StopEventEndsTheAgentAndLeavesTheUUIDFile checks.
    EXPECT_FALSE(base::FileExists(UUIDPath()));
    EXPECT_NE(LogText().find("received signal: "), std::string::npos);
    EXPECT_EQ(LogText().find(appliance_->AgentKey()), std::string::npos);
  }
}

// Two agents share one data directory. The first stores the tenant, and the second has to take it
// from the state file because the appliance no longer gives it one.
TEST_F(AgentCliTest, AFailingApplianceGivesTheFallbackModeAndKeepsTheTenant) {
  ASSERT_TRUE(appliance_->SetData("server_config", base::Json({{"tenant_uuid", "77777777-0000-4000-8000-000000000007"}})));
  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(State()["tenant_uuid"], "77777777-0000-4000-8000-000000000007");
  ASSERT_TRUE(agent->Terminate());
  ASSERT_EQ(WaitExit(agent), 0);

  const base::Json before = State();
  const std::string uuid = before["uuid"];

  // Every fetch now fails; the next agent keeps running on the old tenant.
  ASSERT_TRUE(appliance_->Script("server_config", base::Json::array({{{"status", 404}, {"times", 1000}}})));
  // SpawnAgent and not StartAgent: the first agent's state file is still there, so a wait for its
  // presence would prove nothing. The poll below waits for the changed mode instead.
  auto* second = SpawnAgent();
  ASSERT_NE(second, nullptr);
  // An early exit also ends the wait, which saves the rest of the 60 s. The HasExited check after
  // it then tells the two outcomes apart.
  ASSERT_TRUE(WaitFor([&] { return State()["report_mode"] == "fallback" || second->HasExited(); }, 60s))
      << LogText();
  EXPECT_FALSE(second->HasExited());
  EXPECT_EQ(State(), base::Json({{"uuid", uuid}, {"tenant_uuid", "77777777-0000-4000-8000-000000000007"}, {"report_mode", "fallback"}}));
  ASSERT_TRUE(second->Terminate());
  EXPECT_EQ(WaitExit(second), 0);
}

TEST_F(AgentCliTest, StopEventEndsTheAgentAndLeavesTheUUIDFile) {
  auto* agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  const std::string path = agents_->DataRoot() + "/quorvel/data/run/agent.stop";
  // Set is repeated until it succeeds, because the state file StartAgent waits for does not prove
  // that the agent already listens for the stop event.
  ASSERT_TRUE(WaitFor([&] { return bool(os::StopEvent::Set(path)); }, 10s));
  EXPECT_EQ(WaitExit(agent, 40s), 0);
  EXPECT_TRUE(base::FileExists(UUIDPath()));
  EXPECT_NE(LogText().find("stop event received"), std::string::npos);
}

// The agent is started without waiting for a sync. It ends by itself soon after the start, and
// StartAgent would report such an exit as a failure.
TEST_F(AgentCliTest, RestartRequestExitsWith42) {
  agents_->ExtraEnv().push_back("QUORVEL_TEST_RESTART_AFTER_MS=300");
  auto* agent = SpawnAgent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(WaitExit(agent), 42);
  EXPECT_FALSE(base::FileExists(UUIDPath()));
  EXPECT_NE(LogText().find("restart requested"), std::string::npos);
}

TEST_F(AgentCliTest, AFailedRunIsReportedBeforeTheProcessEnds) {
  auto sink = capture::Server::Start();
  ASSERT_TRUE(sink) << sink.error().message();
  // Must be in the environment before Run, as the process gets its variables when it is started.
  agents_->ExtraEnv().push_back("QUORVEL_SENTRY_DSN=" + (*sink)->DSN());
  // No reporter program beside this agent: the one-shot run fails (exit 1).
  AgentRunResult r = Run({"-debug", "-once", "-config", ConfigPath()});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // The process ended at once, yet the report of the failed run left first.
  bool reported = false;
  // No polling is needed: Run has returned, so the process is over and can send nothing more.
  for (const auto& env : (*sink)->Envelopes()) {
    for (const auto& item : env.items) {
      const std::string text = item.payload.dump();
      // Both phrases have to be in the payload of one item, so two unrelated reports cannot add up
      // to a match.
      if (text.find("reporter program") != std::string::npos && text.find("does not exist") != std::string::npos) {
        reported = true;
      }
    }
  }
  EXPECT_TRUE(reported);
}

TEST_F(AgentCliTest, TheConnectionTestAsksTheApplianceOnce) {
  // The slash at the end of the address is deliberate. The request must still be recorded as a
  // ping, so joining address and path has to cope with it.
  WriteConfig(base::Json({{"api", appliance_->BaseURL() + "/"},
                          {"interval", 300},
                          {"key", appliance_->AgentKey()}})
                  .dump());
  AgentRunResult ok = Run({"-test-connection", "-config", ConfigPath()});
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("the appliance is reachable"), std::string::npos) << ok.out;
  // The key is shown only as the mask and its last four characters.
  const std::string key = appliance_->AgentKey();
  EXPECT_EQ(ok.out.find(key), std::string::npos) << ok.out;
  // Looking for the whole key would miss a mask that hides only part of it, so its first eight
  // characters must be absent as well.
  EXPECT_EQ(ok.out.find(key.substr(0, 8)), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("proxy:"), std::string::npos) << ok.out;
  auto pings = appliance_->Requests("ping");
  ASSERT_TRUE(pings);
  EXPECT_EQ(pings->size(), 1u) << pings->dump();
  EXPECT_FALSE(base::FileExists(StatePath()));  // no run, no sync

  // Nobody listens at the address: exit 1 with one line saying so.
  WriteConfig(base::Json({{"api", fmt::format("https://127.0.0.1:{}", capture::UnusedPort())},
                          {"interval", 300},
                          {"key", appliance_->AgentKey()}})
                  .dump());
  AgentRunResult down = Run({"-test-connection", "-config", ConfigPath()});
  EXPECT_EQ(down.code, 1) << down.out << down.err;
  std::size_t lines = 0;
  // Starting again one character after the last match counts each occurrence, so a message
  // repeated within one line is noticed too.
  for (std::size_t pos = down.out.find("is not reachable"); pos != std::string::npos;
       pos = down.out.find("is not reachable", pos + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << down.out;
  // The text stops at the colon because the port is picked at run time.
  EXPECT_NE(down.out.find("connection test failed: the appliance at https://127.0.0.1:"), std::string::npos)
      << down.out;
}

// The same command runs twice: first against the configuration written by SetUp, which must stay
// as it is, then with that file removed, when it must succeed.
TEST_F(AgentCliTest, TheSampleConfigurationNeverReplacesAFile) {
  const std::string mine = Read(ConfigPath());
  AgentRunResult kept = Run({"-generate-config", "-config", ConfigPath()});
  EXPECT_EQ(kept.code, 1) << kept.out << kept.err;
  EXPECT_NE(kept.out.find("exists already"), std::string::npos) << kept.out;
  EXPECT_EQ(Read(ConfigPath()), mine);

  fs::remove(ConfigPath());
  AgentRunResult made = Run({"-generate-config", "-config", ConfigPath()});
  EXPECT_EQ(made.code, 0) << made.out << made.err;
  EXPECT_NE(Read(ConfigPath()).find("REPLACE-WITH-YOUR-AGENT-KEY"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  // Only the owner may read the file, as it is where the agent key will be entered. The state
  // file, by contrast, is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Hard-links (or copies) `from` to `to`, creating the directory.
void Place(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  std::error_code ec;
  // A hard link fails across file systems or when the target exists. The error code form keeps
  // that from throwing, and the copy takes over. A failing copy does throw and ends the test.
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST_F(AgentCliTest, TheOneShotRunStartsTheReporterOnceAndEndsWithItsOutcome) {
  // An agent installed in <root>/bin has its components in <root>/components.
  const std::string bin = agents_->Root() + "/bin/quorvel-agent";
  Place(QUORVEL_AGENT_BIN, bin);
  Place(QUORVEL_FAKE_COMPONENT, agents_->Root() + "/components/reporter/quorvel-reporter");
  const std::string record = agents_->Root() + "/reporter.jsonl";
  // The agent does not pass the reporter's code on: 0 stays 0, but 3 becomes 1.
  const struct {
    const char* exit_code;
    int agent_code;
  } cases[] = {{"0", 0}, {"3", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    // Without this the second round would find two records and the count below would be wrong.
    fs::remove(record);
    // Assigning replaces the whole list, so the exit code of the previous round does not stay in
    // the environment beside the new one.
    agents_->ExtraEnv() = {"QUORVEL_FAKE_RECORD=" + record,
                           "QUORVEL_FAKE_RECORD_ENV=QUORVEL_AGENT_UUID,QUORVEL_AGENT_KEY,QUORVEL_APPLIANCE_URL",
                           "QUORVEL_FAKE_EXIT_AFTER_MS=0", std::string("QUORVEL_FAKE_EXIT_CODE=") + c.exit_code,
                           // A stale value of the agent's own environment loses.
                           "QUORVEL_AGENT_KEY=stale"};
    os::SpawnOptions so = agents_->Options({"-once", "-config", ConfigPath()}, false);
    so.path = bin;
    so.argv[0] = bin;
    os::Process* p = agents_->SpawnWith(so);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(WaitExit(p), c.agent_code) << LogText();
    auto recs = fake_component::ReadRecords(record);
    ASSERT_EQ(recs.size(), 1u) << LogText();
    // The comparison is with a list of exactly one value. It fails if the stale key wins, and also
    // if both keys reach the reporter.
    EXPECT_EQ(recs[0].env["QUORVEL_AGENT_KEY"], std::vector<std::string>{appliance_->AgentKey()});
    EXPECT_EQ(recs[0].env["QUORVEL_APPLIANCE_URL"], std::vector<std::string>{appliance_->BaseURL()});
    EXPECT_EQ(recs[0].env["QUORVEL_AGENT_UUID"].size(), 1u);
    // One job and nothing else: no sync, no loops.
    EXPECT_FALSE(base::FileExists(StatePath()));
  }
}

TEST_F(AgentCliTest, SecondAgentExitsWhileTheFirstRuns) {
  auto* first = StartAgent();
  ASSERT_NE(first, nullptr);
  AgentRunResult second = Run({"-debug", "-config", ConfigPath()});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.out.find("quorvel-agent is already running"), std::string::npos) << second.out;
  EXPECT_FALSE(first->HasExited());
  ASSERT_TRUE(first->Terminate());
  EXPECT_EQ(WaitExit(first), 0);
}

TEST_F(AgentCliTest, FailedStartUpsExitWith1AndOptionErrorsWith2) {
  struct Case {
    const char* name;
    const char* config;   // null: the working configuration; "" : none
    const char* sysfs;    // null: the development fixture
    const char* env;      // extra environment entry
    std::vector<std::string> args;
    int code;
    const char* out_has;  // in standard output (the log is echoed there)
  } cases[] = {
      {"no BIOS UUID", nullptr, "empty", nullptr, {"-debug"}, 1, "agent UUID"},
      {"missing configuration", "", nullptr, nullptr, {"-debug"}, 1, "configuration file not found"},
      {"invalid configuration", "{", nullptr, nullptr, {"-debug"}, 1, "decode configuration"},
      {"plain HTTP updates address", nullptr, nullptr, "QUORVEL_UPDATES_URL=http://example.test", {"-debug"}, 1,
       "plain HTTP"},
      {"unknown option", nullptr, nullptr, nullptr, {"-no-such-option"}, 2, ""},
      {"option without its value", nullptr, nullptr, nullptr, {"-config"}, 2, ""},
  };
  // Kept because the loop removes and rewrites the file. The cases with a null config get this
  // text back.
  const std::string good = Read(ConfigPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ConfigPath());
    if (c.config == nullptr) {
      WriteConfig(good);
    } else if (*c.config != '\0') {
      WriteConfig(c.config);
    }
    agents_->SetSysfsRoot(Fixture(c.sysfs ? c.sysfs : "dev"));
    // Clears the updates address of its case, which would otherwise still be set for the option
    // cases that follow.
    agents_->ExtraEnv().clear();
    if (c.env) agents_->ExtraEnv().push_back(c.env);
    std::vector<std::string> args = c.args;
    // The option errors must run with their arguments untouched. Adding the path would give the
    // lone -config a value and the case would no longer test a missing one.
    if (c.code != 2) {
      args.push_back("-config");
      args.push_back(ConfigPath());
    }
    AgentRunResult r = Run(args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // The option cases have an empty text here, which is found in any output, so they put no
    // condition on standard output.
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    if (c.code == 2) {
      EXPECT_NE(r.err.find("Usage of quorvel-agent"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(base::FileExists(UUIDPath()));
  }
}

}  // namespace
