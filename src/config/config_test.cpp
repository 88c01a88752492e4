#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "logger/logger.h"

namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    path_ = root_ + "/etc/config.json";
    ASSERT_TRUE(base::MakeDirs(root_ + "/etc"));
  }
  void TearDown() override {
    logger::SetGlobal(nullptr);
    ::unsetenv("QUORVEL_CONFIG");
    ::unsetenv("QUORVEL_DATA_ROOT");
    fs::remove_all(root_);
  }
  void WriteConfig(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(path_, text, 0644)); }
  std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    return r ? *r : "<missing>";
  }
  // What `fn` logs (debug lines included).
  std::string CaptureLog(const std::function<void()>& fn) {
    logger::Config lc;
    lc.log_dir = root_ + "/log";
    lc.debug_mode = true;
    lc.echo_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_TRUE(logger::Install(lc));
    const std::string file = logger::Global()->CurrentLogFile();
    const std::size_t before = Read(file) == "<missing>" ? 0 : Read(file).size();
    fn();
    std::string log = Read(file).substr(before);
    logger::SetGlobal(nullptr);
    ::close(lc.echo_fd);
    return log;
  }
  static struct stat Stat(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  }

  std::string root_, path_;
};

TEST_F(ConfigTest, RepairsAndRewritesAtomically) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  } cases[] = {
      {"interval below the minimum",
       R"({"api": "https://a.example", "interval": 60, "key": "k1", "proxy": "http://p:3128", "x": 1})",
       "{\n  \"api\": \"https://a.example\",\n  \"interval\": 300,\n  \"key\": \"k1\",\n"
       "  \"proxy\": \"http://p:3128\"\n}\n"},
      {"no interval", R"({"key": "k1", "api": "https://a.example"})",
       "{\n  \"api\": \"https://a.example\",\n  \"interval\": 300,\n  \"key\": \"k1\"\n}\n"},
      {"negative interval", R"({"api": "https://a.example", "interval": -1, "key": "k1"})",
       "{\n  \"api\": \"https://a.example\",\n  \"interval\": 300,\n  \"key\": \"k1\"\n}\n"},
      {"empty address", R"({"api": "", "interval": 600, "key": "k1", "group_uuid": "g"})",
       "{\n  \"api\": \"https://appliance.quorvel.io\",\n  \"interval\": 600,\n  \"key\": \"k1\",\n"
       "  \"group_uuid\": \"g\"\n}\n"},
      {"retired address", R"({"api": "https://api.quorvel.io/v1", "interval": 900, "key": "k1"})",
       "{\n  \"api\": \"https://appliance.quorvel.io/v1\",\n  \"interval\": 900,\n  \"key\": \"k1\"\n}\n"},
      {"retired part three times",
       R"({"api": "https://api.quorvel.io/api.quorvel.io/?to=api.quorvel.io", "interval": 900, "key": "k1"})",
       "{\n  \"api\": \"https://appliance.quorvel.io/appliance.quorvel.io/?to=appliance.quorvel.io\",\n"
       "  \"interval\": 900,\n  \"key\": \"k1\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.file);
    const ino_t before = Stat(path_).st_ino;
    config::Manager m(path_);
    auto cfg = m.Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_GE(cfg->interval, 300);
    EXPECT_EQ(Read(path_), c.want);
    EXPECT_EQ(Stat(path_).st_mode & 07777, 0600u);
    // Replaced by rename, not rewritten in place.
    EXPECT_NE(Stat(path_).st_ino, before);
    // Nothing left behind in the directory but the file itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/etc"), fs::directory_iterator{}), 1);
    // Loading the repaired file changes nothing more.
    const ino_t repaired = Stat(path_).st_ino;
    auto again = m.Load();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *cfg);
    EXPECT_EQ(Stat(path_).st_ino, repaired);
  }
}

TEST_F(ConfigTest, ValidFileIsNotRewritten) {
  const std::string text = R"({"interval": 300, "api": "https://a.example", "key": "k1"})";
  WriteConfig(text);
  const auto before = Stat(path_);
  auto cfg = config::Manager(path_).Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->api, "https://a.example");
  EXPECT_EQ(Read(path_), text);
  EXPECT_EQ(Stat(path_).st_ino, before.st_ino);
}

