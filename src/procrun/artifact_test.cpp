// The release manager against the stand-in update server over loopback TLS,
// with the fake component program as the released executable.
#include "procrun/artifact.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "os/disk.h"
#include "support/appliance.h"
#include "support/process.h"
#include "support/scoped_env.h"

extern char** environ;

namespace procrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kComponent[] = "reporter";
constexpr char kBinary[] = "quorvel-reporter";
constexpr char kArtifact[] = "quorvel-reporter-linux-amd64";

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects the events of one bus.
class Events {
 public:
  void Add(const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<EventType> Types() {
    std::vector<EventType> out;
    for (const auto& e : All()) out.push_back(e.type);
    return out;
  }
  // Waits until `pred` holds for the events so far (bounded).
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds bound = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(events_); });
  }
  // Waits until an event of `type` has arrived (bounded).
  std::optional<Event> WaitFor(EventType type, std::chrono::milliseconds bound = 5s) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, bound, [&] {
      for (const auto& e : events_) {
        if (e.type == type) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Forwards only requests to loopback addresses; any other address is a test
// failure and never reaches the network.
class LoopbackOnly final : public httpclient::Transport {
 public:
  explicit LoopbackOnly(std::shared_ptr<httpclient::Transport> inner) : inner_(std::move(inner)) {}
  base::Result<httpclient::Response> Do(const base::Context& ctx, const httpclient::Request& req) override {
    if (req.url.rfind("https://127.0.0.1:", 0) != 0 && req.url.rfind("http://127.0.0.1:", 0) != 0) {
      ADD_FAILURE() << "request to a non-loopback address: " << req.url;
      return base::Fail(base::Error::Typed(httpclient::TransferError{httpclient::TransferError::Kind::kConnect},
                                           "refused by the test"));
    }
    return inner_->Do(ctx, req);
  }

 private:
  std::shared_ptr<httpclient::Transport> inner_;
};

class ArtifactManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto app = testsupport::Appliance::Start();
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app).release();
    ::setenv("SSL_CERT_FILE", app_->CAFile().c_str(), 1);
    client_ = new std::shared_ptr<httpclient::Transport>(httpclient::NewHTTPClient());
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    delete app_;
    app_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(app_->Reset());
    char tmpl[] = "/tmp/quorvel-artifact-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    components_ = dir_ + "/components";
    fs::create_directories(dir_ + "/builds");
    bus_ = NewEventBus(nullptr);
    bus_->Subscribe([this](const Event& e) { events_.Add(e); });
  }
  void TearDown() override {
    managers_.clear();
    bus_->Close();
    fs::remove_all(dir_);
  }

  // A distinct executable: the fake component with a trailer naming the build.
  std::string MakeBuild(const std::string& id, std::size_t extra = 0) {
    std::string bytes = ReadAll(QUORVEL_FAKE_COMPONENT);
    bytes += "\nquorvel-test-build " + id + "\n" + std::string(extra, 'x');
    std::string path = dir_ + "/builds/" + id;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static base::Result<base::Json> AdminPost(const std::string& path, const base::Json& body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = app_->AdminURL() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    auto resp = (*client_)->Do(base::Context::Background(), req);
    if (!resp) return base::Fail(resp.error());
    if (resp->status != 200) return base::Failf("admin {} answered {}: {}", path, resp->status, resp->body);
    return base::ParseJson(resp->body);
  }

  // Bytes the update server wrote per artifact request.
  static std::vector<std::int64_t> SentBytes() {
    std::vector<std::int64_t> out;
    httpclient::Request req;
    req.url = app_->AdminURL() + "/updates/sent";
    auto resp = (*client_)->Do(base::Context::Background(), req);
    EXPECT_TRUE(resp && resp->status == 200);
    if (!resp || resp->status != 200) return out;
    auto j = base::ParseJson(resp->body);
    EXPECT_TRUE(j && j->is_array());
    if (!j || !j->is_array()) return out;
    for (const auto& e : *j) out.push_back(e["sent"].get<std::int64_t>());
    return out;
  }

  // Publishes build `id` (file from MakeBuild unless `spec` names one).
  base::Json Publish(const std::string& id, base::Json spec = base::Json::object()) {
    if (!spec.contains("file") && !spec.contains("data_b64")) spec["file"] = MakeBuild(id);
    spec["component"] = kComponent;
    spec["build_id"] = id;
    spec["artifact"] = kArtifact;
    if (!spec.contains("version")) spec["version"] = "1.0." + id;
    spec["base_url"] = app_->BaseURL();
    auto r = AdminPost("/updates/release", spec);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : base::Json();
  }

  ArtifactConfig Config() {
    ArtifactConfig c;
    c.component = kComponent;
    c.base_url = app_->BaseURL() + "/updates/stable/" + kComponent;
    c.manifest_path = "manifest.json";
    c.binary_name = kBinary;
    c.component_dir = components_;
    c.http_client = std::make_shared<LoopbackOnly>(*client_);
    c.event_bus = bus_;
    c.artifact_name = [](std::string_view os, std::string_view arch) -> base::Result<std::string> {
      if (os != "linux" && os != "windows") return base::Failf("unsupported system {}", os);
      (void)arch;
      return std::string(kArtifact);
    };
    c.retry_delay_unit = 10ms;
    c.user_agent = "quorvel-agent-test/1";
    return c;
  }

  std::shared_ptr<ArtifactManager> Manager(ArtifactConfig c) {
    auto m = NewArtifactManager(std::move(c));
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return nullptr;
    managers_.push_back(*m);
    return *m;
  }

  // Check, download and activate the release the manifest names now.
  void Install(ArtifactManager& m) {
    m.InvalidateManifestCache();
    auto got = m.EnsureLatest(base::Context::Background());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    auto active = m.ActivatePendingUpdate();
    ASSERT_TRUE(active) << active.error().message();
  }

  std::vector<base::Json> ArtifactRequests() {
    auto log = app_->Requests("updates_artifact");
    EXPECT_TRUE(log);
    std::vector<base::Json> out;
    if (log) {
      for (const auto& r : *log) out.push_back(r);
    }
    return out;
  }

  // Names in the component directory.
  std::vector<std::string> DirNames() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(components_, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The build a file of MakeBuild belongs to ("" when it is none).
  static std::string TrailerID(const std::string& path) {
    const std::string bytes = ReadAll(path);
    const std::string mark = "\nquorvel-test-build ";
    auto at = bytes.rfind(mark);
    if (at == std::string::npos) return {};
    at += mark.size();
    return bytes.substr(at, bytes.find('\n', at) - at);
  }

  // What a manager that starts now finds, checked for the invariants that
  // hold after any crash: exactly one runnable active executable, the
  // build-ID file and the manager naming its build, every versioned file
  // holding the build of its name, no switch, work or temporary file left.
  // Returns the active build.
  std::string CheckAfterRestart(ArtifactConfig cfg) {
    cfg.interrupt_before = nullptr;
    auto m = Manager(cfg);
    if (m == nullptr) return {};
    const std::string active = TrailerID(Active());
    EXPECT_FALSE(active.empty()) << "no active executable of a known build";
    EXPECT_EQ(::access(Active().c_str(), X_OK), 0);
    EXPECT_EQ(ReadAll(BuildIDFile()), active);
    EXPECT_EQ(m->CurrentVersion().build_id, active);
    for (const auto& name : DirNames()) {
      EXPECT_NE(name.front(), '.') << name;
      EXPECT_FALSE(name.ends_with(".switch")) << name;
      const std::string prefix = std::string(kBinary) + "@";
      if (name.starts_with(prefix) && !name.ends_with(".zst")) {
        EXPECT_EQ(TrailerID(components_ + "/" + name), name.substr(prefix.size())) << name;
      }
    }
    return active;
  }

  std::string Active() const { return components_ + "/" + kBinary; }
  std::string BuildIDFile() const { return components_ + "/" + kBinary + ".buildid"; }

  static testsupport::Appliance* app_;
  static std::shared_ptr<httpclient::Transport>* client_;
  std::string dir_, components_;
  std::shared_ptr<EventBus> bus_;
  Events events_;
  std::vector<std::shared_ptr<ArtifactManager>> managers_;
};

testsupport::Appliance* ArtifactManagerTest::app_ = nullptr;
std::shared_ptr<httpclient::Transport>* ArtifactManagerTest::client_ = nullptr;

TEST_F(ArtifactManagerTest, InstallsTheCompressedArtifactAndActivatesIt) {
  // The compressed entry is listed second and still chosen.
  Publish("b1", {{"forms", {"plain", "zst"}}});
  auto m = Manager(Config());
  EXPECT_EQ(m->CurrentBinaryPath(), "");
  auto got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  EXPECT_TRUE(m->HasPendingUpdate());
  auto requests = ArtifactRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], std::string("/updates/stable/reporter/b1/") + kArtifact + ".zst");
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "quorvel-agent-test/1");
  // The verified download waits under its versioned name.
  EXPECT_EQ(DirNames(), std::vector<std::string>{"quorvel-reporter@b1"});
  EXPECT_EQ(m->CurrentVersion().installed_build_ids, std::vector<std::string>{"b1"});

  auto active = m->ActivatePendingUpdate();
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(*active, Active());
  EXPECT_TRUE(ReadAll(Active()) == ReadAll(dir_ + "/builds/b1"));
  EXPECT_EQ(::access(Active().c_str(), X_OK), 0);
  // The installed file really runs.
  std::string cmd = "QUORVEL_FAKE_EXIT_AFTER_MS=0 '" + Active() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadAll(BuildIDFile()), "b1");
  auto status = m->CurrentVersion();
  EXPECT_EQ(status.build_id, "b1");
  EXPECT_EQ(status.version, "1.0.b1");
  EXPECT_EQ(status.binary_path, Active());
  EXPECT_FALSE(status.last_check.IsZero());
  ASSERT_TRUE(events_.WaitFor(EventType::kArtifactReady));
  EXPECT_EQ(events_.Types(), (std::vector<EventType>{EventType::kUpdateFound, EventType::kArtifactReady}));
  EXPECT_EQ(events_.All()[1].build_id, "b1");
  EXPECT_EQ(events_.All()[1].runner, kComponent);

  // Up to date: no further download, also after the cache is dropped.
  m->InvalidateManifestCache();
  got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(ArtifactRequests().size(), 1u);
  EXPECT_FALSE(m->ActivatePendingUpdate());

  // A new manager over the same directory recognises the build.
  auto again = Manager(Config());
  EXPECT_EQ(again->CurrentVersion().build_id, "b1");
  EXPECT_EQ(again->CurrentBinaryPath(), Active());
}

