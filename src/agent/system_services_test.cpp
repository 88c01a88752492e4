/*
 * Tests the service watcher against running processes and files on disk. Copies of a helper
 * executable run under unique names as the watched processes, padded shell scripts in bin take the
 * place of the service executables, and a fake pwsh script answers the signature check. The
 * scripts leave traces in the temporary directory, so a test can tell whether a check or a version
 * run took place, apart from what the watcher returned. Options have to be set in opts_ before
 * Watcher() is called, because the watcher keeps its own copy. The last test passes such options
 * through a whole heartbeat.
 */
#include "agent/system_services.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/heartbeat.h"
#include "agent/settings.h"
#include "base/file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1u << 20;

class SystemServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    ASSERT_TRUE(base::MakeDirs(dir_ + "/bin").has_value());
    ASSERT_TRUE(base::MakeDirs(dir_ + "/run").has_value());
    // Stands in for PowerShell: records each signature check and answers
    // with <dir>/signature.
    Write("pwsh",
          "#!/bin/sh\necho checked >> '" + dir_ + "/checks'\ncat '" + dir_ + "/signature'\n", 0755);
    Write("signature", "STATUS:Valid\nEKUS:1.3.6.1.5.5.7.3.3\n");
    opts_.powershell.program = dir_ + "/pwsh";
    opts_.parse_version_output = ParseVersionOutput;
    // With both readers empty the embedded build information yields nothing, so FetchVersion goes
    // on to the check and the version run unless a test puts other readers here.
    opts_.read_build_id = [](const std::string&) { return std::string(); };
    opts_.read_module_path = [](const std::string&) { return std::string(); };
  }
  std::string Write(const std::string& rel, const std::string& data, unsigned mode = 0644) {
    const std::string path = dir_ + "/" + rel;
    EXPECT_TRUE(base::WriteFileAtomic(path, data, mode).has_value());
    return path;
  }
  // A service executable bin/<name>: a shell script that notes each run in
  // <dir>/ran-<name>, runs `body`, padded with a comment to `size` bytes.
  std::string Service(const std::string& name, const std::string& body, std::uint64_t size = kMiB + 10) {
    // The exit ahead of the padding keeps the shell from reading on into it, and sets status 0
    // unless `body` exits first.
    std::string text = "#!/bin/sh\necho \"$@\" >> '" + dir_ + "/ran-" + name + "'\n" + body + "\nexit 0\n";
    EXPECT_LT(text.size() + 2, size);
    // The two subtracted bytes are the # and the line break: for 200 bytes of script and a size of
    // 1048586 this adds 1048384 x's, and the file has exactly the requested size. The script must
    // be shorter than that, or the unsigned subtraction would wrap.
    text += "#" + std::string(size - text.size() - 2, 'x') + "\n";
    return Write("bin/" + name, text, 0755);
  }
  bool Ran(const std::string& name) { return base::FileExists(dir_ + "/ran-" + name); }
  // The fake pwsh appends one line per signature check, so the line count is the number of checks;
  // no file means that none was made.
  int Checks() {
    auto text = base::ReadFile(dir_ + "/checks");
    if (!text) return 0;
    return static_cast<int>(std::count(text->begin(), text->end(), '\n'));
  }
  SystemServiceWatcher Watcher() { return SystemServiceWatcher(opts_, dir_ + "/bin", "quorvel-agent"); }
  // A unique process name: other tests of this machine run at the same time.
  std::string Unique(const std::string& base) { return "qv-" + base + "-" + std::to_string(::getpid()); }

  testsupport::TempDir tmp_{"system_services_test"};
  std::string dir_;
  SystemServicesOptions opts_;
};

