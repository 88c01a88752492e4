/*
 * Tests the logger against real files in a temporary directory, with a fake clock and the echo
 * sent to a file, so that whole lines can be compared byte for byte. The fixture builds the
 * settings and reads back files, modes and echoed text; the tests then drive rotation, cutting,
 * retention, closing and installation through the public functions or logger::detail. Plain tests
 * at the end cover names, escaping and masking without a logger. The global logger and the
 * registered secrets are shared by the whole process, so the tests that use them reset them.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "logger/secrets.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Day boundaries in these tests are UTC midnights.
class UtcEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test. File names and time stamps use local time, so the expected texts
  // hold only with this zone.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registration happens during static initialisation, and the variable exists only to make that
// call. GoogleTest takes ownership of the object.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// 2026-01-01T12:00:00Z
const std::chrono::system_clock::time_point kNoon{std::chrono::seconds(1767225600 + 12 * 3600)};

// Gives each test its own directory, clock and echo file, so nothing written by one test is seen
// by another.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/logger_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only named here, not created, so that building a logger has to create it.
    dir_ = root_ + "/log";
    echo_path_ = root_ + "/stdout.txt";
    // Opened for appending, like a log; the tests read it back through its path.
    echo_.reset(::open(echo_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(echo_);
  }
  void TearDown() override {
    // The global logger holds a pointer to clock_ and the number of echo_'s descriptor, so it must
    // be gone before the fixture's members are destroyed.
    logger::SetGlobal(nullptr);
    fs::remove_all(root_);
  }

  // Retention and file size stay zero and take the logger's defaults unless a test sets them.
  logger::Config Cfg(bool debug = false) {
    logger::Config c;
    c.service_name = "test";
    c.log_dir = dir_;
    c.debug_mode = debug;
    c.component_name = "comp";
    c.clock = &clock_;
    c.echo_fd = echo_.get();
    return c;
  }
  // Returns a value, so it cannot use ASSERT; on failure it records the error and returns null,
  // which the caller has to check where it matters.
  std::shared_ptr<logger::Logger> Make(logger::Config c) {
    auto r = logger::New(std::move(c));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }
  // A file that cannot be read gives an empty string, so a comparison with expected text fails
  // instead of crashing.
  std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : std::string();
  }
  std::string Echoed() { return Read(echo_path_); }
  // Masks out the file type and keeps the permission bits; 0 stands for a failed stat.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // Stands still until a test advances it, which makes each time stamp predictable.
  base::FakeClock clock_{kNoon};
  std::string root_, dir_, echo_path_;
  base::UniqueFd echo_;
};

TEST_F(LoggerTest, WritesTodaysFileAndEchoes) {
  auto l = Make(Cfg());
  ASSERT_TRUE(l);
  l->Infof("hello {}", 42);
  l->Warn("careful");
  l->Error("broken");
  const std::string file = dir_ + "/comp-2026-01-01.log";
  EXPECT_EQ(l->CurrentLogFile(), file);
  EXPECT_EQ(Mode(file), 0600u);
  // Compares the whole file, so an extra line, a missing newline or a call site on these levels
  // would show.
  EXPECT_EQ(Read(file),
            "2026-01-01 12:00:00.000 [INFO] hello 42\n"
            "2026-01-01 12:00:00.000 [WARN] careful\n"
            "2026-01-01 12:00:00.000 [ERROR] broken\n");
  std::string out = Echoed();
  // The notice is printed once per process, so this test has to be the first one that builds a
  // logger.
  EXPECT_NE(out.find("no system log"), std::string::npos);
  EXPECT_NE(out.find("2026-01-01 12:00:00.000 [INFO] hello 42\n"), std::string::npos);
  EXPECT_NE(out.find("[ERROR] broken\n"), std::string::npos);
}

TEST_F(LoggerTest, DebugLinesOnlyInDebugModeWithCallSite) {
  struct Case {
    bool debug;
    bool want_debug_line;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    // Both cases log to the same day file; without this the second would also read the lines of
    // the first.
    fs::remove_all(dir_);
    auto l = Make(Cfg(c.debug));
    logger::SetGlobal(l);
    EXPECT_EQ(logger::Enabled(logger::Level::kDebug), c.debug);
    // The +1 points at the Debugf call, so the two lines must stay next to each other.
    const int line = __LINE__ + 1;
    logger::Debugf("value {}", 7);
    logger::Infof("plain {}", 8);
    std::string text = Read(l->CurrentLogFile());
    const std::string site = "logger/logger_test.cpp:" + std::to_string(line) + ": value 7";
    // One check serves both cases: the line must be there in debug mode and absent without it.
    EXPECT_EQ(text.find("[DEBUG] " + site) != std::string::npos, c.want_debug_line) << text;
    // Other levels never carry the call site.
    EXPECT_NE(text.find("[INFO] plain 8\n"), std::string::npos) << text;
    logger::SetGlobal(nullptr);
  }
}

TEST_F(LoggerTest, PackageFunctionsDoNothingWithoutLogger) {
  logger::SetGlobal(nullptr);
  EXPECT_FALSE(logger::Enabled(logger::Level::kError));
  logger::Infof("x {}", 1);
  logger::Error("dropped");
  logger::Close();
  // The echo file was never handed to a logger, so it must still be empty.
  EXPECT_EQ(Echoed(), "");
}

TEST_F(LoggerTest, WithoutLogDirOnlyEchoes) {
  auto c = Cfg();
  // With no directory the logger skips files altogether, which is why dir_ must not appear below.
  c.log_dir.clear();
  auto l = Make(c);
  l->Info("to console");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(l->CurrentLogFile(), "");
  EXPECT_NE(Echoed().find("[INFO] to console\n"), std::string::npos);
}

TEST_F(LoggerTest, RetentionDeletesOnlyOldFilesOfTheComponent) {
  ASSERT_TRUE(base::MakeDirs(dir_));
  // Its name parses as an expired day, so only the file type protects it.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/comp-2025-12-01.log"));  // a directory stays
  struct Case {
    const char* name;
    bool kept;
  } cases[] = {
      {"comp-2025-12-22.log", false},      // 10 days old
      {"comp-2025-12-22.log.gz", false},   // its archive
      {"comp-2025-12-24.log", false},      // 8 days
      {"comp-2025-12-26.log", true},       // 6 days
      {"comp-2026-01-01.log", true},       // today
      {"other-2020-01-01.log", true},      // another component
      {"comp2020-01-01.log", true},        // no separator
      {"comp-notadate.log", true},         // date does not parse
      {"comp-2020-13-45.log", true},       // impossible date
      {"comp-2020-02-30.log.gz", true},    // impossible date
      {"comp-2020-01-01.txt", true},       // trailing text
      {"README", true},
  };
  // Written before the logger is built, because the first clean-up runs inside New.
  for (const auto& c : cases) ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/" + c.name, "x\n"));
  auto cfg = Cfg();
  // From noon on 1 January this puts the cutoff at noon on 25 December, between the files of the
  // 24th and the 26th.
  cfg.retention_days = 7;
  auto l = Make(cfg);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ + "/" + c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ + "/comp-2025-12-01.log"));
}

// Reads the archive through zlib's own reader, which also checks the gzip trailer.
std::string Gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  // Cannot be mistaken for log text, so a missing archive fails the comparison visibly.
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::gzclose(gz);
  return out;
}

TEST_F(LoggerTest, DateChangeCompressesPreviousDay) {
  auto l = Make(Cfg());
  l->Info("day one");
  const std::string day1 = dir_ + "/comp-2026-01-01.log";
  // Read now, because the file is removed once its archive is complete.
  const std::string day1_text = Read(day1);
  clock_.Advance(12h + 1s);  // 2026-01-02 00:00:01
  // The clock alone changes nothing; this line notices the new date and starts the rotation.
  l->Info("day two");
  // The archive is written by a detached task, so the checks on it must wait for that task.
  ASSERT_TRUE(l->WaitForBackgroundTasks(5s));
  EXPECT_FALSE(fs::exists(day1));
  EXPECT_EQ(Mode(day1 + ".gz"), 0600u);
  EXPECT_EQ(Gunzip(day1 + ".gz"), day1_text);
  const std::string day2 = dir_ + "/comp-2026-01-02.log";
  EXPECT_EQ(l->CurrentLogFile(), day2);
  EXPECT_EQ(Read(day2), "2026-01-02 00:00:01.000 [INFO] day two\n");
}

TEST_F(LoggerTest, CompressFailureKeepsTheSource) {
  ASSERT_TRUE(base::MakeDirs(dir_));
  const std::string file = dir_ + "/comp-2025-12-31.log";
  ASSERT_TRUE(base::WriteFileAtomic(file, "old\n"));
  // A directory cannot be opened as the archive file, so compression fails before it reads
  // anything.
  ASSERT_TRUE(base::MakeDirs(file + ".gz"));  // the archive path is taken by a directory
  logger::detail::CompressLogFile(file, echo_.get());
  EXPECT_EQ(Read(file), "old\n");
  // The reason goes to the given descriptor, since the function returns nothing.
  EXPECT_NE(Echoed().find("cannot compress"), std::string::npos);
}

TEST_F(LoggerTest, TruncateKeepsNewestLinesWellUnderTheLimit) {
  ASSERT_TRUE(base::MakeDirs(dir_));
  const std::string file = dir_ + "/f.log";
  // A hundred lines of ten bytes are exactly 1000, which is still allowed; one more line makes
  // 1010 and forces the cut.
  struct Case {
    const char* name;
    int lines;           // lines of 9 characters plus newline
    std::int64_t limit;
    bool cut;
  } cases[] = {
      {"exactly at the limit", 100, 1000, false},
      {"one line over", 101, 1000, true},
      {"far over", 1000, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += fmt::format("line{:05}\n", i);
    ASSERT_TRUE(base::WriteFileAtomic(file, text));
    ASSERT_TRUE(logger::detail::TruncateLogFile(file, c.limit, kNoon));
    std::string got = Read(file);
    if (!c.cut) {
      EXPECT_EQ(got, text);
      continue;
    }
    // For a limit of 1000 the result has 493 bytes: 83 for the header and its newline, and 41
    // lines of ten. One more line would give 503, above the half of 500.
    EXPECT_LE(static_cast<std::int64_t>(got.size()), c.limit / 2);
    EXPECT_EQ(Mode(file), 0600u);
    auto nl = got.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_NE(got.substr(0, nl).find("cut at its size limit"), std::string::npos);
    std::string kept = got.substr(nl + 1);
    // The kept part is a whole-line tail of the original, newest line last.
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(text.ends_with(kept));
    // Together with the tail check this proves that lines are dropped from the old end.
    EXPECT_TRUE(kept.ends_with(fmt::format("line{:05}\n", c.lines - 1)));
    EXPECT_TRUE(kept.starts_with("line"));
    // No room was wasted: one more line would not have fitted.
    EXPECT_GT(static_cast<std::int64_t>(got.size()) + 10, c.limit / 2);
  }
}

TEST_F(LoggerTest, SizeLimitCutsOnceAndThenGrowsAgain) {
  auto cfg = Cfg();
  // Each line below has 51 bytes. Forty make 2040, so the 41st triggers a cut to 950 bytes and
  // brings the file to 1001. After that a cut comes every 21 lines, 8 in all, inside the bounds
  // checked at the end.
  cfg.max_file_size = 2000;
  auto l = Make(cfg);
  // The path can be read once, as the clock stands still and a cut keeps the name.
  const std::string file = l->CurrentLogFile();
  std::int64_t prev = 0;
  int cuts = 0;
  for (int i = 0; i < 200; ++i) {
    l->Infof("message number {:04}", i);
    auto size = static_cast<std::int64_t>(fs::file_size(file));
    // Never left at or above the limit for more than one line.
    EXPECT_LT(size, cfg.max_file_size + 100) << i;
    // The file shrinks only when it is cut, so a smaller size counts one cut.
    if (size < prev) {
      ++cuts;
      // The cut happens before the new line is appended, hence the allowance of 100 for that line.
      EXPECT_LE(size, cfg.max_file_size / 2 + 100) << i;
    }
    prev = size;
  }
  // 200 lines of about 50 bytes each is 10000 bytes: a handful of cuts, not one per line.
  EXPECT_GE(cuts, 4);
  EXPECT_LE(cuts, 12);
  std::string text = Read(file);
  // The last line must survive, whatever the earlier cuts removed.
  EXPECT_TRUE(text.ends_with("[INFO] message number 0199\n"));
}

TEST_F(LoggerTest, CloseIsIdempotentAndSafeWhileOthersLog) {
  auto l = Make(Cfg());
  logger::SetGlobal(l);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // The writers stop at the flag or after 2000 lines, so the test ends even if the flag is seen
  // late.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop, t] {
      for (int i = 0; !stop.load() && i < 2000; ++i) logger::Infof("writer {} line {}", t, i);
    });
  }
  // Gives the writers time to be in the middle of logging when the file is closed.
  std::this_thread::sleep_for(5ms);
  // Twice through the package function and once on the logger itself: each further call must find
  // nothing to do.
  logger::Close();
  logger::Close();
  l->Close();
  stop = true;
  // Joined before the size is taken, so that the one line logged next is the only thing that could
  // change it.
  for (auto& w : writers) w.join();
  // The path stays known after Close, although no file is open.
  const auto size = fs::file_size(l->CurrentLogFile());
  logger::Info("after close");
  EXPECT_EQ(fs::file_size(l->CurrentLogFile()), size);
  EXPECT_NE(Echoed().find("[INFO] after close\n"), std::string::npos);
  // Every line in the file is whole.
  std::ifstream in(l->CurrentLogFile());
  // The line logged after closing has no "writer" in it, so this loop would also catch it if it
  // had reached the file.
  std::string line;
  while (std::getline(in, line)) EXPECT_NE(line.find("[INFO] writer "), std::string::npos) << line;
}

TEST_F(LoggerTest, InstallFailureLeavesNoLogger) {
  // A plain file in the middle of the path makes it impossible to create the directory below it,
  // whatever rights the test runs with.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/plainfile", "x"));
  auto good = Cfg();
  ASSERT_TRUE(logger::Install(good));
  // Holds the first logger beyond its replacement, so its state can be examined afterwards.
  auto first = logger::Global();
  ASSERT_TRUE(first);
  auto bad = Cfg();
  bad.log_dir = root_ + "/plainfile/log";
  auto st = logger::Install(bad);
  ASSERT_FALSE(st);
  // The message must name the path, so that whoever reads it can find the cause.
  EXPECT_NE(st.error().message().find("plainfile"), std::string::npos);
  EXPECT_EQ(logger::Global(), nullptr);
  // The replaced logger was closed: it writes no more to its file.
  const auto size = fs::file_size(first->CurrentLogFile());
  // Logging on a replaced logger is still allowed; the line only goes to the echo.
  first->Info("late");
  EXPECT_EQ(fs::file_size(first->CurrentLogFile()), size);
}

TEST_F(LoggerTest, UnopenableTodayFileFailsNew) {
  // A directory takes the name of today's file. The clean-up passes over directories, so it is
  // still there when the file is opened.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/comp-2026-01-01.log"));
  auto r = logger::New(Cfg());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("comp-2026-01-01.log"), std::string::npos);
}

TEST(LoggerNames, DayFileNamesRoundTrip) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto name = logger::detail::DayFileName("quorvel-agent", kNoon);
  EXPECT_EQ(name, "quorvel-agent-2026-01-01.log");
  auto back = logger::detail::ParseDayFileName("quorvel-agent", name);
  ASSERT_TRUE(back);
  // Only the date survives the round trip: noon goes in and midnight comes back.
  EXPECT_EQ(*back, std::chrono::sys_days(std::chrono::year(2026) / 1 / 1));
  EXPECT_TRUE(logger::detail::ParseDayFileName("quorvel-agent", name + ".gz"));
  // Month and day need two digits, as the date must be exactly ten characters long.
  EXPECT_FALSE(logger::detail::ParseDayFileName("quorvel-agent", "quorvel-agent-2026-1-1.log"));
  // A value outside the enum takes the fallback name.
  EXPECT_EQ(logger::LevelName(static_cast<logger::Level>(9)), "INFO");
}

}  // namespace

namespace {

// Outside text in a line: a line feed cannot start a line of its own, no
// control character reaches the file or the terminal, secrets never show.
TEST_F(LoggerTest, OutsideTextIsEscapedCutAndMasked) {
  // Registered secrets belong to the process and not to a logger, so they are cleared before and
  // after.
  logger::ForgetSecretsForTesting();
  logger::RegisterSecret("k3y-Echoed-By-The-Server");
  auto l = Make(Cfg());
  ASSERT_TRUE(l);
  // The secret stands before the line feed and the forged entry after it, so one message tests
  // masking and cutting together.
  l->Warnf("server said: {}", "token k3y-Echoed-By-The-Server rejected\n2026-01-01 12:00:00.000 [ERROR] forged");
  l->Warnf("answer: {}", "\x1b]0;owned\x07\x1b[2Jred\r\x9b");
  l->Warnf("body: {}", "{\"detail\": \"Authorization: Bearer abc.def\"}");
  // May come before the reads, because masking took place when the lines were written.
  logger::ForgetSecretsForTesting();
  const std::string want =
      "2026-01-01 12:00:00.000 [WARN] server said: token [REDACTED] rejected [cut at a line break]\n"
      "2026-01-01 12:00:00.000 [WARN] answer: \\x1b]0;owned\\x07\\x1b[2Jred\\r\\x9b\n"
      "2026-01-01 12:00:00.000 [WARN] body: {\"detail\": \"Authorization: Bearer [REDACTED]\"}\n";
  EXPECT_EQ(Read(l->CurrentLogFile()), want);
  const std::string out = Echoed();
  // The echo must hold the same three lines in one run, as both outputs receive the same finished
  // text.
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// A registered secret that begins inside what looks like an address's user
// information is masked whole: by value, before the address rule.
TEST_F(LoggerTest, ASecretAcrossAnAddressRuleIsMaskedWhole) {
  logger::ForgetSecretsForTesting();
  // The value contains an at sign. If the address rule ran first it could replace the part up to
  // that sign, and the rest would no longer match the registered value.
  logger::RegisterSecret("q@Sec-Ret-Value9");
  auto l = Make(Cfg());
  ASSERT_TRUE(l);
  l->Warnf("proxy said: {}", "u:q@Sec-Ret-Value9 refused");
  logger::ForgetSecretsForTesting();
  EXPECT_EQ(Read(l->CurrentLogFile()), "2026-01-01 12:00:00.000 [WARN] proxy said: u:[REDACTED] refused\n");
}

TEST(LoggerEscape, Messages) {
  // The last rows cover the UTF-8 checks: a sequence cut off at the end, an overlong slash and a
  // surrogate all come out byte by byte, while accented letters, the euro sign and an emoji pass
  // unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tkept", "tab\tkept"},
      {"ends with a line break\r\n\n", "ends with a line break"},
      {"one\ntwo\nthree", "one [cut at a line break]"},
      {"dos\r\nline", "dos [cut at a line break]"},
      {"bell\x07 nul-free esc\x1b[31m del\x7f", "bell\\x07 nul-free esc\\x1b[31m del\\x7f"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"c1 \xc2\x9b csi", "c1 \\u009b csi"},
      {"stray \xff\xfe and cut \xe2\x82", "stray \\xff\\xfe and cut \\xe2\\x82"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::detail::EscapeMessage(c.in), c.out) << c.in;
  // Needs an explicit length of 8, because a plain C string would end at the zero byte.
  EXPECT_EQ(logger::detail::EscapeMessage(std::string("nul\0byte", 8)), "nul\\x00byte");
}

TEST(LoggerSecrets, MaskValuesAndCredentials) {
  logger::ForgetSecretsForTesting();
  logger::RegisterSecret("agent-key-0123456789");
  logger::RegisterSecret("pr%2Fxy-pass");  // registered as written and decoded
  logger::RegisterSecret("abc");           // too short: would mask words
  logger::RegisterSecret("REDACTED");      // inside the mask: ignored
  // The Authorization and Bearer rows match by their form and need no registered value. Rows such
  // as "Bearer token rejected" guard the other side: ordinary words must stay readable.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"token agent-key-0123456789 rejected", "token [REDACTED] rejected"},
      {"x=agent-key-0123456789agent-key-0123456789", "x=[REDACTED][REDACTED]"},
      {"proxy pr%2Fxy-pass and pr/xy-pass", "proxy [REDACTED] and [REDACTED]"},
      {"abc is a word", "abc is a word"},
      {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer [REDACTED]"},
      {"authorization=Basic dXNlcjpwYXNz; next", "authorization=Basic [REDACTED]; next"},
      {"{\"Authorization\": \"Token t0k3n\"}", "{\"Authorization\": \"Token [REDACTED]\"}"},
      {"Proxy-Authorization: Basic YWxpY2U6czNjcmV0", "Proxy-Authorization: Basic [REDACTED]"},
      {"header AUTHORIZATION:raw-credential-here,", "header AUTHORIZATION:[REDACTED],"},
      {"got Bearer 0123456789abcdefXYZ back", "got Bearer [REDACTED] back"},
      {"Bearer token rejected", "Bearer token rejected"},
      {"no authorization here", "no authorization here"},
      {"[REDACTED]", "[REDACTED]"},
  };
  for (const auto& c : cases) {
    const std::string once = logger::MaskSecretValues(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    // Text may pass through masking more than once, and the mask itself must not be taken for a
    // credential.
    EXPECT_EQ(logger::MaskSecretValues(once), once) << c.in;  // idempotent
  }
  logger::ForgetSecretsForTesting();
  // The same value now passes unchanged, so it was the registration and not its form that masked
  // it above.
  EXPECT_EQ(logger::MaskSecretValues("token agent-key-0123456789"), "token agent-key-0123456789");
}

TEST_F(LoggerTest, LazyArgumentsAreBuiltOnlyWhenTheLevelIsOn) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    fs::remove_all(dir_);
    auto l = Make(Cfg(debug));
    logger::SetGlobal(l);
    // Counts the calls of the callable: none when the level is off, because Debugf returns before
    // formatting, and exactly one when it is on.
    int built = 0;
    logger::Debugf("costly: {}", logger::Lazy([&] {
                     ++built;
                     return std::string("value");
                   }));
    EXPECT_EQ(built, debug ? 1 : 0);
    EXPECT_EQ(Read(l->CurrentLogFile()).find("costly: value") != std::string::npos, debug);
    logger::SetGlobal(nullptr);
  }
}

}  // namespace