TEST_F(ArtifactManagerTest, RefusesArtifactsThatFailVerification) {
  const std::string wrong_b2(128, 'a');
  const std::string wrong_sha(64, 'b');
  struct Case {
    const char* name;
    base::Json spec;
    std::function<void(ArtifactConfig&)> tweak;
    bool want_ok;
    std::size_t want_requests;
  };
  const std::string zst = std::string(kArtifact) + ".zst";
  const Case cases[] = {
      {"wrong served blake2b", {{"entry", {{zst, {{"b2sum", wrong_b2}}}}}}, nullptr, false, 1},
      {"wrong served sha256 only", {{"entry", {{zst, {{"b2sum", nullptr}, {"checksum", wrong_sha}}}}}}, nullptr, false, 1},
      {"right blake2b, wrong sha256", {{"entry", {{zst, {{"checksum", wrong_sha}}}}}}, nullptr, true, 1},
      {"wrong decompressed blake2b",
       {{"entry", {{zst, {{"b2sum", nullptr}, {"checksum", nullptr}, {"b2sum_decompressed", "blake2b:" + wrong_b2}}}}}},
       nullptr, false, 1},
      {"wrong decompressed sha256",
       {{"entry", {{zst, {{"b2sum_decompressed", nullptr}, {"checksum_decompressed", wrong_sha}}}}}}, nullptr, false, 1},
      {"no digest at all",
       {{"forms", {"plain"}}, {"entry", {{kArtifact, {{"b2sum", nullptr}, {"checksum", nullptr}}}}}}, nullptr, false, 0},
      {"plain artifact over plain HTTP",
       {{"forms", {"plain"}}, {"entry", {{kArtifact, {{"url", "http://198.51.100.7/b1/artifact"}}}}}}, nullptr, false, 0},
      // "127.1" is not a loopback address to the agent (the settings refuse it too).
      {"plain artifact over plain HTTP to a short address form",
       {{"forms", {"plain"}}, {"entry", {{kArtifact, {{"url", "HTTP://127.1/b1/artifact"}}}}}}, nullptr, false, 0},
      {"declared size above the limit", {{"forms", {"plain"}}}, [](ArtifactConfig& c) { c.max_download_bytes = 4096; },
       false, 0},
      {"undeclared plain body above the limit",
       {{"forms", {"plain"}}, {"omit_sizes", true}, {"serve", {{kArtifact, {{"no_length", true}}}}}},
       [](ArtifactConfig& c) { c.max_download_bytes = 4096; }, false, 1},
      {"undeclared decoded size above the limit", {{"omit_sizes", true}},
       [](ArtifactConfig& c) { c.max_download_bytes = 64 << 10; }, false, 1},
      {"decoded beyond the declared size", {{"entry", {{zst, {{"size_decompressed", 1000}}}}}}, nullptr, false, 1},
      // Twice this size does not fit in 64 bits.
      {"declared decoded size at the integer limit",
       {{"entry", {{zst, {{"size_decompressed", std::numeric_limits<std::int64_t>::max()}}}}}}, nullptr, false, 0},
      {"served file cut short", {{"serve", {{zst, {{"truncate", 2000}}}}}}, nullptr, false, 3},
      {"verify hook refuses", base::Json::object(),
       [](ArtifactConfig& c) { c.verify_hook = [](const std::string&) { return base::Status(base::Fail("unsigned")); }; },
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app_->Reset());
    fs::remove_all(components_);
    Publish("b1", c.spec);
    ArtifactConfig cfg = Config();
    if (c.tweak) c.tweak(cfg);
    auto m = Manager(cfg);
    const auto before = events_.All().size();
    auto got = m->EnsureLatest(base::Context::Background());
    EXPECT_EQ(ArtifactRequests().size(), c.want_requests);
    if (c.want_ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_FALSE(m->HasPendingUpdate());
    // Nothing is left behind, neither a listed build nor a work file.
    EXPECT_EQ(DirNames(), std::vector<std::string>{}) << got.error().message();
    EXPECT_TRUE(m->CurrentVersion().installed_build_ids.empty());
    ASSERT_TRUE(events_.WaitUntil([&](const std::vector<Event>& all) {
      return all.size() > before && all.back().type == EventType::kArtifactFailed;
    }));
    auto all = events_.All();
    EXPECT_EQ(all.back().build_id, "b1");
    EXPECT_FALSE(all.back().error.empty());
  }
}

TEST_F(ArtifactManagerTest, RetriesTransientFailuresOnly) {
  struct Case {
    const char* name;
    base::Json answers;
    bool want_ok;
    std::size_t want_requests;
  };
  const Case cases[] = {
      {"503, 503, then the file", base::Json::parse(R"([{"status": 503}, {"status": 503}])"), true, 3},
      {"404 is final", base::Json::parse(R"([{"status": 404}])"), false, 1},
      // The transport itself may resend once on a reused connection: count not checked.
      {"dropped twice, then the file", base::Json::parse(R"([{"drop": true}, {"drop": true}])"), true, 0},
      {"429 three times", base::Json::parse(R"([{"status": 429, "times": 3}])"), false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app_->Reset());
    fs::remove_all(components_);
    Publish("b1");
    ASSERT_TRUE(app_->Script("updates_artifact", c.answers));
    ArtifactConfig cfg = Config();
    cfg.retry_delay_unit = 100ms;
    auto m = Manager(cfg);
    auto got = m->EnsureLatest(base::Context::Background());
    auto requests = ArtifactRequests();
    if (c.want_requests == 0) {
      requests.clear();
    } else {
      ASSERT_EQ(requests.size(), c.want_requests);
    }
    // Waits of 1 and 4 delay units between the attempts.
    for (std::size_t i = 1; i < requests.size(); ++i) {
      double gap = requests[i]["time"].get<double>() - requests[i - 1]["time"].get<double>();
      EXPECT_GE(gap, 0.1 * static_cast<double>(i * i) - 0.01) << "before attempt " << i + 1;
    }
    EXPECT_EQ(got.has_value(), c.want_ok) << (got ? "" : got.error().message());
    if (!c.want_ok) {
      EXPECT_TRUE(DirNames().empty());
      EXPECT_TRUE(events_.WaitFor(EventType::kArtifactFailed));
    }
  }
}

TEST_F(ArtifactManagerTest, InterruptedDownloadIsNeverListed) {
  // A slow body: the partial file exists for a while under its work name.
  Publish("b1", {{"forms", {"plain"}},
                 {"file", MakeBuild("b1", 4 << 20)},
                 {"serve", {{kArtifact, {{"chunk_bytes", 64 << 10}, {"chunk_delay_ms", 20}}}}}});
  auto m = Manager(Config());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<bool>> result;
  std::thread t([&, ctx = ctx] { result = m->EnsureLatest(ctx); });
  bool saw_partial = false;
  for (int i = 0; i < 500 && !saw_partial; ++i) {
    for (const auto& name : DirNames()) {
      if (name.find("download") != std::string::npos && fs::file_size(components_ + "/" + name) > 0) saw_partial = true;
    }
    if (!saw_partial) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(saw_partial);
  EXPECT_TRUE(m->CurrentVersion().installed_build_ids.empty());
  cancel();
  t.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_TRUE(DirNames().empty());

  // A connection that breaks mid-body, with a single attempt.
  ASSERT_TRUE(AdminPost("/updates/serve", {{"component", kComponent},
                                            {"build_id", "b1"},
                                            {"name", kArtifact},
                                            {"serve", {{"drop_after", 100000}}}}));
  ArtifactConfig one = Config();
  one.download_attempts = 1;
  auto m2 = Manager(one);
  EXPECT_FALSE(m2->EnsureLatest(base::Context::Background()));
  EXPECT_TRUE(DirNames().empty());
}

TEST_F(ArtifactManagerTest, ABodyThatCannotBeUsedIsNotReadToItsEnd) {
  // A 64 MiB body at the compressed name that is not zstd at all.
  const std::string zst = std::string(kArtifact) + ".zst";
  Publish("b1", {{"omit_sizes", true}, {"serve", {{zst, {{"fill", 64 << 20}}}}}});
  ArtifactConfig cfg = Config();
  cfg.max_download_bytes = 256 << 10;
  cfg.download_attempts = 1;
  auto m = Manager(cfg);
  auto got = m->EnsureLatest(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(DirNames().empty());
  auto sent = SentBytes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LT(sent[0], std::int64_t{16} << 20) << got.error().message();
}

TEST_F(ArtifactManagerTest, ManifestHasAnOverallLimitDownloadsOnlyASpeedLimit) {
  const std::string file = MakeBuild("b1", 256 << 10);
  const auto size = static_cast<std::int64_t>(fs::file_size(file));
  struct Case {
    const char* name;
    base::Json serve;            // behaviour of the plain artifact
    base::Json manifest_script;  // answers of the manifest endpoint (null: none)
    std::function<void(ArtifactConfig&)> tweak;
    bool want_ok;
  };
  // Long enough for a TLS handshake on a loaded machine under a sanitizer.
  const auto tight_manifest = [](ArtifactConfig& c) { c.manifest_timeout = 1s; };
  const Case cases[] = {
      {"manifest above its size cap", base::Json::object(), nullptr,
       [](ArtifactConfig& c) { c.manifest_max_bytes = 100; }, false},
      {"manifest slower than its limit", base::Json::object(),
       base::Json::parse(R"([{"delay_ms": 2500, "pass": true}])"), tight_manifest, false},
      // About 1.8 s of steady transfer, longer than the manifest's limit.
      {"download longer than the manifest limit", {{"chunk_bytes", size / 12 + 1}, {"chunk_delay_ms", 150}}, nullptr,
       tight_manifest, true},
      // About 80 KB/s where 10 MB/s are required for one second.
      {"download below the speed limit", {{"chunk_bytes", 4096}, {"chunk_delay_ms", 50}}, nullptr,
       [](ArtifactConfig& c) {
         c.download_low_speed_bytes = 10 << 20;
         c.download_low_speed_time = 1s;
         c.download_attempts = 1;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app_->Reset());
    fs::remove_all(components_);
    Publish("b1", {{"forms", {"plain"}}, {"file", file}, {"serve", {{kArtifact, c.serve}}}});
    if (!c.manifest_script.is_null()) {
      ASSERT_TRUE(app_->Script("updates_manifest", c.manifest_script));
    }
    ArtifactConfig cfg = Config();
    c.tweak(cfg);
    auto m = Manager(cfg);
    auto got = m->EnsureLatest(base::Context::Background());
    if (c.want_ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(DirNames().empty()) << got.error().message();
  }
}

TEST_F(ArtifactManagerTest, UpgradeKeepsThePreviousBuildAndPrunes) {
  ArtifactConfig cfg = Config();
  cfg.keep_versions = 2;
  cfg.compress_replaced = true;
  auto m = Manager(cfg);
  Publish("b1");
  Install(*m);
  Publish("b2");
  Install(*m);
  ASSERT_TRUE(m->WaitBackground(10s));
  EXPECT_EQ(ReadAll(BuildIDFile()), "b2");
  EXPECT_TRUE(ReadAll(Active()) == ReadAll(dir_ + "/builds/b2"));
  // The replaced build is kept compressed, and it still decodes to b1.
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"quorvel-reporter", "quorvel-reporter.buildid",
                                                   "quorvel-reporter@b1.zst"}));
  ASSERT_TRUE(DecompressFile(components_ + "/quorvel-reporter@b1.zst", dir_ + "/b1.check"));
  EXPECT_TRUE(ReadAll(dir_ + "/b1.check") == ReadAll(dir_ + "/builds/b1"));

  for (const char* id : {"b3", "b4", "b5", "b6"}) {
    Publish(id);
    Install(*m);
    ASSERT_TRUE(m->WaitBackground(10s));
    auto others = m->CurrentVersion().installed_build_ids;
    EXPECT_LE(others.size(), 2u) << id;
  }
  EXPECT_EQ(m->CurrentVersion().build_id, "b6");
  EXPECT_EQ(m->CurrentVersion().installed_build_ids, (std::vector<std::string>{"b5", "b4"}));
}

TEST_F(ArtifactManagerTest, CrashInsideTheWindowRollsBackAndRemembersTheBuild) {
  base::FakeClock clock;
  ArtifactConfig cfg = Config();
  cfg.rollback_window = 10min;
  cfg.clock = &clock;
  cfg.hash_identity = false;
  auto m = Manager(cfg);
  Publish("b1");
  Install(*m);
  EXPECT_FALSE(m->CrashRollbackDue());  // first install: nothing to go back to
  auto none = m->NotifyCrash();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  Publish("b2");
  Install(*m);
  clock.Advance(9min);
  EXPECT_TRUE(m->CrashRollbackDue());
  auto restored = m->NotifyCrash();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, "b1");
  EXPECT_TRUE(ReadAll(Active()) == ReadAll(dir_ + "/builds/b1"));
  EXPECT_EQ(::access(Active().c_str(), X_OK), 0);
  EXPECT_EQ(ReadAll(BuildIDFile()), "b1");
  auto status = m->CurrentVersion();
  EXPECT_EQ(status.build_id, "b1");
  EXPECT_EQ(status.version, "1.0.b1");
  EXPECT_EQ(m->RejectedBuildIDs(), std::vector<std::string>{"b2"});
  ASSERT_TRUE(events_.WaitFor(EventType::kCrashRollback));
  auto types = events_.Types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], EventType::kRolledBack);
  EXPECT_EQ(types.back(), EventType::kCrashRollback);
  EXPECT_EQ(events_.All().back().build_id, "b1");
  // A second crash of the restored build does not roll back again.
  auto second = m->NotifyCrash();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "");

  // The crashed build is not fetched again while the manifest names it,
  // also by a manager started later.
  const auto downloads = ArtifactRequests().size();
  m->InvalidateManifestCache();
  auto got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  auto restarted = Manager(cfg);
  EXPECT_EQ(restarted->CurrentVersion().build_id, "b1");
  got = restarted->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(ArtifactRequests().size(), downloads);

  // A new release is taken; the crashed build stays remembered.
  managers_.pop_back();
  Publish("b3");
  Install(*m);
  EXPECT_EQ(m->CurrentVersion().build_id, "b3");
  EXPECT_EQ(m->RejectedBuildIDs(), std::vector<std::string>{"b2"});
  // Outside the window a crash changes nothing.
  clock.Advance(11min);
  auto late = m->NotifyCrash();
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, "");
  EXPECT_EQ(m->CurrentVersion().build_id, "b3");
}