TEST_F(ConfigTest, AFileOthersMayReadIsMadePrivateOnceWhenTheAgentOwnsIt) {
  const std::string text = R"({"interval": 300, "api": "https://a.example", "key": "k1"})";
  struct Case {
    const char* name;
    mode_t mode;
    bool someone_elses;  // owned by another user (needs root)
    mode_t want;
    const char* line;  // null: no line
  } cases[] = {
      {"default umask", 0644, false, 0600, "could read it (mode 0644, owner"},
      {"group-readable", 0640, false, 0600, "could read it (mode 0640, owner"},
      {"private already", 0600, false, 0600, nullptr},
      {"another user's", 0644, true, 0644, "the agent does not own it and leaves it as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.someone_elses && ::geteuid() != 0) continue;
    ASSERT_TRUE(base::WriteFileAtomic(path_, text, c.mode));
    if (c.someone_elses) {
      ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    }
    const auto before = Stat(path_);
    const std::string log = CaptureLog([&] {
      config::Manager m(path_);
      ASSERT_TRUE(m.Load());
      ASSERT_TRUE(m.Load());
    });
    EXPECT_EQ(Stat(path_).st_mode & 07777, c.want);
    EXPECT_EQ(Stat(path_).st_ino, before.st_ino);
    EXPECT_EQ(Read(path_), text);
    const std::string about = "configuration file " + path_ + " holds the agent key";
    if (c.line == nullptr) {
      EXPECT_EQ(log.find(about), std::string::npos) << log;
      continue;
    }
    const auto at = log.find(about);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(c.line, at), std::string::npos) << log;
    // Once for the tightened file; a file left open is warned about at every load.
    EXPECT_EQ(log.find(about, at + 1) == std::string::npos, !c.someone_elses) << log;
  }
}

TEST_F(ConfigTest, ARepairOfALinkedFileReplacesTheTargetAndKeepsTheLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link path -> its text
    std::string target;                                       // the file finally named
  } cases[] = {
      {"relative", {{"etc/config.json", "../shared/real.json"}}, "shared/real.json"},
      {"absolute", {{"etc/config.json", "@/shared/real.json"}}, "shared/real.json"},
      {"chain", {{"etc/config.json", "../hop/one.json"}, {"hop/one.json", "@/shared/real.json"}}, "shared/real.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"/shared", "/hop"}) {
      fs::remove_all(root_ + d);
      ASSERT_TRUE(base::MakeDirs(root_ + d));
    }
    fs::remove(path_);
    const std::string target = root_ + "/" + c.target;
    ASSERT_TRUE(base::WriteFileAtomic(target, R"({"api": "https://a.example", "interval": 60, "key": "k1"})", 0600));
    for (const auto& [link, text] : c.links) {
      const std::string to = text.starts_with("@") ? root_ + text.substr(1) : text;
      ASSERT_EQ(::symlink(to.c_str(), (root_ + "/" + link).c_str()), 0);
    }
    config::Manager m(path_);
    EXPECT_EQ(m.WritePath(), target);
    auto cfg = m.Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->interval, 300);
    for (const auto& [link, text] : c.links) EXPECT_TRUE(fs::is_symlink(root_ + "/" + link)) << link;
    EXPECT_NE(Read(target).find("\"interval\": 300"), std::string::npos);
    EXPECT_EQ(Stat(target).st_mode & 07777, 0600u);
    // Nothing but the file in its directory, nothing but the link in the link's.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/shared"), fs::directory_iterator{}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/etc"), fs::directory_iterator{}), 1);
    // Stable from now on.
    const ino_t repaired = Stat(target).st_ino;
    ASSERT_TRUE(m.Load());
    EXPECT_EQ(Stat(target).st_ino, repaired);
  }
}

TEST_F(ConfigTest, BadKeyFailsAndLeavesTheFileUntouched) {
  struct Case {
    const char* name;
    const char* file;
    const base::Error* want;
  } cases[] = {
      {"missing key", R"({"api": "https://a.example", "interval": 300})", &config::ErrMissingKey},
      {"empty key, repairs pending", R"({"api": "", "interval": 60, "key": ""})", &config::ErrMissingKey},
      {"null key", R"({"api": "https://a.example", "interval": 300, "key": null})", &config::ErrMissingKey},
      {"placeholder key", R"({"api": "https://a.example", "interval": 300, "key": "REPLACE-WITH-YOUR-AGENT-KEY"})",
       &config::ErrPlaceholderKey},
      {"placeholder key, repairs pending", R"({"api": "https://api.quorvel.io", "interval": 5,
        "key": "REPLACE-WITH-YOUR-AGENT-KEY"})", &config::ErrPlaceholderKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.file);
    const auto before = Stat(path_);
    auto cfg = config::Manager(path_).Load();
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().Is(*c.want)) << cfg.error().message();
    EXPECT_NE(cfg.error().message().find(path_), std::string::npos);
    EXPECT_EQ(Read(path_), c.file);
    EXPECT_EQ(Stat(path_).st_ino, before.st_ino);
  }
}

