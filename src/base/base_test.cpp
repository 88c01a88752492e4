/*
 * Exercises the building blocks under base: errors, contexts, synchronisation, clocks, time
 * stamps, paths, strings, files, JSON, tasks and a shared slot. The tests stand alone, and those
 * that touch files share a fixture that provides a temporary directory. Tables of cases pin the
 * edges of pure functions, while the concurrent tests use real threads with short sleeps and
 * generous time limits. Two tests change state of the whole process, the umask and the panic
 * handler, and undo that before they end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace base {
namespace {

// Is compares identity and not text, so the tests must refer to this one object.
const Error ErrSentinel{"sentinel"};

struct HttpDetail {
  int status;
};

// Odd input fails, negative odd input too, since -3 % 2 is -1 and so not zero.
Result<int> Half(int v) {
  if (v % 2) return Failf("{} is odd", v);
  return v / 2;
}

// Either QV_TRY may leave the function with the error of Half: 8 gives 4 and then 2, while 6 gives
// 3 and the second call fails with "3 is odd".
Result<int> Quarter(int v) {
  int h = QV_TRY(Half(v));
  return QV_TRY(Half(h));
}

TEST(Error, SentinelAndTypedLookupThroughWraps) {
  // Each wrap puts its text in front, so the outermost context comes first in the message.
  Error wrapped = Wrapf(Error::Wrap(ErrSentinel, "inner"), "outer {}", 1);
  EXPECT_EQ(wrapped.message(), "outer 1: inner: sentinel");
  EXPECT_TRUE(wrapped.Is(ErrSentinel));
  EXPECT_FALSE(wrapped.Is(Error("sentinel")));  // same text, other identity
  EXPECT_EQ(wrapped.As<HttpDetail>(), nullptr);

  // The typed detail has to be found through two wraps, and the typed error itself also serves as
  // an identity for Is.
  Error typed = Error::Typed(HttpDetail{404}, "HTTP 404");
  Error chain = Error::Wrap(Error::Wrap(typed, "fetch"), "sync");
  ASSERT_NE(chain.As<HttpDetail>(), nullptr);
  EXPECT_EQ(chain.As<HttpDetail>()->status, 404);
  EXPECT_EQ(chain.message(), "sync: fetch: HTTP 404");
  EXPECT_TRUE(chain.Is(typed));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().message(), "3 is odd");
  // The errno value travels as a typed detail, so callers can test for ENOENT without reading the
  // message.
  Error e = ErrnoError("open x", ENOENT);
  ASSERT_NE(e.As<Errno>(), nullptr);
  EXPECT_EQ(e.As<Errno>()->value, ENOENT);
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  // The chain is parent, a value layer, then grandchild. Cancelling the top must pass through the
  // value layer, which has no cancel function of its own.
  auto [parent, cancel] = WithCancel(Context::Background());
  static const ContextKey kKey{"k"};
  Context child = WithValue(parent, kKey, std::string("v"));
  auto [grandchild, cancel2] = WithCancel(child);
  std::atomic<int> calls{0};
  auto cb = grandchild.OnDone([&] { ++calls; });
  ASSERT_NE(grandchild.ValueAs<std::string>(kKey), nullptr);
  EXPECT_EQ(*grandchild.ValueAs<std::string>(kKey), "v");
  EXPECT_FALSE(grandchild.Done());
  cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled));
  // The count is read straight after cancel(), so the callback has to have run before cancel()
  // returns.
  EXPECT_EQ(calls.load(), 1);
  // A child of a done parent is done at once.
  auto [late, c3] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  // Cancelling contexts that are already done has to be harmless.
  cancel2();
  c3();
}

TEST(Context, DeadlineEndsWaitAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // The child asks for 10 s but its parent ends after 50 ms, and the earlier deadline has to win.
  auto [child, c2] = WithTimeout(ctx, 10s);
  auto start = std::chrono::steady_clock::now();
  // WaitFor returns true when the context ended and false when the given time ran out first.
  EXPECT_TRUE(child.WaitFor(5s));
  // The limit lies far above 50 ms to tolerate a busy machine, yet below the 5 s that a wait blind
  // to the deadline would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
  EXPECT_LE(*child.Deadline(), *ctx.Deadline());
  // The descriptor of an ended context is readable, so this read of eight bytes returns without
  // blocking.
  int fd = child.WaitFd();
  ASSERT_GE(fd, 0);
  std::uint64_t v = 0;
  EXPECT_EQ(::read(fd, &v, sizeof v), 8);
  cancel();
  c2();
}

TEST(Context, BackgroundNeverEnds) {
  // A default-constructed context has to behave as one that is never cancelled and has no
  // deadline.
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Sync, SignalIsOneSlot) {
  Signal s;
  // Raising twice before anyone takes the signal leaves one signal, so the second TryTake finds
  // nothing.
  s.Raise();
  s.Raise();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
  Context bg;
  EXPECT_FALSE(s.Wait(bg, 10ms));
  std::thread t([&] {
    // The pause makes it likely that the main thread is already waiting when the signal comes. The
    // test also passes if it is not, because the slot keeps the signal.
    std::this_thread::sleep_for(20ms);
    s.Raise();
  });
  EXPECT_TRUE(s.Wait(bg, 5s));
  t.join();
  auto [ctx, cancel] = WithCancel(bg);
  std::thread c([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Nothing raised the signal here: the cancelled context ends the wait, which therefore reports
  // false.
  EXPECT_FALSE(s.Wait(ctx, 5s));
  c.join();
}

TEST(Sync, WaitGroup) {
  WaitGroup wg;
  wg.Add(2);
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(5s));
  a.join();
  b.join();
  wg.Add();
  // One Add is still open, so the wait has to time out. The Done that follows brings the count
  // back to zero before the group is destroyed.
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
}

TEST(Clock, FakeClockSleepsUntilAdvanced) {
  FakeClock clock;
  auto t0 = clock.Now();
  std::atomic<bool> woke{false};
  std::thread t([&] { woke = clock.Sleep(Context::Background(), 60s); });
  // The sleeper must have fixed its wake-up time before the clock moves. Had the first 30 s passed
  // earlier, it would wait for 90 s and the join below would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  // Real time, in which a sleeper woken too early would get to set the flag: 30 s have passed on
  // the fake clock and it needs 60 s.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(30s);
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.Now() - t0, 60s);
}

TEST(Time, FormatAndParseRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
    std::int64_t unix;
  };
  // The offset is kept in the text but taken out of the Unix seconds: 15:04:05 at +07:00 is 25200
  // s earlier than the same reading in UTC. Trailing zeros of the fraction are dropped, so .100
  // comes back as .1.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 1136214245},
      {"2006-01-02T15:04:05.123456789+07:00", "2006-01-02T15:04:05.123456789+07:00", 1136189045},
      {"2006-01-02T15:04:05.100-05:30", "2006-01-02T15:04:05.1-05:30", 1136234045},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z", 1709251199},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.out);
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
  }
  // In turn: empty, no time, month 13, 29 February outside a leap year, no zone, a dot without
  // digits, a blank in place of the T, and text after the zone.
  for (const char* bad : {"", "2006-01-02", "2006-13-02T15:04:05Z", "2023-02-29T00:00:00Z", "2006-01-02T15:04:05",
                          "2006-01-02T15:04:05.Z", "2006-01-02 15:04:05Z", "2006-01-02T15:04:05Zjunk"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().FormatRFC3339(), "0001-01-01T00:00:00Z");
  Time now = Time::Now();
  EXPECT_EQ(Time::ParseRFC3339(now.FormatRFC3339Nano()).value(), now);
  // Instants before 1970 round down to the whole second: -1 ns is second -1 plus 999999999 ns.
  EXPECT_EQ(Time::FromUnixNano(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(now.Add(-1500ms).Sub(now), -1500ms);
}

TEST(Time, SubSaturatesForInstantsCenturiesApart) {
  using ns = std::chrono::nanoseconds;
  // Nanoseconds in 64 bits reach about 292 years, so years 1 and 9999 are too far apart for an
  // exact difference.
  const Time zero = Time::Zero();
  const Time far = Time::ParseRFC3339("9999-12-31T23:59:59.999999999Z").value();
  const Time epoch = Time::FromUnix(0);
  // The seconds must not be clamped before the nanoseconds are counted: 9223372037 s less half a
  // second fits, though 9223372037 s alone does not. The last two rows borrow across a second: 100
  // s + 5 ns less 99 s + 999999999 ns is 6 ns.
  struct Case {
    Time a, b;
    ns want;
  } cases[] = {
      {far, zero, ns::max()},
      {zero, far, ns::min()},
      {Time::FromUnix(std::numeric_limits<std::int64_t>::max()), Time::FromUnix(std::numeric_limits<std::int64_t>::min()),
       ns::max()},
      {Time::FromUnix(std::numeric_limits<std::int64_t>::min()), Time::FromUnix(std::numeric_limits<std::int64_t>::max()),
       ns::min()},
      // The last whole second that fits, and its nanoseconds.
      {Time::FromUnix(9223372036, 854775807), epoch, ns::max()},
      {Time::FromUnix(9223372036, 854775806), epoch, ns::max() - ns(1)},
      {Time::FromUnix(9223372037), epoch, ns::max()},
      {Time::FromUnix(-9223372036, -854775808), epoch, ns::min()},
      {Time::FromUnix(-9223372037), epoch, ns::min()},
      {epoch, Time::FromUnix(-9223372036, -854775807), ns::max()},
      // Differences just inside the range, whose whole seconds alone would not fit.
      {Time::FromUnix(9223372037), Time::FromUnix(0, 500000000), ns(9223372036500000000)},
      {Time::FromUnix(-9223372037, 500000000), epoch, ns(-9223372036500000000)},
      {Time::FromUnix(100, 5), Time::FromUnix(99, 999999999), ns(6)},
      {Time::FromUnix(99, 999999999), Time::FromUnix(100, 5), ns(-6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Sub(c.b), c.want) << c.a.FormatRFC3339Nano() << " - " << c.b.FormatRFC3339Nano();
  }
}

// Instants at the ends of the range: made, moved and printed without
// overflowing (values a fuzzer found), the seconds held at the int64 range.
TEST(Time, InstantsAtTheEndsOfTheRange) {
  using ns = std::chrono::nanoseconds;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Time min_nano = Time::FromUnixNano(kMin);
  // The lowest value is -9223372036.854775808 s. The nanosecond part may not be negative, so the
  // seconds round down to -9223372037 and 1000000000 - 854775808 = 145224192 ns remain.
  EXPECT_EQ(min_nano.Unix(), -9223372037);
  EXPECT_EQ(min_nano.Nanosecond(), 145224192);
  EXPECT_EQ(min_nano.UnixNano(), kMin);
  const Time max_nano = Time::FromUnixNano(kMax);
  EXPECT_EQ(max_nano.Unix(), 9223372036);
  EXPECT_EQ(max_nano.Nanosecond(), 854775807);

  // One nanosecond less would borrow a second below the lowest, so the seconds have to stay where
  // they are.
  EXPECT_EQ(Time::FromUnix(kMin, -1).Unix(), kMin);
  EXPECT_EQ(Time::FromUnix(kMax, 999999999).Unix(), kMax);
  EXPECT_EQ(Time::FromUnix(kMax).Add(ns::max()).Unix(), kMax);
  EXPECT_EQ(Time::FromUnix(kMin).Add(ns::min()).Unix(), kMin);
  // The extra nanosecond fills up the second and would carry beyond the highest one.
  EXPECT_EQ(Time::FromUnix(kMax, 999999999).Add(ns(1)).Unix(), kMax);
  // Printing far instants in a zone: no overflow, whatever the text.
  EXPECT_FALSE(Time::FromUnix(kMax).In(3600).FormatRFC3339Nano().empty());
  // The offset pushes the local time past the end of the range, one hour below the lowest second
  // here, so only the presence of some text is checked.
  EXPECT_FALSE(Time::FromUnix(kMin).In(-3600).FormatRFC3339().empty());
}

TEST(Path, CleanLikeGo) {
  // A ".." removes the name before it, stays when a relative path has none left, and vanishes at
  // the root: in "x/../../y" the first one cancels x and the second remains.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"a//b", "a/b"},     {"a/./b/", "a/b"},    {"a/b/../c", "a/c"},
      {"../a", "../a"},   {"a/../..", ".."},    {"/../a", "/a"},     {"/a/b/../../..", "/"}, {"./", "."},
      {"x/../../y", "../y"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
  // Empty elements add no slash, and a join of nothing but empty ones stays empty instead of
  // becoming ".".
  EXPECT_EQ(JoinPath({"/var/lib", "", "quorvel", "data"}), "/var/lib/quorvel/data");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
}

TEST(Strings, TrimSpaceCutsAsciiWhiteSpaceAtBothEnds) {
  using namespace std::string_view_literals;
  // The views marked sv carry their length. Built from a plain literal, the last case would end at
  // its NUL and test only "x".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"abc", "abc"},
      {"  1234\n", "1234"},
      {"\r\na b\tc \f", "a b\tc"},  // inner white space stays
      {"\xa0x\xa0", "\xa0x\xa0"},    // only ASCII white space counts
      {"x\0"sv, "x\0"sv},              // NUL is not white space
  };
  for (auto [in, out] : cases) EXPECT_EQ(TrimSpace(in), out) << in;
  // Also proves that TrimSpace can run at compile time.
  static_assert(TrimSpace("  ok ") == "ok");
}

TEST(Strings, AsciiLowerLowersOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower(""), "");
  // The characters @ [ ` { sit directly before and after the two letter ranges in ASCII, so a
  // range check that is off by one shows up here.
  EXPECT_EQ(AsciiLower("Content-Type: ABC xyz 09@[`{"), "content-type: abc xyz 09@[`{");
  EXPECT_EQ(AsciiLower("\xc3\x84\xd0\x96"), "\xc3\x84\xd0\x96");  // UTF-8 bytes stay
}

// Has the same name as the helper class it holds, which is why the member's type is written with
// its namespace.
class TempDir : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body without a directory.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  testsupport::TempDir tmp_{"basetest"};
  // Must stay below tmp_: members are initialised in the order of declaration, and this one reads
  // the path from tmp_.
  std::string dir_ = tmp_.path();
};

TEST_F(TempDir, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  std::string p = dir_ + "/f.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0640).has_value());
  // The second write asks for another mode, which shows that the mode comes from the call and not
  // from the file being replaced.
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600).has_value());
  EXPECT_EQ(ReadFile(p).value(), "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  // Only the target itself may be left; a forgotten temporary file would make this 2.
  EXPECT_EQ(entries, 1);
  // A missing parent directory is an error and is not created on the way.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/f", "x").has_value());
  // The file holds three bytes, so a limit of two fails instead of returning a shortened text.
  EXPECT_FALSE(ReadFile(p, 2).has_value());
  ASSERT_TRUE(MakeDirs(dir_ + "/x/y/z", 0700).has_value());
  EXPECT_TRUE(FileExists(dir_ + "/x/y/z"));
}

TEST_F(TempDir, ExclusiveCreateNeverReplacesAndOneOfManyWritersWins) {
  namespace fs = std::filesystem;
  const std::string p = dir_ + "/c.json";
  ASSERT_TRUE(CreateFileAtomic(p, "first", 0600).has_value());
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = CreateFileAtomic(p, "second", 0644);
  ASSERT_FALSE(again.has_value());
  // The cause has to be available as an errno, so that a caller can tell a name already taken from
  // other failures.
  ASSERT_NE(again.error().As<Errno>(), nullptr);
  EXPECT_EQ(again.error().As<Errno>()->value, EEXIST);
  EXPECT_EQ(ReadFile(p).value(), "first");
  // A dangling link is a name taken as well: nothing is created behind it.
  fs::create_symlink(dir_ + "/target", dir_ + "/link");
  EXPECT_FALSE(CreateFileAtomic(dir_ + "/link", "x").has_value());
  EXPECT_FALSE(fs::exists(dir_ + "/target"));

  // Writers at once: exactly one creates the file, and only its content is seen.
  const std::string raced = dir_ + "/raced";
  std::atomic<int> won{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    writers.emplace_back([&, i] {
      if (CreateFileAtomic(raced, std::string(1000, static_cast<char>('a' + i))).has_value()) ++won;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(won.load(), 1);
  const std::string text = ReadFile(raced).value();
  ASSERT_EQ(text.size(), 1000u);
  // Each writer fills its 1000 bytes with a letter of its own, from a to h, so a mixture of two
  // writers would differ from a run of the first byte.
  EXPECT_EQ(text, std::string(1000, text[0]));
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3);  // c.json, link, raced: no temporary file left
}

TEST_F(TempDir, StaleTemporaryFilesOfOwnFilesAreRemovedAndNothingElse) {
  namespace fs = std::filesystem;
  const std::string digits = "0123456789abcdef";
  // A temporary name is a dot, the file's name, ".tmp" and sixteen lower-case hexadecimal digits.
  // The two *.pid names are covered by the wildcard in the call below.
  const std::vector<std::string> removed_names = {
      TempFileName("config.json", 0x0123456789abcdef),  // what WriteFileAtomic makes
      ".agent.uuid.tmp" + digits,
      ".comp.pid.tmp" + digits,
      ".other.pid.tmpffffffffffffffff",
  };
  const std::vector<std::string> kept_names = {
      "config.json",                       // the files themselves
      ".agent-state.json.tmp" + digits,    // a name not asked for
      ".config.json.tmp0123",              // too few digits
      ".config.json.tmp0123456789ABCDEF",  // not as written
      ".config.json.tmp0123456789abcdefg",
      "config.json.tmp" + digits,          // no leading dot
      ".config.json" + digits,
      ".pid.tmp" + digits,                 // the temporary of "pid", which is no "*.pid"
      "notes.tmp",
  };
  // Pins the exact form, so the hand-written names in both lists keep matching what TempFileName
  // makes.
  EXPECT_EQ(removed_names[0], ".config.json.tmp0123456789abcdef");
  for (const auto& n : removed_names) ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + n, "x"));
  for (const auto& n : kept_names) ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + n, "x"));
  // A directory and a link with a matching name stay.
  ASSERT_TRUE(MakeDirs(dir_ + "/.version.tmp" + digits));
  // The link points to an existing regular file, so a check that followed links would take it for
  // a stale temporary file.
  ASSERT_EQ(::symlink((dir_ + "/config.json").c_str(), (dir_ + "/.version.tmp1111111111111111").c_str()), 0);

  auto removed = RemoveStaleTempFiles(dir_, {"config.json", "agent.uuid", "version", "*.pid"});
  // Directory listings come in no fixed order, so both sides are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want;
  for (const auto& n : removed_names) want.push_back(dir_ + "/" + n);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto& n : kept_names) EXPECT_TRUE(fs::exists(dir_ + "/" + n)) << n;
  EXPECT_TRUE(fs::is_directory(dir_ + "/.version.tmp" + digits));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/.version.tmp1111111111111111"));
  EXPECT_TRUE(RemoveStaleTempFiles(dir_ + "/missing", {"x"}).empty());
}

TEST_F(TempDir, MakeDirsGivesEachDirectoryItsOwnModeWhateverTheUmask) {
  // Returns 0 when stat fails, which matches none of the expected modes. The mask keeps the
  // setuid, setgid and sticky bits, so a stray one would show.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // The kernel takes the umask away from the mode given to mkdir: 0755 under 077 would become
  // 0700, though the second case wants 0755.
  struct Case {
    mode_t umask;
    mode_t leaf, parents;
  } cases[] = {
      {022, 0700, 0755},  // a private leaf does not make its parents private
      {077, 0755, 0755},  // a tight umask does not narrow a shared directory
      {0, 0700, 0750},    // nor does an open one widen a private one
      {027, 0750, 0711},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string top = dir_ + "/case" + std::to_string(n++);
    // The umask belongs to the whole process, so it is changed for this one call only and restored
    // before the assertion, which may leave the test.
    const mode_t old = ::umask(c.umask);
    auto st = MakeDirs(top + "/a/b/leaf", c.leaf, c.parents);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(mode(top + "/a/b/leaf"), c.leaf);
    // The empty suffix stands for the top directory, which MakeDirs had to create as well.
    for (const char* p : {"", "/a", "/a/b"}) EXPECT_EQ(mode(top + p), c.parents) << p;
  }
  // Existing directories keep their mode.
  ASSERT_EQ(::chmod((dir_ + "/case0/a").c_str(), 0711), 0);
  ASSERT_TRUE(MakeDirs(dir_ + "/case0/a/new", 0700));
  EXPECT_EQ(mode(dir_ + "/case0/a"), 0711u);
  EXPECT_EQ(mode(dir_ + "/case0/a/new"), 0700u);
  EXPECT_EQ(mode(dir_ + "/case0/a/b/leaf"), 0700u);
  // A file in the way is an error.
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x"));
  // The parent exists but is a regular file, so no directory can be made below it.
  EXPECT_FALSE(MakeDirs(dir_ + "/file/sub"));
}

TEST(Json, OmitEmptyListsAndSafeDump) {
  Json j = Json::object();
  // Empty strings, 0, false and an unset optional leave no key behind, whereas SetList writes an
  // empty list as []. The keys come out sorted, so "items" precedes "kept" although it was set
  // later.
  SetOmitEmpty(j, "name", std::string());
  SetOmitEmpty(j, "count", 0);
  SetOmitEmpty(j, "flag", false);
  SetOmitEmpty(j, "opt", std::optional<int>());
  SetOmitEmpty(j, "kept", std::string("x"));
  SetList(j, "items", std::vector<int>{});
  EXPECT_EQ(DumpJson(j), R"({"items":[],"kept":"x"})");
  // The literal is split because a hexadecimal escape takes in all hex digits that follow, and the
  // b would become part of it.
  Json bad = std::string("a\xff" "b");
  // The invalid byte turns into U+FFFD, written as three bytes in UTF-8, instead of making the
  // dump fail.
  EXPECT_EQ(DumpJson(bad), "\"a\xEF\xBF\xBD" "b\"");
  auto err = ParseJson("{\"key\": secret}");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message().find("secret"), std::string::npos);
  auto ok = ParseJson(R"({"a":"b","n":3,"f":true})").value();
  EXPECT_EQ(GetString(ok, "a"), "b");
  // A value of the wrong type counts as absent: n is a number, so the given default comes back.
  EXPECT_EQ(GetString(ok, "n", "d"), "d");
  EXPECT_EQ(GetInt(ok, "n"), 3);
  // Numbers beyond the 64-bit range saturate.
  auto big = ParseJson(R"({"f":1e300,"m":-1e300,"u":18446744073709551615,"h":2.9})").value();
  EXPECT_EQ(GetInt(big, "f"), INT64_MAX);
  EXPECT_EQ(GetInt(big, "m"), INT64_MIN);
  EXPECT_EQ(GetInt(big, "u"), INT64_MAX);
  // Fractions are cut off and not rounded, so 2.9 becomes 2.
  EXPECT_EQ(GetInt(big, "h"), 2);
  EXPECT_TRUE(GetBool(ok, "f"));
}

TEST(Json, ParsingIsBoundedInDepthAndNeverQuotesTheInput) {
  // Alternates objects and arrays, so that both kinds count towards the depth: a depth of 3 gives
  // {"k":[{"k":0}]}.
  auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "[" : R"({"k":)";
    s += "0";
    // Closes in reverse order. The test compares before it decrements, so the unsigned index still
    // reaches 0 and the loop ends there.
    for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "]" : "}";
    return s;
  };
  // Nesting exactly at the limit is accepted; one level more is refused below.
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth)).has_value());
  EXPECT_TRUE(ParseOrderedJson(nested(kMaxJsonDepth)).has_value());
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
    for (const auto& r : {ParseJson(nested(depth)).error(), ParseOrderedJson(nested(depth)).error()}) {
      EXPECT_EQ(r.message(), "JSON nested deeper than 256 levels");
    }
  }
  // Unterminated deep documents fail on depth too, not on their end.
  EXPECT_EQ(ParseJson(std::string(100000, '[')).error().message(), "JSON nested deeper than 256 levels");

  for (const char* text : {"", "{\"a\": 1} trailing-secret", "{\"a\": secret}", "[1,", "\"secret"}) {
    SCOPED_TRACE(text);
    auto r = ParseJson(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
    // A search with rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(r.error().message().rfind("invalid JSON", 0), 0u) << r.error().message();
  }
  auto ordered = ParseOrderedJson(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  // The ordered form keeps the order of the input, where the plain one would put "a" first.
  EXPECT_EQ(DumpJson(*ordered), R"({"b":1,"a":2})");
  EXPECT_EQ(ToRawJson(*ordered).text(), R"({"b":1,"a":2})");
  EXPECT_EQ(FromRawJson(RawJson(R"({"b":1,"a":2})")), *ordered);
  // Text that does not parse yields null, not an error.
  EXPECT_TRUE(FromRawJson(RawJson("not json")).is_null());
}

TEST(Task, PanicHandlerSeesFailure) {
  std::string seen;
  SetPanicHandler([&](std::string_view task, std::string_view what) { seen = std::string(task) + ":" + std::string(what); });
  // An exception leaving a plain std::thread would end the process; here the task hands its name
  // and message to the handler.
  auto t = StartTask("boom", [] { throw std::runtime_error("bad"); });
  // The handler writes to seen on the task's thread, so the join has to come before the read.
  t.join();
  EXPECT_EQ(seen, "boom:bad");
  EXPECT_TRUE(RunGuarded("fine", [] {}));
  // The handler refers to the local variable seen, so it must be removed before the test returns.
  SetPanicHandler(nullptr);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Readers and a replacing thread at once: every read sees a whole value, and
// the sanitizer builds see the ordering (the logger's global and its secret
// list live in such slots).
TEST(SharedSlotTest, ReadersAndAReplacerAtOnce) {
  SharedSlot<const int> slot(std::make_shared<const int>(0));
  std::atomic<bool> done{false};
  std::thread replacer([&] {
    for (int i = 1; i <= 2000; ++i) {
      auto previous = slot.Exchange(std::make_shared<const int>(i));
      // With a single replacer, the value taken out is the one stored in the previous round.
      EXPECT_EQ(*previous, i - 1);
    }
    done = true;
  });
  int last = 0;
  while (!done) {
    // The pointer returned by Load keeps the value alive until the number is copied, even if the
    // replacer swaps it out meanwhile.
    const int seen = *slot.Load();
    // Values may be skipped, but an older one must not come back after a newer one was seen.
    EXPECT_GE(seen, last);
    last = seen;
  }
  replacer.join();
  // The loop above can end without having read the last value, so it is checked after the join.
  EXPECT_EQ(*slot.Load(), 2000);
  slot.Store(nullptr);
  EXPECT_EQ(slot.Load(), nullptr);
}

}  // namespace
}  // namespace base