TEST_F(ArtifactManagerTest, BuildsThatCrashedStayRejectedWhenTheManifestAlternates) {
  base::FakeClock clock;
  ArtifactConfig cfg = Config();
  cfg.rollback_window = 10min;
  cfg.clock = &clock;
  cfg.remembered_rejections = 2;
  auto m = Manager(cfg);
  Publish("b1");
  Install(*m);
  // b2 and b3 each crash right after their activation.
  for (const char* id : {"b2", "b3"}) {
    Publish(id);
    Install(*m);
    auto restored = m->NotifyCrash();
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(*restored, "b1");
  }
  EXPECT_EQ(m->RejectedBuildIDs(), (std::vector<std::string>{"b2", "b3"}));
  // The manifest goes back and forth between them: neither is fetched again,
  // also not by a manager started later.
  const auto downloads = ArtifactRequests().size();
  for (const char* id : {"b2", "b3", "b2"}) {
    Publish(id);
    for (auto* mm : {m.get(), Manager(cfg).get()}) {
      mm->InvalidateManifestCache();
      auto got = mm->EnsureLatest(base::Context::Background());
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(*got) << id;
    }
  }
  EXPECT_EQ(ArtifactRequests().size(), downloads);
  EXPECT_EQ(m->CurrentVersion().build_id, "b1");

  // The set is bounded: a third crashing build pushes the oldest out.
  Publish("b4");
  Install(*m);
  ASSERT_TRUE(m->NotifyCrash());
  EXPECT_EQ(m->RejectedBuildIDs(), (std::vector<std::string>{"b3", "b4"}));
  EXPECT_EQ(ReadAll(components_ + "/quorvel-reporter.rejected"), "b3\nb4\n");
  Publish("b2");
  m->InvalidateManifestCache();
  auto got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

// Stops an activation and a rollback before each of their steps in turn,
// as a crash there would, and starts a new manager on what is left.
TEST_F(ArtifactManagerTest, ActivationAndRollbackSurviveACrashAtEveryStep) {
  base::FakeClock clock;
  int stop_at = 0, calls = 0;
  bool armed = false;
  std::vector<std::string> steps;
  ArtifactConfig cfg = Config();
  cfg.rollback_window = 10min;
  cfg.clock = &clock;
  cfg.compress_replaced = true;
  cfg.interrupt_before = [&](std::string_view step) {
    if (!armed) return false;
    steps.emplace_back(step);
    return calls++ == stop_at;
  };
  struct Kind {
    const char* name;
    bool rollback;
  };
  for (const Kind kind : {Kind{"activation", false}, Kind{"rollback", true}}) {
    for (stop_at = 0;; ++stop_at) {
      SCOPED_TRACE(fmt::format("{} stopped before step {}", kind.name, stop_at));
      fs::remove_all(components_);
      managers_.clear();
      armed = false;
      auto m = Manager(cfg);
      Publish("b1");
      Install(*m);
      Publish("b2");
      if (kind.rollback) Install(*m);
      ASSERT_TRUE(m->WaitBackground(10s));  // b1 is now kept compressed only
      if (!kind.rollback) {
        m->InvalidateManifestCache();
        ASSERT_TRUE(m->EnsureLatest(base::Context::Background()));
      }
      armed = true;
      calls = 0;
      steps.clear();
      bool completed = false;
      if (kind.rollback) {
        auto r = m->NotifyCrash();
        completed = r && *r == "b1";
      } else {
        completed = m->ActivatePendingUpdate().has_value();
      }
      armed = false;
      ASSERT_TRUE(m->WaitBackground(10s));
      const std::string want_done = kind.rollback ? "b1" : "b2";
      const std::string active = CheckAfterRestart(cfg);
      if (completed) {
        EXPECT_EQ(active, want_done);
        EXPECT_GE(stop_at, 4);  // every step was interrupted once
        break;
      }
      // Interrupted: either undone or completed by the new manager.
      const std::string other = kind.rollback ? "b2" : "b1";
      EXPECT_TRUE(active == want_done || active == other) << active;
      // Both builds are still there to run.
      auto available = [&](const std::string& id) {
        return active == id || fs::exists(m->VersionedPath(id)) || fs::exists(m->VersionedPath(id) + ".zst");
      };
      EXPECT_TRUE(available("b1"));
      EXPECT_TRUE(available("b2"));
      if (kind.rollback && active == "b1") {
        // A completed rollback remembers the crashed build.
        EXPECT_EQ(managers_.back()->RejectedBuildIDs(), std::vector<std::string>{"b2"}) << steps.back();
      }
      ASSERT_LT(stop_at, 20);
    }
  }
}

// The kill loop's child: this test binary run again with the loop's
// directory and update server in its environment. It installs the builds
// the manifest names in turn, rolling every other one back, until it is
// killed (or after a bounded time). Without that environment it does nothing.
constexpr char kKillDirVar[] = "QUORVEL_TEST_ARTIFACT_KILL_DIR";
constexpr char kKillBaseVar[] = "QUORVEL_TEST_ARTIFACT_KILL_BASE";

TEST(ArtifactKillLoopChild, SwitchesBuildsUntilKilled) {
  const char* dir = std::getenv(kKillDirVar);
  const char* base_url = std::getenv(kKillBaseVar);
  if (dir == nullptr || base_url == nullptr) return;
  ArtifactConfig c;
  c.component = kComponent;
  c.base_url = base_url;
  c.manifest_path = "manifest.json";
  c.binary_name = kBinary;
  c.component_dir = dir;
  c.http_client = std::make_shared<LoopbackOnly>(httpclient::NewHTTPClient());
  c.artifact_name = [](std::string_view, std::string_view) -> base::Result<std::string> { return std::string(kArtifact); };
  c.retry_delay_unit = 10ms;
  c.rollback_window = 1h;
  c.compress_replaced = true;
  c.keep_versions = 2;
  // A pause before each step widens the windows a kill can land in.
  c.interrupt_before = [](std::string_view) {
    std::this_thread::sleep_for(2ms);
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    // The manifest comes back to builds rolled back before.
    std::error_code ec;
    fs::remove(std::string(dir) + "/" + kBinary + ".rejected", ec);
    auto m = NewArtifactManager(c);
    ASSERT_TRUE(m);
    auto got = (*m)->EnsureLatest(base::Context::Background());
    if (!got || !*got) continue;
    if ((*m)->ActivatePendingUpdate() && i % 2 == 0) (void)(*m)->NotifyCrash();
  }
}

// kill -9 at random moments of activations, rollbacks, compressions and
// downloads: the next manager always finds one runnable active executable
// of a known build, a build-ID file naming it and no file left over.
TEST_F(ArtifactManagerTest, KillNineDuringSwitchesLeavesOneRunnableBuild) {
  ArtifactConfig cfg = Config();
  for (const char* id : {"b1", "b2", "b3", "b4"}) Publish(id);
  Install(*Manager(cfg));
  ASSERT_TRUE(AdminPost("/updates/rotate", {{"component", kComponent}, {"build_ids", {"b1", "b2", "b3", "b4"}}}));
  managers_.clear();

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  testsupport::ScopedEnv env;
  env.Set(kKillDirVar, components_);
  env.Set(kKillBaseVar, cfg.base_url);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(20, 400);
  int interrupted = 0;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    {
      testsupport::Child child(self, {"--gtest_filter=ArtifactKillLoopChild.*"});
      ASSERT_GT(child.pid(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    }  // killed with SIGKILL and reaped
    if (fs::exists(components_ + "/" + kBinary + ".switch")) ++interrupted;
    CheckAfterRestart(cfg);
    const std::string run = "QUORVEL_FAKE_EXIT_AFTER_MS=0 '" + Active() + "'";
    EXPECT_EQ(std::system(run.c_str()), 0);
    managers_.clear();
  }
  // The children did switch builds.
  EXPECT_GT(ArtifactRequests().size(), 1u);
  std::printf("kill loop: %d of 15 kills interrupted an activation or rollback\n", interrupted);
}

TEST_F(ArtifactManagerTest, RollbackPrefersThePreviousBuildAndReadsTheCurrentOneAtActivation) {
  base::FakeClock clock;
  ArtifactConfig cfg = Config();
  cfg.rollback_window = 10min;
  cfg.clock = &clock;
  cfg.compress_replaced = true;
  auto m = Manager(cfg);
  Publish("b1");
  Install(*m);
  Publish("b2");
  Install(*m);
  // b3 downloaded while b2 runs; b2 then crashes and b1 comes back.
  Publish("b3");
  m->InvalidateManifestCache();
  auto got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE(m->WaitBackground(10s));
  // The newest other file is the b3 download, never run; the rollback takes
  // the previous build b1, which exists only compressed, and decodes it
  // beside the copy.
  auto restored = m->NotifyCrash();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, "b1");
  EXPECT_TRUE(fs::exists(components_ + "/quorvel-reporter@b1.zst"));
  EXPECT_TRUE(ReadAll(Active()) == ReadAll(dir_ + "/builds/b1"));

  // Activating b3 now replaces b1, the build that runs, not the crashed b2
  // named when the download began; a crash of b3 goes back to b1.
  auto active = m->ActivatePendingUpdate();
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_TRUE(m->WaitBackground(10s));
  EXPECT_TRUE(fs::exists(components_ + "/quorvel-reporter@b2"));
  restored = m->NotifyCrash();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, "b1");
  EXPECT_TRUE(ReadAll(Active()) == ReadAll(dir_ + "/builds/b1"));
}