TEST_F(ConfigTest, LoadFailures) {
  const std::string deep = R"({"key": "k", "api": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    const char* error_part;
  } cases[] = {
      {"missing file", std::nullopt, "not found"},
      {"not JSON", "{\"api\": ", "decode configuration"},
      {"wrong type", R"({"api": "x", "interval": "300", "key": "k"})", "\"interval\" is not an integer"},
      {"fractional interval", R"({"api": "x", "interval": 300.5, "key": "k"})", "it has a fractional part"},
      {"not an object", "[]", "not a JSON object"},
      {"nested 100,000 levels deep", deep, "nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.file) WriteConfig(*c.file);
    auto cfg = config::Manager(path_).Load();
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().message().find(c.error_part), std::string::npos) << cfg.error().message();
    EXPECT_NE(cfg.error().message().find(path_), std::string::npos) << cfg.error().message();
    if (c.file) {
      EXPECT_EQ(Read(path_), *c.file);  // an undecodable file is never rewritten
    }
  }
}

TEST_F(ConfigTest, RepairThatCannotBeSavedFailsTheLoad) {
  WriteConfig(R"({"api": "https://a.example", "interval": 60, "key": "k1"})");
  // The directory is read-only; root ignores that, so the load runs in a
  // child that drops to an unprivileged user first.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/etc").c_str(), 0555), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto cfg = config::Manager(path_).Load();
    if (cfg) ::_exit(0);
    ::_exit(cfg.error().message().find("save repaired configuration") != std::string::npos ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((root_ + "/etc").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(Read(path_).find("\"interval\": 60"), std::string::npos);
}

TEST_F(ConfigTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/plain", "x"));
  config::Manager m(root_ + "/plain/etc/config.json");
  auto st = m.Save({.api = "https://a.example", .interval = 300, .key = "k"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("create configuration directory"), std::string::npos);
  EXPECT_FALSE(m.Save({.api = "https://a.example", .interval = 300, .key = ""}));
}

TEST_F(ConfigTest, SampleIsCreatedOnlyWhereNoFileIsAndNeverStarts) {
  const std::string mine = R"({"api": "https://mine.example", "interval": 900, "key": "real", "proxy": "http://p:1"})";
  WriteConfig(mine);
  config::Manager m(root_ + "/new/dir/config.json");
  ASSERT_TRUE(m.GenerateSample());
  const std::string want =
      "{\n  \"api\": \"https://appliance.quorvel.io\",\n  \"interval\": 300,\n"
      "  \"key\": \"REPLACE-WITH-YOUR-AGENT-KEY\"\n}\n";
  EXPECT_EQ(Read(root_ + "/new/dir/config.json"), want);
  EXPECT_EQ(Stat(root_ + "/new/dir/config.json").st_mode & 07777, 0600u);
  auto cfg = m.Load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Is(config::ErrPlaceholderKey));

  // An existing file, and a second sample over the first, stay as they are.
  for (const std::string& p : {path_, root_ + "/new/dir/config.json"}) {
    const std::string before = Read(p);
    auto again = config::Manager(p).GenerateSample();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("exists already"), std::string::npos) << again.error().message();
    EXPECT_EQ(Read(p), before);
  }
  EXPECT_EQ(Read(path_), mine);
}

TEST_F(ConfigTest, DefaultConfigPath) {
  ::setenv("QUORVEL_DATA_ROOT", (root_ + "/data").c_str(), 1);
  ::setenv("QUORVEL_CONFIG", "/explicit/path.json", 1);
  EXPECT_EQ(config::DefaultConfigPath(), "/explicit/path.json");
  EXPECT_EQ(config::Manager("").ConfigPath(), "/explicit/path.json");
  EXPECT_EQ(config::Manager("/given.json").ConfigPath(), "/given.json");
  ::setenv("QUORVEL_CONFIG", "", 1);  // empty counts as unset
  EXPECT_EQ(config::DefaultConfigPath(), "config.json");
  ASSERT_TRUE(base::MakeDirs(root_ + "/data/quorvel/etc"));
  EXPECT_EQ(config::DefaultConfigPath(), root_ + "/data/quorvel/etc/config.json");
}

TEST_F(ConfigTest, LogsNeverShowSecrets) {
  logger::Config lc;
  lc.log_dir = root_ + "/log";
  lc.debug_mode = true;
  lc.echo_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(logger::Install(lc));
  WriteConfig(R"({"api": "https://api.quorvel.io", "interval": 60, "key": "agent-key-value",
                  "proxy": "http://alice:pr0xy-pass@proxy:3128"})");
  ASSERT_TRUE(config::Manager(path_).Load());
  const std::string log = Read(logger::Global()->CurrentLogFile());
  logger::SetGlobal(nullptr);
  ::close(lc.echo_fd);
  EXPECT_NE(log.find("xxxxx:xxxxx@proxy:3128"), std::string::npos) << log;
  EXPECT_EQ(log.find("pr0xy-pass"), std::string::npos) << log;
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;
  EXPECT_EQ(log.find("agent-key-value"), std::string::npos) << log;
}

}  // namespace