TEST_F(SystemServicesTest, RunningServicesAreFoundByTheirExecutablesFileName) {
  const std::string plain = Unique("svc");
  const std::string with_suffix = Unique("exe-svc");
  const std::string missing = Unique("missing");
  // Processes named <plain>, <with_suffix>.exe and a case variant of a
  // watched name that must not match.
  testsupport::Child a(testsupport::CopyExecutable(dir_ + "/run", plain, QUORVEL_FAKE_COMPONENT), {});
  testsupport::Child b(testsupport::CopyExecutable(dir_ + "/run", with_suffix + ".exe", QUORVEL_FAKE_COMPONENT), {});
  const std::string upper = "QV-CASE-" + std::to_string(::getpid());
  testsupport::Child c(testsupport::CopyExecutable(dir_ + "/run", upper, QUORVEL_FAKE_COMPONENT), {});
  ASSERT_GT(a.pid(), 0);
  ASSERT_GT(b.pid(), 0);
  ASSERT_GT(c.pid(), 0);
  // The missing name stands first, so the records also show that their order comes from this list
  // and not from the process listing.
  opts_.names = {missing, plain, with_suffix, "qv-case-" + std::to_string(::getpid())};
  // The running service's executable beside the agent prints a version
  // without a build: the record carries neither.
  Service(plain, "echo 'svc version 3.1.0'");

  auto w = Watcher();
  // Set ten seconds ahead so that processes started just now show a measurable uptime. The
  // expected minimum of 9 leaves one second for a coarse start time.
  const base::Time now = base::Time::Now().Add(10s);
  auto records = w.Collect(now);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].name, missing);
  EXPECT_EQ(records[0].state, "not_running");
  EXPECT_EQ(records[0].pid, 0);
  EXPECT_EQ(records[1].name, plain);
  EXPECT_EQ(records[1].state, "running");
  EXPECT_EQ(records[1].pid, a.pid());
  EXPECT_GT(records[1].memory_bytes, 0);
  EXPECT_FALSE(records[1].started_at.IsZero());
  EXPECT_GE(records[1].uptime_seconds, 9);
  EXPECT_EQ(records[1].version, "");
  EXPECT_EQ(records[1].build_id, "");
  EXPECT_TRUE(Ran(plain));
  EXPECT_EQ(records[2].state, "running");
  EXPECT_EQ(records[2].pid, b.pid());
  EXPECT_EQ(records[3].state, "not_running");

  // What was learned stays: no second run, also for the executable that
  // was missing and is there now.
  ::unlink((dir_ + "/ran-" + plain).c_str());
  // The first Collect found the process but no file of this name in bin, and stored that empty
  // result. The executable would now yield build abcdef12, yet the cached result has to win.
  Service(with_suffix, "echo 'svc version 1.0 (build abcdef12)'");
  records = w.Collect(now);
  EXPECT_FALSE(Ran(plain));
  EXPECT_FALSE(Ran(with_suffix));
  EXPECT_EQ(records[2].build_id, "");
}

