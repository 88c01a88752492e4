/*
 * Tests the container and image facet in two layers. The parsers run on fixture text and literal
 * edge cases, with no process started. The facet itself runs against shell scripts that stand in
 * for the clients on PATH and, for the update check, against a local registry appliance. The fake
 * clients append their arguments to call files, so a test can tell which runtime was asked and
 * whether a cached answer spared the run. Since answers are cached below the test's directory, a
 * test that needs a fresh run clears the cache first.
 */
#include "platform/containers.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "cache/components.h"
#include "httpclient/httpclient.h"
#include "paths/paths.h"
#include "platform/facet_test_support.h"
#include "support/appliance.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using models::ContainerInfo;
using models::ContainerPort;
using models::DockerImage;

// kFixtureDir is an inline variable defined earlier in this unit, so it is initialised before this
// constant is built from it.
const std::string kFix = testsupport::kFixtureDir + "/containers";

// --- Parsers on fixtures ----------------------------------------------------

TEST(ContainerParsers, PortEntries) {
  struct Case {
    const char* entry;
    ContainerPort want;
  };
  const Case cases[] = {
      {"0.0.0.0:8080->80/tcp", {80, 8080, "tcp", "0.0.0.0"}},
      {"80/tcp", {80, 0, "tcp", ""}},
      {"53/udp", {53, 0, "udp", ""}},
      {"[::]:8080->80/tcp", {80, 0, "tcp", ""}},   // an IPv6 host side: no IP, no public port
      {":::8080->80/tcp", {80, 0, "tcp", ""}},
      {"1.2.3.4:x->y/udp", {0, 0, "udp", "1.2.3.4"}},
      {" 127.0.0.1:5432 -> 5432/tcp ", {5432, 5432, "tcp", "127.0.0.1"}},
      {"garbage", {}},
      {"1->2->3/tcp", {}},
      {"8080->80", {0, 0, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ParsePortEntry(c.entry), c.want);
  }
}

TEST(ContainerParsers, PrimaryListing) {
  auto list = ParseContainerLines(testsupport::Fixture("containers/docker_ps.jsonl"), "docker");
  ASSERT_EQ(list.size(), 3u);  // the line that is no JSON and the one of the wrong type are skipped
  const ContainerInfo& web = list[0];
  EXPECT_EQ(web.id, "3f1c0e6b8d2a4f5e9c7b1a0d3e5f7a9b2c4d6e8f0a1b3c5d7e9f1a2b3c4d5e6f");
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.runtime, "docker");
  EXPECT_EQ(web.image, "nginx:1.25");
  EXPECT_EQ(web.state, "running");
  EXPECT_EQ(web.status, "Up 2 hours");
  // This listing yields no start time, so the field stays empty; the second client's parser can
  // fill it.
  EXPECT_EQ(web.started_at, "");
  // Ports keep the order of the listing. The second record has neither IP nor public port, which
  // is what a mapping with an IPv6 host side parses to.
  EXPECT_EQ(web.ports, (std::vector<ContainerPort>{{80, 8080, "tcp", "0.0.0.0"}, {80, 0, "tcp", ""}, {443, 0, "tcp", ""}}));
  EXPECT_EQ(web.labels, (std::map<std::string, std::string>{
                            {"maintainer", "NGINX Docker Maintainers <docker-maint@nginx.com>"},
                            {"com.example.role", "web=front"}}));
  EXPECT_TRUE(web.ip_addresses.empty());
  EXPECT_TRUE(list[1].ports.empty());
  EXPECT_TRUE(list[1].labels.empty());
  EXPECT_EQ(list[1].state, "exited");
  EXPECT_EQ(list[2].id, "c0ffee");
  EXPECT_EQ(list[2].image, "");

  // Labels: entries without '=' are skipped, the first '=' splits.
  auto labels = ParseContainerLines(R"({"ID":"x","Labels":"a=b=c, novalue ,,k=, =v"})", "docker");
  ASSERT_EQ(labels.size(), 1u);
  // Keys are trimmed and may be empty: "a=b=c" gives a -> "b=c", "k=" gives k -> "", and " =v"
  // gives "" -> "v". The word without '=' and the empty entry between two commas leave nothing.
  EXPECT_EQ(labels[0].labels, (std::map<std::string, std::string>{{"a", "b=c"}, {"k", ""}, {"", "v"}}));
  EXPECT_TRUE(ParseContainerLines("", "docker").empty());
  // The JSON form always carries the lists and the map.
  EXPECT_NE(models::Encode(list[1]).find(R"("ports":[],"labels":{},"ip_addresses":[])"), std::string::npos);
}