TEST_F(ArtifactManagerTest, ManifestProblems) {
  auto m = Manager(Config());
  // Nothing installed: failures are errors with an event without build ID.
  struct Case {
    const char* name;
    base::Json answers;
  };
  const Case cases[] = {
      {"unavailable", base::Json::parse(R"([{"status": 503}])")},
      {"not JSON", base::Json::parse(R"([{"status": 200, "body": "<html>"}])")},
      {"bad time", base::Json::parse(R"([{"status": 200, "body": {"timestamp": "yesterday", "components": {}}}])")},
      {"no release of the component", base::Json::parse(R"([{"status": 200, "body": {"components": {}}}])")},
      {"invalid build ID",
       base::Json::parse(R"([{"status": 200, "body": {"components": {"reporter": {"build_id": "a b"}}}}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app_->Script("updates_manifest", c.answers));
    m->InvalidateManifestCache();
    const auto before = events_.All().size();
    auto got = m->EnsureLatest(base::Context::Background());
    ASSERT_FALSE(got);
    ASSERT_TRUE(events_.WaitUntil([&](const std::vector<Event>& all) { return all.size() > before; }));
    auto all = events_.All();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().type, EventType::kArtifactFailed);
  }

  // Installed: a failed fetch is only recorded.
  Publish("b1");
  Install(*m);
  ASSERT_TRUE(app_->Script("updates_manifest", base::Json::parse(R"([{"status": 503}])")));
  m->InvalidateManifestCache();
  auto got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_NE(m->CurrentVersion().last_error.find("HTTP 503"), std::string::npos);

  // Within the time-to-live no request is made at all.
  const auto manifests = app_->Requests("updates_manifest")->size();
  got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got);
  got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(app_->Requests("updates_manifest")->size(), manifests + 1);
}