TEST_F(SystemServicesTest, VersionsFromBuildInformationOrAVersionRun) {
  struct Case {
    const char* name;
    std::string body;            // the service's script
    std::uint64_t size;          // of its executable
    std::string signature;       // the signature script's answer
    std::string build_id;        // from the embedded build information
    std::string module;          // its module path
    bool checked;                // the signature check ran
    bool ran;                    // the executable ran
    std::string version, build;  // what is learned
  };
  const std::string prints = "echo 'quorvel-updater version 2.0.1 (build 1234abcd)'";
  const std::string valid = "STATUS:Valid\nEKUS:1.3.6.1.5.5.7.3.3\n";
  // An accepted build identifier ends the search, so neither check nor run happens and the version
  // stays empty. For a foreign module the identifier is thrown away and the version run supplies
  // 1234abcd instead. Exit status 3 does no harm once the version is printed.
  const Case cases[] = {
      {"build information of the vendor's module", prints, kMiB + 10, valid, "feedc0de", "example.com/Quorvel/updater",
       false, false, "", "feedc0de"},
      {"build information without a module path", prints, kMiB + 10, valid, "feedc0de", "", false, false, "",
       "feedc0de"},
      {"build information of a foreign module", prints, kMiB + 10, valid, "feedc0de", "example.com/other", true, true,
       "2.0.1", "1234abcd"},
      {"no build information", prints, kMiB + 10, valid, "", "", true, true, "2.0.1", "1234abcd"},
      {"one byte under the smallest size", prints, kMiB - 1, valid, "", "", false, false, "", ""},
      {"exactly the smallest size", prints, kMiB, valid, "", "", true, true, "2.0.1", "1234abcd"},
      {"a rejected signature", prints, kMiB + 10, "STATUS:HashMismatch\n", "", "", true, false, "", ""},
      {"a failed run that printed its version", prints + "; exit 3", kMiB + 10, valid, "", "", true, true, "2.0.1",
       "1234abcd"},
      {"a failed run that printed nothing", "exit 3", kMiB + 10, valid, "", "", true, true, "", ""},
      // More than 64 KiB of output: the run is cut off before its version.
      {"endless output", "head -c 200000 /dev/zero | tr '\\0' x; " + prints, kMiB + 10, valid, "", "", true, true,
       "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name gives each case its own run trace. The check trace is shared, so it is deleted
    // before each fetch.
    const std::string name = "svc" + std::to_string(++n);
    const std::string path = Service(name, c.body, c.size);
    Write("signature", c.signature);
    ::unlink((dir_ + "/checks").c_str());
    // Answers for the expected path only, so a watcher that built the path differently would get
    // no identifier. The readers refer to locals of this pass and may be called only during it;
    // the size checks after the loop do not use them.
    opts_.read_build_id = [&](const std::string& p) { return p == path ? c.build_id : std::string(); };
    opts_.read_module_path = [&](const std::string& p) { return p == path ? c.module : std::string(); };
    auto w = Watcher();
    auto [version, build] = w.FetchVersion(name);
    EXPECT_EQ(Checks() > 0, c.checked);
    EXPECT_EQ(Ran(name), c.ran);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(build, c.build);
  }

  // The largest size passes on to the check, one byte more does not.
  for (const std::uint64_t size : {100 * kMiB, 100 * kMiB + 1}) {
    const std::string path = Write("bin/big", "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    ::unlink((dir_ + "/checks").c_str());
    // Both files are rejected in the end, the larger for its size and the other for its signature,
    // so the number of checks is what separates them.
    Write("signature", "STATUS:NotSigned\n");
    EXPECT_FALSE(Watcher().VerifyServiceExecutable(path).has_value());
    EXPECT_EQ(Checks(), size == 100 * kMiB ? 1 : 0) << size;
  }
}

TEST_F(SystemServicesTest, AVersionRunThatHangsIsAbandoned) {
  opts_.version_timeout = 100ms;
  opts_.powershell.kill_grace = 100ms;
  // The version is printed before the hang, which shows that the output of an expired run is
  // thrown away. exec replaces the shell with sleep, so the shell leaves no child behind that
  // could outlive it.
  Service("hangs", "echo 'svc version 9.9 (build 99999999)'; exec sleep 30");
  auto [version, build] = Watcher().FetchVersion("hangs");
  EXPECT_TRUE(Ran("hangs"));
  EXPECT_EQ(version, "");
  EXPECT_EQ(build, "");
}

// The heartbeat reports a watched service beside the components, with its
// samples and its start.
TEST_F(SystemServicesTest, TheHeartbeatReportsWatchedServices) {
  const std::string name = Unique("hb-svc");
  testsupport::Child svc(testsupport::CopyExecutable(dir_ + "/run", name, QUORVEL_FAKE_COMPONENT), {});
  ASSERT_GT(svc.pid(), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<models::AgentStatusPayload> reports;
  HeartbeatConfig c;
  c.agent_uuid = "5a1e0000-0000-5000-8000-000000000001";
  // Long enough that no second periodic report falls into the test; the one awaited belongs to the
  // start.
  c.interval = 1h;
  c.executable_dir = dir_ + "/bin";
  c.system_services = opts_;
  c.system_services.names = {name, Unique("hb-absent")};
  c.send = [&](const base::Context&, const models::AgentStatusPayload& p) {
    std::lock_guard lk(mu);
    reports.push_back(p);
    cv.notify_all();
    return base::Status();
  };
  auto hb = NewHeartbeat(c);
  hb->Start();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return !reports.empty(); }));
  }
  // The reports are read without the mutex from here on, so the heartbeat is stopped first.
  hb->Stop();
  const auto& r = reports.front();
  ASSERT_EQ(r.system_services.size(), 2u);
  EXPECT_EQ(r.system_services[0].state, "running");
  EXPECT_EQ(r.system_services[0].pid, svc.pid());
  EXPECT_EQ(r.system_services[1].state, "not_running");
  // Samples exist only for the service that runs. A service already running when the heartbeat
  // starts is also listed as started in the first report.
  EXPECT_EQ(r.metrics.count(name), 1u);
  EXPECT_EQ(r.metrics.count(c.system_services.names[1]), 0u);
  bool started = false;
  for (const auto& ch : r.changes) started = started || (ch.name == name && ch.change_type == "started");
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace agent