// Unlike the line-based parser, this one reads a single document, so bad input fails the whole
// call. A member of the wrong type costs only its own field and the container is still listed.
TEST(ContainerParsers, SecondListing) {
  auto list = ParseSecondContainerList(testsupport::Fixture("containers/podman_ps.json"));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f");
  EXPECT_EQ((*list)[0].name, "sleepy");  // the client's list of names
  EXPECT_EQ((*list)[0].image, "docker.io/library/alpine:3.19");
  EXPECT_EQ((*list)[0].state, "running");
  EXPECT_EQ((*list)[0].status, "Up 5 minutes");
  EXPECT_EQ((*list)[0].started_at, "");  // a number, not a text
  EXPECT_EQ((*list)[0].runtime, "podman");
  EXPECT_TRUE((*list)[0].ports.empty());
  EXPECT_TRUE((*list)[0].labels.empty());
  EXPECT_EQ((*list)[1].name, "named-by-text");
  EXPECT_EQ((*list)[1].started_at, "2024-05-01T11:00:00Z");
  EXPECT_EQ((*list)[2].name, "only-a-name");
  EXPECT_EQ((*list)[2].state, "");  // not a string
  // Broken JSON and valid JSON that is no array are both errors. The empty array checked after the
  // loop is a success, so "no containers" stays distinct from "unreadable answer".
  for (const char* bad : {"", "{not json", R"({"Id": "x"})", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSecondContainerList(bad).has_value());
  }
  EXPECT_TRUE(ParseSecondContainerList("[]").value().empty());
}

TEST(ContainerParsers, ImageListing) {
  auto images = ParseImageLines(testsupport::Fixture("containers/docker_images.txt"));
  ASSERT_EQ(images.size(), 5u);  // "<none>" repositories and tags and the short line are left out
  EXPECT_EQ(images[0].repository, "nginx");
  EXPECT_EQ(images[0].tag, "1.25");
  EXPECT_EQ(images[0].image_id, "sha256:2ac752d7aeb1d9281f708e7c51501c41baf90de15ffc9bca7c5d38b8da41b580");
  EXPECT_EQ(images[0].created, "2024-04-16 22:02:22 +0000 UTC");
  // Sizes are stored in bytes with 1024-based units: 187 x 1048576 = 196083712, the value the size
  // test expects for "187MB".
  EXPECT_EQ(images[0].size, 196083712);
  EXPECT_EQ(images[3].repository, "registry.example.com/team/app");
  EXPECT_EQ(images[3].size, 13619);
  EXPECT_EQ(images[4].repository, "redis");
  EXPECT_FALSE(images[0].update_avail);
  // The parser leaves the update fields unset, and unset fields are omitted from the JSON form
  // instead of being written as false or empty.
  EXPECT_EQ(models::Encode(images[0]).find("update"), std::string::npos);
}

TEST(ContainerParsers, ImageSizes) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // The product is cut down to whole bytes, not rounded: 4.26 x 1048576 = 4466933.76 gives
  // 4466933. A number without a unit, a negative one and "nan" give 0. An unknown unit multiplies
  // by 1, so "1.5XB" gives 1. A product beyond the 64-bit range, such as 99999999999TB, is held at
  // the largest int64 value.
  const Case cases[] = {
      {"13.3kB", 13619},        {"1.2GB", 1288490188}, {"512B", 512},     {"", 0},
      {"187MB", 196083712},     {"4.26 MB", 4466933},  {"2TB", 2199023255552},
      {" 7 kb ", 7168},         {"12", 0},             {"MB", 0},         {"abcMB", 0},
      {"1.5XB", 1},             {"-5MB", 0},           {"nanMB", 0},           {"1.2.3MB", 1},    {"9e30TB", 9223372036854775807},
      {"99999999999TB", 9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseImageSize(c.text), c.want);
  }
}