TEST_F(ArtifactManagerTest, RefusesBuildIDsThatNameTheDirectorysOwnFiles) {
  // "quorvel-reporter@b1.zst" would be taken for a compressed b1, "@b1.bak"
  // and "@b1.buildid" would never be listed (nor pruned).
  for (const char* id : {"b1.zst", "b1.bak", "b1.buildid", "b1.rejected", "b1.ZST"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(app_->Reset());
    fs::remove_all(components_);
    Publish(id);
    auto m = Manager(Config());
    const auto before = events_.All().size();
    auto got = m->EnsureLatest(base::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("ends in"), std::string::npos) << got.error().message();
    EXPECT_TRUE(ArtifactRequests().empty());
    EXPECT_TRUE(DirNames().empty());
    ASSERT_TRUE(events_.WaitUntil([&](const std::vector<Event>& all) { return all.size() > before; }));
    EXPECT_EQ(events_.All().back().type, EventType::kArtifactFailed);
  }
}

TEST_F(ArtifactManagerTest, RefusesWhenTheDiskIsTooSmall) {
  auto free = os::FreeDiskSpace(dir_);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(os::FreeDiskSpace(dir_ + "/missing"));
  // Twice the declared decompressed size must be free: declare as much as is
  // free now (other tests may free some space meanwhile, never that much).
  const auto declared = static_cast<std::int64_t>(*free);
  Publish("b1", {{"entry", {{std::string(kArtifact) + ".zst", {{"size_decompressed", declared}}}}}});
  ArtifactConfig cfg = Config();
  cfg.max_download_bytes = std::numeric_limits<std::int64_t>::max() / 4;
  auto m = Manager(cfg);
  auto got = m->EnsureLatest(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("disk space"), std::string::npos) << got.error().message();
  EXPECT_TRUE(ArtifactRequests().empty());
}

TEST_F(ArtifactManagerTest, ScanRecognisesTheInstalledBuild) {
  // Two versioned files of the active file's size; only b1 has its bytes.
  const std::string b1 = ReadAll(MakeBuild("b1"));
  std::string b2 = b1;
  b2.back() = 'y';
  fs::create_directories(components_);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(components_ + "/" + name, std::ios::binary) << bytes;
  };
  write("quorvel-reporter", b1);
  write("quorvel-reporter@b1", b1);
  write("quorvel-reporter@b2", b2);
  fs::last_write_time(components_ + "/quorvel-reporter@b1", fs::file_time_type::clock::now() - 1h);
  // Never listed: backups, the build-ID file, another component, bad IDs, work files.
  write("quorvel-reporter.bak", b1);
  write("quorvel-monitoring@m1", b1);
  write("quorvel-reporter@" + std::string(65, 'a'), b1);
  write("quorvel-reporter@has space", b1);
  write(".quorvel-reporter.download-1-1", b1);
  auto m = Manager(Config());
  auto status = m->CurrentVersion();
  EXPECT_EQ(status.build_id, "b1");
  EXPECT_EQ(status.binary_path, Active());
  EXPECT_EQ(status.version, "");
  EXPECT_EQ(status.installed_build_ids, (std::vector<std::string>{"b2", "b1"}));
  EXPECT_EQ(ReadAll(BuildIDFile()), "b1");
  EXPECT_FALSE(fs::exists(components_ + "/.quorvel-reporter.download-1-1"));

  // The build-ID file comes first.
  write("quorvel-reporter.buildid", "b2\n");
  EXPECT_EQ(Manager(Config())->CurrentVersion().build_id, "b2");
  // No source at all leaves the ID empty.
  fs::remove(BuildIDFile());
  fs::remove(components_ + "/quorvel-reporter@b1");
  EXPECT_EQ(Manager(Config())->CurrentVersion().build_id, "");
}