TEST(ContainerParsers, VersionsAndTags) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10.0 is newer than 1.9.3 although it sorts lower as text.
  // "2.0-alpine" loses its suffix and gains a zero part, which makes it equal to 2.0.0; the "x" in
  // 1.2.x also counts 0.
  const Case cases[] = {
      {"1.10.0", "1.9.3", 1}, {"v1.10.0", "1.9.3", 1}, {"1.9.3", "v1.10.0", -1}, {"2.0-alpine", "2.0.0", 0},
      {"1.2", "1.2.0", 0},    {"1.2.x", "1.2.0", 0},   {"1", "2", -1},          {"10", "9.9.9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
  }
  // Sorting is stricter than comparing: a suffixed tag is dropped here, although CompareVersions
  // would accept it, and so are tags with an empty part such as "1..2" and "3.". Tags that remain
  // keep their spelling, "v2" included.
  EXPECT_EQ(SortVersionTags({"latest", "1.9.3", "1.10.0", "v2", "alpine", "1.27.0-alpine", "1..2", "v", "3."}),
            (std::vector<std::string>{"v2", "1.10.0", "1.9.3"}));
  EXPECT_TRUE(SortVersionTags({"latest", "stable"}).empty());

  auto tags = ParseRegistryTags(testsupport::Fixture("containers/registry_tags.json"));
  ASSERT_TRUE(tags.has_value());
  // The listing comes back in the registry's order and unfiltered, with "latest" and the suffixed
  // tags still in it; picking versions is left to SortVersionTags.
  EXPECT_EQ(*tags, (std::vector<std::string>{"latest", "1.9.3", "mainline-alpine", "1.27.0", "v1.10.0",
                                             "1.27.0-alpine", "1.25.5"}));
  EXPECT_FALSE(ParseRegistryTags("<html>").has_value());
  // A document that is no JSON is an error, but a "results" member of the wrong type only means
  // that there are no tags.
  EXPECT_TRUE(ParseRegistryTags(R"({"results": 5})").value().empty());

  EXPECT_EQ(ParseManifestDigest(testsupport::Fixture("containers/manifest_inspect.json")),
            "sha256:9d3ecb3d5d8e1a2c6ebd3f9d2a0d6b9ac4a7c5a2f3e1d0b9c8a7f6e5d4c3b2a1");
  for (const char* bad : {"{}", "[]", R"({"config": {"digest": 5}})", R"({"config": "x"})", "no"}) {
    EXPECT_EQ(ParseManifestDigest(bad), "") << bad;
  }
  // The trailing newline of a command's output must not end up in the digest, which is later
  // compared and shown as text.
  EXPECT_EQ(ParseRepoDigest("nginx@sha256:abc\n"), "sha256:abc");
  EXPECT_EQ(ParseRepoDigest("nginx"), "");
  // Two '@' signs leave it unclear where the digest starts, so the answer is empty.
  EXPECT_EQ(ParseRepoDigest("a@b@c"), "");
}