TEST_F(ArtifactManagerTest, HashIdentityRecognisesTheInstalledBytes) {
  base::FakeClock clock;
  ArtifactConfig cfg = Config();
  cfg.hash_identity = true;
  cfg.rollback_window = 10min;
  cfg.clock = &clock;
  auto m = Manager(cfg);
  Publish("b1");
  Install(*m);
  // Same build ID but other bytes: downloaded again; same bytes: up to date.
  Publish("b1", {{"file", MakeBuild("b1-rebuilt")}});
  m->InvalidateManifestCache();
  auto got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  auto active = m->ActivatePendingUpdate();
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_TRUE(ReadAll(Active()) == ReadAll(dir_ + "/builds/b1-rebuilt"));
  m->InvalidateManifestCache();
  got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  // After a rollback the identity describes the restored bytes: when the
  // manifest names that build again, nothing is downloaded.
  Publish("b2");
  Install(*m);
  auto restored = m->NotifyCrash();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, "b1");
  EXPECT_EQ(m->CurrentVersion().version, "1.0.b1");
  const auto downloads = ArtifactRequests().size();
  Publish("b1", {{"file", dir_ + "/builds/b1-rebuilt"}});
  m->InvalidateManifestCache();
  got = m->EnsureLatest(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_EQ(ArtifactRequests().size(), downloads);
}