TEST(ContainerParsers, RegistryRepositories) {
  PlatformOptions o;
  struct Case {
    const char* repository;
    const char* want;  // nullptr: no tags
  };
  // A bare name gets the "library/" prefix and "docker.io/" is removed. Without that prefix the
  // first part of a two-part name counts as a host, so "grafana/grafana" is refused while
  // "docker.io/grafana/grafana" is accepted. The name becomes part of a URL path, so names with
  // "?", "#" or ".." that would alter the address give nullopt, as do uppercase names.
  const Case cases[] = {
      {"nginx", "library/nginx"},
      {"docker.io/nginx", "library/nginx"},
      {"docker.io/grafana/grafana", "grafana/grafana"},
      {"grafana/grafana", nullptr},  // a name with a host part of another registry
      {"registry.example.com/team/app", nullptr},
      {"localhost:5000/app", nullptr},
      {"nginx?page_size=1#", nullptr},
      {"docker.io/../../admin", nullptr},
      {"NGINX", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    auto got = RegistryRepository(c.repository, o);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want));
    } else {
      // The streamed *got is evaluated only when the expectation fails, which is exactly when a
      // value is present.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// --- The facet with fake clients on PATH -------------------------------------

class ContainersTest : public testsupport::FacetTest {
 protected:
  void SetUp() override {
    // The base class sets dir_, from which the PATH below is built, so it has to run first.
    FacetTest::SetUp();
    // The test's bin directory comes first so that the fake clients are found before installed
    // ones. The system directories stay because the fake scripts themselves need cat and sed.
    env_.Set("PATH", dir_ + "/bin:/usr/bin:/bin");
  }
  // The fake primary client: answers every command of the facet from the
  // fixtures, records its calls, and shows short identifiers unless it is
  // asked for full ones.
  void FakeDocker(const std::string& ps = "cat '" + kFix + "/docker_ps.jsonl'") {
    // The script checks the command line as well as answering it: "ps" with other arguments exits
    // 9, and "manifest" without DOCKER_CLI_EXPERIMENTAL=enabled exits 7. `ps` is pasted in as
    // shell code, so a test can make the listing print, fail or hang. Changing the arguments in
    // the facet means changing these patterns too.
    Tool("docker", "echo \"$*\" >> '" + dir_ + "/docker.calls'\n"
         "case \"$1\" in\n"
         "ps) [ \"$*\" = 'ps --all --no-trunc --format {{json .}}' ] || exit 9; " + ps + ";;\n"
         "images) case \"$*\" in *--no-trunc*) cat '" + kFix + "/docker_images.txt';; "
         "*) sed 's/sha256:\\([0-9a-f]\\{12\\}\\)[0-9a-f]*/\\1/' '" + kFix + "/docker_images.txt';; esac;;\n"
         "image) case \"$4 $5\" in\n"
         "  '{{index .RepoDigests 0}} nginx:latest') echo 'nginx@sha256:current';;\n"
         "  '{{index .RepoDigests 0}} nginx:1.25') echo 'nginx@sha256:old125';;\n"
         "  '{{.Id}} nginx:latest') echo 'sha256:4f67c83422ec747235357c04556616234e66fc3fa39cb4f40b2d4441ddd8f100';;\n"
         "  '{{.Id}} redis:latest') echo 'sha256:7777777777777777777777777777777777777777777777777777777777777777';;\n"
         "  *) echo 'Error: No such image' >&2; exit 1;;\n"
         "esac;;\n"
         "manifest) [ \"$DOCKER_CLI_EXPERIMENTAL\" = enabled ] || exit 7\n"
         "  case \"$3\" in nginx:1.27.0|nginx:latest|redis:latest) cat '" + kFix + "/manifest_inspect.json';; *) exit 1;; esac;;\n"
         "*) exit 2;;\n"
         "esac");
  }
  void FakePodman(const std::string& body = "cat '" + kFix + "/podman_ps.json'") {
    Tool("podman", "echo \"$*\" >> '" + dir_ + "/podman.calls'\n" + body);
  }
  // A client that never ran has no call file, and the missing file reads as an empty string, so
  // empty means "not asked".
  std::string Calls(const std::string& client) { return base::ReadFile(dir_ + "/" + client + ".calls").value_or(""); }
  void ClearCalls() {
    ::unlink((dir_ + "/docker.calls").c_str());
    ::unlink((dir_ + "/podman.calls").c_str());
  }
};

TEST_F(ContainersTest, PrimaryFirstThenTheSecondRuntime) {
  struct Case {
    const char* name;
    bool docker;             // the primary client is on PATH
    // A null pointer selects the fixture listing; "true" is the shell command that succeeds and
    // prints nothing, which makes an empty listing.
    const char* docker_ps;   // its listing command
    bool podman;
    std::size_t want;        // containers listed
    const char* runtime;     // of the first one
    bool podman_asked;
  };
  const Case cases[] = {
      {"primary lists containers", true, nullptr, true, 3, "docker", false},
      {"primary lists none", true, "true", true, 3, "podman", true},
      {"primary fails", true, "echo 'Cannot connect to the Docker daemon' >&2; exit 1", true, 3, "podman", true},
      {"no primary client", false, nullptr, true, 3, "podman", true},
      {"primary fails, no second client", true, "exit 1", false, 0, "", false},
      {"neither client", false, nullptr, false, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ + "/bin/docker").c_str());
    ::unlink((dir_ + "/bin/podman").c_str());
    ClearCalls();
    if (c.docker) c.docker_ps ? FakeDocker(c.docker_ps) : FakeDocker();
    if (c.podman) FakePodman();
    // Without this the answer cached by the previous case, even an empty one, would be returned
    // and neither client would run.
    ASSERT_TRUE(cache::Containers().Clear(paths::DataDir()).has_value());
    PlatformOptions o = Options();
    FilesAndCommands files(o);
    Containers containers(o, files);
    auto list = containers.GetContainers(base::Context::Background());
    ASSERT_TRUE(list.has_value());
    // Has to stop the test on a mismatch, since front() below is undefined on an empty list.
    ASSERT_EQ(list->size(), c.want);
    if (c.want > 0) {
      EXPECT_EQ(list->front().runtime, c.runtime);
    }
    EXPECT_EQ(!Calls("podman").empty(), c.podman_asked);
    // The answer is cached, an empty one too.
    auto cached = cache::Containers().Get(paths::DataDir());
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, *list);
  }
}