TEST(ArtifactConfigTest, RequiredSettingsInOrder) {
  ArtifactConfig full;
  full.component = "c";
  full.base_url = "https://127.0.0.1:1/u";
  full.manifest_path = "m.json";
  full.binary_name = "quorvel-c";
  full.component_dir = "/nonexistent-quorvel-dir";
  full.artifact_name = [](std::string_view, std::string_view) -> base::Result<std::string> { return "a"; };
  struct Case {
    const char* name;
    std::function<void(ArtifactConfig&)> clear;
    const char* want;
  };
  const Case cases[] = {
      {"component", [](ArtifactConfig& c) { c.component.clear(); }, "component"},
      {"base URL and binary name",
       [](ArtifactConfig& c) {
         c.base_url.clear();
         c.binary_name.clear();
       },
       "base URL"},
      {"manifest path", [](ArtifactConfig& c) { c.manifest_path.clear(); }, "manifest path"},
      {"binary name", [](ArtifactConfig& c) { c.binary_name.clear(); }, "binary name"},
      {"component directory", [](ArtifactConfig& c) { c.component_dir.clear(); }, "component directory"},
      {"artifact name", [](ArtifactConfig& c) { c.artifact_name = nullptr; }, "artifact name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArtifactConfig cfg = full;
    c.clear(cfg);
    auto m = NewArtifactManager(cfg);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find(c.want), std::string::npos) << m.error().message();
  }
  auto ok = NewArtifactManager(full);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->CurrentBinaryPath(), "");
  EXPECT_TRUE((*ok)->CurrentVersion().installed_build_ids.empty());
}