TEST_F(ContainersTest, AClientThatHangsIsCutOffAndCancelled) {
  // With exec the sleep replaces the shell, so the process that is started is also the one that
  // hangs, with no child left behind it.
  FakeDocker("exec sleep 60");
  FakePodman("exec sleep 60");
  PlatformOptions o = Options();
  o.tool_timeout = 300ms;
  FilesAndCommands files(o);
  Containers containers(o, files);
  auto start = std::chrono::steady_clock::now();
  auto list = containers.GetContainers(base::Context::Background());
  // The bound lies well above two timeouts of 300 ms and below the 60 s that a single sleep would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(Calls("podman").empty());  // the second runtime was asked after the first was cut off

  // The caller's context ends a run as well.
  ASSERT_TRUE(cache::Containers().Clear(paths::DataDir()).has_value());
  // Containers holds the options by reference and sees this change. With a limit of an hour, only
  // the cancel can end the run before the sleep does.
  o.tool_timeout = std::chrono::hours(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init capture gives the thread its own copy of the cancel function; a C++17 lambda cannot
  // capture a structured binding by name.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  start = std::chrono::steady_clock::now();
  list = containers.GetContainers(ctx);
  // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST_F(ContainersTest, ImagesWithoutTheClientOrWithAFailingListing) {
  PlatformOptions o = Options();
  FilesAndCommands files(o);
  Containers containers(o, files);
  auto none = containers.GetDockerImages(base::Context::Background());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(base::FileExists(paths::DataDir() + "/images.json"));  // nothing cached

  // Now the client exists but its listing fails. The result must match that of a missing client,
  // with no file written, so that a passing failure is not remembered as an empty list.
  Tool("docker", "echo 'permission denied' >&2; exit 1");
  auto failed = containers.GetDockerImages(base::Context::Background());
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->empty());
  EXPECT_FALSE(base::FileExists(paths::DataDir() + "/images.json"));
}

// The image update check against the stand-in appliance's registry.
class ImagesWithRegistryTest : public ContainersTest {
 protected:
  void SetUp() override {
    ContainersTest::SetUp();
    // The leading "::" is needed because inside this namespace plain testsupport means
    // platform::testsupport.
    auto app = ::testsupport::Appliance::Start();
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    // The appliance's certificate comes from its own authority, which the TLS client has to be
    // told to trust before requests to it can succeed.
    env_.Set("SSL_CERT_FILE", app_->CAFile());
    auto tags = base::ParseJson(testsupport::Fixture("containers/registry_tags.json"));
    ASSERT_TRUE(tags.has_value());
    // redis has tags here as well, so the request log in the update test shows that it was not
    // asked for, rather than that it had nothing to offer.
    ASSERT_TRUE(app_->SetData("registry_tags", base::Json{{"library/nginx", *tags}, {"library/redis", *tags}}));
  }
  PlatformOptions RegistryOptions() {
    PlatformOptions o = Options();
    // The trailing slash matters: the repository name and "/tags" are appended, giving
    // ".../repositories/library/nginx/tags".
    o.registry_tags_base = app_->BaseURL() + "/registry/v2/repositories/";
    return o;
  }
  std::unique_ptr<::testsupport::Appliance> app_;
};