TEST(ArtifactRulesTest, BuildIDsAndManifestDecoding) {
  for (const char* ok : {"b1", "0123456789abcdef", "v1.2.3_rc-1", "A"}) EXPECT_TRUE(ValidateBuildID(ok)) << ok;
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a/b"),
                                std::string("a@b"), std::string("\xc3\xa9"), std::string("b.zst"),
                                std::string("b.bak"), std::string("b.buildid"), std::string("b.rejected"),
                                std::string("b.Bak"), std::string(".zst")}) {
    EXPECT_FALSE(ValidateBuildID(bad)) << bad;
  }
  EXPECT_TRUE(ValidateBuildID(std::string(64, 'a')));
  EXPECT_TRUE(ValidateBuildID("b.zst1"));
  EXPECT_TRUE(ValidateBuildID("zst"));

  auto m = models::Decode<ComponentManifest>(R"({"channel": "stable", "timestamp": "2026-01-02T03:04:05Z", "extra": 1,
    "components": {"reporter": {"version": "1.2", "build_id": "b9", "deprecated": true,
      "build_time": "2026-01-01T00:00:00.5+01:00",
      "artifacts": [{"name": "x", "url": "b9/x", "size": 12, "b2sum": "blake2b:AB"}]}}})");
  ASSERT_TRUE(m) << m.error().message();
  const auto& r = m->components.at("reporter");
  EXPECT_EQ(r.build_id, "b9");
  EXPECT_TRUE(r.deprecated);
  ASSERT_EQ(r.artifacts.size(), 1u);
  EXPECT_EQ(r.artifacts[0].size, 12);
  EXPECT_EQ(r.artifacts[0].b2sum, "blake2b:AB");
  // Null releases and null artifact entries are skipped like unknown keys.
  auto nulls = models::Decode<ComponentManifest>(R"({"components": {"monitoring": null, "reporter": {"build_id": "b2",
    "artifacts": [null, {"name": "y", "url": "b2/y"}, null]}}})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->components.count("monitoring"), 0u);
  ASSERT_EQ(nulls->components.at("reporter").artifacts.size(), 1u);
  EXPECT_EQ(nulls->components.at("reporter").artifacts[0].name, "y");
  for (const char* bad : {R"({"timestamp": "2026-13-45"})", R"({"components": []})",
                          R"({"components": {"r": {"artifacts": [{"size": "12"}]}}})",
                          R"({"components": {"r": {"build_time": 5}}})", R"({"components": {"r": 5}})",
                          R"({"components": {"r": {"artifacts": [5]}}})", "[1]", "{"}) {
    EXPECT_FALSE(models::Decode<ComponentManifest>(bad)) << bad;
  }
  // Sizes may come as integral floats; a fraction names the member's path.
  auto floats = models::Decode<ComponentManifest>(
      R"({"components": {"monitoring": {"artifacts": [{"size": 300.0, "size_decompressed": 1e3}]}}})");
  ASSERT_TRUE(floats) << floats.error().message();
  EXPECT_EQ(floats->components.at("monitoring").artifacts[0].size, 300);
  EXPECT_EQ(floats->components.at("monitoring").artifacts[0].size_decompressed, 1000);
  auto fraction = models::Decode<ComponentManifest>(
      R"({"components": {"monitoring": {"artifacts": [{}, {"size": 12.5}]}}})");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().message(),
            "decode release manifest: member \"components.monitoring.artifacts[1].size\" is not an integer: "
            "it has a fractional part");
}

}  // namespace
}  // namespace procrun