TEST_F(ImagesWithRegistryTest, UpdateCheck) {
  FakeDocker();
  PlatformOptions o = RegistryOptions();
  FilesAndCommands files(o);
  Containers containers(o, files);
  auto images = containers.GetDockerImages(base::Context::Background());
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->size(), 5u);
  // The listing asks for full identifiers.
  EXPECT_NE(Calls("docker").find("images --no-trunc"), std::string::npos) << Calls("docker");

  const DockerImage& tagged = (*images)[0];  // nginx:1.25, an older image than nginx:latest
  EXPECT_EQ(tagged.image_id, "sha256:2ac752d7aeb1d9281f708e7c51501c41baf90de15ffc9bca7c5d38b8da41b580");
  EXPECT_TRUE(tagged.update_avail);
  EXPECT_EQ(tagged.latest_tag, "latest");
  EXPECT_EQ(tagged.update_count, 1);
  EXPECT_EQ(tagged.available_tags, std::vector<std::string>{"latest"});
  EXPECT_EQ(tagged.current_digest, "sha256:old125");
  // For a tag other than "latest" the newer image is the local nginx:latest, found by its image
  // identifier. That is why this value has no "sha256:" prefix while the registry digests do.
  EXPECT_EQ(tagged.latest_digest, "4f67c83422ec747235357c04556616234e66fc3fa39cb4f40b2d4441ddd8f100");

  const DockerImage& latest = (*images)[1];  // nginx:latest: the registry's newest version tag
  EXPECT_TRUE(latest.update_avail);
  EXPECT_EQ(latest.latest_tag, "1.27.0");
  // Of the seven tags in the fixture, "latest", "mainline-alpine" and "1.27.0-alpine" are no plain
  // versions, which leaves four.
  EXPECT_EQ(latest.update_count, 4);
  EXPECT_EQ(latest.available_tags, (std::vector<std::string>{"1.27.0", "1.25.5", "v1.10.0", "1.9.3"}));
  EXPECT_EQ(latest.current_digest, "sha256:current");
  // This digest comes from the manifest of nginx:1.27.0. It differs from the local
  // "sha256:current", and that difference is what makes the update available.
  EXPECT_EQ(latest.latest_digest, "sha256:9d3ecb3d5d8e1a2c6ebd3f9d2a0d6b9ac4a7c5a2f3e1d0b9c8a7f6e5d4c3b2a1");

  EXPECT_FALSE((*images)[2].update_avail);  // postgres: no manifest of postgres:latest
  EXPECT_FALSE((*images)[3].update_avail);  // a private registry's image
  // redis:7 is the very image redis:latest names: the full identifiers are equal.
  EXPECT_FALSE((*images)[4].update_avail);

  // Only the public registry was asked, for the official image's name.
  auto log = app_->Requests("registry_tags");
  ASSERT_TRUE(log.has_value());
  // The two nginx images lead to one request between them; the tagged one is settled from local
  // identifiers.
  ASSERT_EQ(log->size(), 1u) << log->dump();
  EXPECT_EQ((*log)[0]["path"], "/registry/v2/repositories/library/nginx/tags");
  EXPECT_EQ((*log)[0]["query"]["page_size"], "100");

  // The list is cached: the next call runs nothing.
  ClearCalls();
  auto again = containers.GetDockerImages(base::Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *images);
  EXPECT_EQ(Calls("docker"), "");
}

TEST_F(ImagesWithRegistryTest, RegistryFailuresGiveNoTags) {
  PlatformOptions o = RegistryOptions();
  // Long enough for a slow build under load, far shorter than the delay below.
  o.tool_timeout = 5s;
  FilesAndCommands files(o);
  Containers containers(o, files);
  auto http = httpclient::NewHTTPClient();
  auto ctx = base::Context::Background();
  // The full listing of seven tags shows that the setup works, so the empty results below stem
  // from the failures and not from a bad address.
  EXPECT_EQ(containers.RegistryTags(ctx, *http, "nginx").size(), 7u);
  EXPECT_TRUE(containers.RegistryTags(ctx, *http, "unknown").empty());  // 404

  // A registry that does not answer in time.
  ASSERT_TRUE(app_->Script("registry_tags", base::Json::parse(R"([{"delay_ms": 120000}])")));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(containers.RegistryTags(ctx, *http, "nginx").empty());
  // The limit sits between the 5 s timeout and the 120 s delay, so it holds only if the request
  // was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  // An answer that is no tag listing.
  ASSERT_TRUE(app_->Script("registry_tags", base::Json::parse(R"([{"body": "<html>busy</html>"}])")));
  EXPECT_TRUE(containers.RegistryTags(ctx, *http, "nginx").empty());

  // A registry address that is not https is not asked.
  o.registry_tags_base = "http://registry.invalid/v2/repositories/";
  // The options are read at call time through the reference, so the address changed after
  // construction is the one used here.
  EXPECT_TRUE(containers.RegistryTags(ctx, *http, "nginx").empty());
}

}  // namespace
}  // namespace platform
