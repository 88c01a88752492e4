/*
 * Checks the cache component against real files and real locks: when an entry counts as fresh,
 * what the file looks like, which calls are refused, and what happens when another process wants
 * the same lock. The CacheTest fixture gives each test its own install root and a data directory,
 * plus a fake clock for the components it makes, so ages can be set to the nanosecond. A typical
 * test saves, moves the clock or alters a file, and then looks at whether Get hits. The last tests
 * start a helper program through Helper and keep in step with it through small marker files.
 */
#include "cache/component.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "cache/components.h"
#include "os/named_mutex.h"
#include "os/spawn.h"
#include "paths/paths.h"
#include "providers/filelock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cache {
namespace {

using namespace std::chrono_literals;
using PackageList = std::vector<models::Package>;
using SysTime = std::chrono::system_clock::time_point;

// Only the second row sets a manager, so a round trip covers the field both set and left at its
// default.
const PackageList kList = {{.name = "curl", .version = "7.88.1"}, {.name = "zstd", .version = "1.5.4", .manager = "apt"}};

std::int64_t Nanos(SysTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// Sets access and modification time alike, splitting the nanoseconds into seconds and rest:
// 1767225600000000001 becomes 1767225600 s and 1 ns. Meant for times after 1970, as an earlier one
// would give a negative rest.
void SetModified(const std::string& path, SysTime t) {
  const std::int64_t ns = Nanos(t);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // The lock directory is found through this variable, so the tests use locks of their own.
    // Helper processes inherit the value and so meet the same locks.
    env_.Set("QUORVEL_INSTALL_ROOT", tmp_.Join("install"));
    // Not created here: the first Save has to make the directory itself.
    dir_ = tmp_.Join("data");
  }
  // Each component made here has the same name and file, hence the same lock and entry, whatever
  // its lifetime or watch list. It keeps a pointer to the fixture's clock and must not outlive the
  // fixture.
  Component<PackageList> Make(std::chrono::nanoseconds ttl = 1h, std::vector<std::string> watch = {},
                           std::chrono::nanoseconds lock_timeout = 30s) {
    return Component<PackageList>(ComponentOptions{.name = "test-packages",
                                                .filename = "test-packages.json",
                                                .ttl = ttl,
                                                .lock_timeout = lock_timeout,
                                                .watch_paths = std::move(watch),
                                                .clock = &clock_});
  }
  std::string File(const std::string& name = "test-packages.json") const { return dir_ + "/" + name; }

  testsupport::TempDir tmp_{"cache_test"};
  testsupport::ScopedEnv env_;
  std::string dir_;
  base::FakeClock clock_;
};

TEST_F(CacheTest, LifetimeAndClockSkew) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds read_after;  // clock moved by this between Save and Get
    bool hit;
  };
  // Both limits are inclusive. An age of exactly 1h hits and one nanosecond more misses; a clock
  // set back by exactly one minute still hits and one nanosecond more misses.
  const Case cases[] = {
      {"at once", 0ns, true},
      {"within the lifetime", 59min, true},
      {"at exactly the lifetime", 1h, true},
      {"a nanosecond past the lifetime", 1h + 1ns, false},
      {"a day later", 24h, false},
      {"written a little in the future (clock skew)", -59s, true},
      {"written at the edge of the skew", -1min, true},
      {"written further in the future", -1min - 1ns, false},
      {"written a year in the future", -24h * 365, false},
  };
  auto c = Make(1h);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The previous case moved the clock, so each case starts again from the same instant and
    // overwrites the entry.
    clock_.Set(SysTime(std::chrono::seconds(1767225600)));
    ASSERT_TRUE(c.Save(dir_, kList).has_value());
    clock_.Advance(tc.read_after);
    auto got = c.Get(dir_);
    EXPECT_EQ(got.has_value(), tc.hit);
    if (got) {
      EXPECT_EQ(*got, kList);
    }
  }
}

TEST_F(CacheTest, WatchedPathsMakeAnEntryStale) {
  ASSERT_TRUE(base::MakeDirs(tmp_.Join("watched-dir")).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("watched-file"), "x").has_value());
  // Stands first in every watch list below, which shows that a missing path is skipped without
  // ending the search before the path after it.
  const std::string missing = tmp_.Join("not-there");
  const SysTime saved_at(std::chrono::seconds(1767225600));
  struct Case {
    const char* name;
    std::string path;
    std::chrono::nanoseconds modified;  // relative to the entry's time
    bool hit;
  };
  // Only a strictly later change makes the entry stale: a file modified at saved_at + 0ns hits, at
  // saved_at + 1ns it misses.
  const Case cases[] = {
      {"file changed before the entry", tmp_.Join("watched-file"), -1s, true},
      {"file changed at the entry's very time", tmp_.Join("watched-file"), 0ns, true},
      {"file changed a nanosecond after", tmp_.Join("watched-file"), 1ns, false},
      {"directory changed after", tmp_.Join("watched-dir"), 1s, false},
      {"directory changed before", tmp_.Join("watched-dir"), -1h, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    clock_.Set(saved_at);
    auto c = Make(1h, {missing, tc.path});
    ASSERT_TRUE(c.Save(dir_, kList).has_value());
    // The files were created at the real time, which has nothing to do with the fake clock, so
    // their time is set explicitly relative to the entry.
    SetModified(tc.path, saved_at + tc.modified);
    // One minute is far inside the lifetime of an hour, which leaves the watched path as the only
    // thing that can cause a miss.
    clock_.Advance(1min);
    EXPECT_EQ(c.Get(dir_).has_value(), tc.hit);
  }
  // A path that does not exist is ignored.
  clock_.Set(saved_at);
  auto c = Make(1h, {missing});
  ASSERT_TRUE(c.Save(dir_, kList).has_value());
  EXPECT_TRUE(c.Get(dir_).has_value());
}

TEST_F(CacheTest, FilesThatDoNotDecodeMissAndStay) {
  auto c = Make();
  ASSERT_TRUE(base::MakeDirs(dir_).has_value());
  // With the current time filled in for NOW, an entry would be fresh, so a miss can only come from
  // its shape.
  const std::string now = std::to_string(Nanos(clock_.Now()));
  const char* kTexts[] = {
      "{not json",
      "",
      "[]",
      R"({"timestamp": 1})",                                  // expired anyway, but no data either
      R"({"data": [{"name": "curl"}]})",                       // no time
      R"({"data": null, "timestamp": NOW})",                    // no data
      R"({"data": {"name": "curl"}, "timestamp": NOW})",        // data of the wrong shape
      R"({"data": [{"name": 5}], "timestamp": NOW})",           // a member of the wrong type
      R"({"data": [], "timestamp": "NOW"})",                    // time as text
      R"({"data": [], "timestamp": 1.5})",                      // time with a fraction
  };
  for (std::string text : kTexts) {
    if (auto p = text.find("NOW"); p != std::string::npos) text.replace(p, 3, now);
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::WriteFileAtomic(File(), text).has_value());
    EXPECT_FALSE(c.Get(dir_).has_value());
    // A miss must not delete or rewrite the file; the text stays as it was until the next save.
    EXPECT_EQ(base::ReadFile(File()).value_or("<gone>"), text);
  }
  // The same shape with a current time is a hit (and an empty list is an answer).
  ASSERT_TRUE(base::WriteFileAtomic(File(), R"({"data": [], "timestamp": )" + now + "}").has_value());
  auto got = c.Get(dir_);
  ASSERT_TRUE(got.has_value());
  // A hit with no rows differs from a miss: the optional is set and the list in it is empty.
  EXPECT_TRUE(got->empty());
}

TEST_F(CacheTest, FileFormatAndMode) {
  // The real clock: the timestamp is today's time in nanoseconds.
  Component<PackageList> c(ComponentOptions{.name = "test-packages", .filename = "test-packages.json", .ttl = 1h});
  // A temporary file left by an interrupted save is replaced.
  ASSERT_TRUE(base::MakeDirs(dir_).has_value());
  // The leftover has the wider mode 0644, so the check for 0600 further down also shows that the
  // saved file does not take over the leftover's mode.
  ASSERT_TRUE(base::WriteFileAtomic(File("test-packages.json.tmp"), "half a fi", 0644).has_value());
  const auto before = Nanos(std::chrono::system_clock::now());
  ASSERT_TRUE(c.Save(dir_, kList).has_value());
  const auto after = Nanos(std::chrono::system_clock::now());

  auto text = base::ReadFile(File());
  ASSERT_TRUE(text.has_value());
  // Twelve characters are the brace, the newline, two spaces and the eight of the quoted key with
  // its colon and space.
  EXPECT_EQ(text->substr(0, 12), "{\n  \"data\": ");  // indented, two spaces a level
  auto j = base::ParseOrderedJson(*text);
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "timestamp"}));
  ASSERT_TRUE((*j)["timestamp"].is_number_integer());
  const auto ts = (*j)["timestamp"].get<std::int64_t>();
  // Present-day time has 19 digits in nanoseconds but only 16 in microseconds, so the length alone
  // catches a wrong unit.
  EXPECT_EQ(std::to_string(ts).size(), 19u);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ((*j)["data"][1]["manager"], "apt");

  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_FALSE(base::FileExists(File("test-packages.json.tmp")));

  // An old entry is replaced whole.
  ASSERT_TRUE(c.Save(dir_, {}).has_value());
  // The fallback is the old list on purpose: a miss would give kList and fail the comparison
  // instead of passing for an empty entry.
  EXPECT_EQ(c.Get(dir_).value_or(kList), PackageList{});
}

TEST_F(CacheTest, NoDirectoryAndClear) {
  auto c = Make();
  // Without a directory the three calls differ: Get misses, Clear succeeds since there is nothing
  // to remove, and Save fails since the data would be lost.
  EXPECT_FALSE(c.Get("").has_value());
  EXPECT_TRUE(c.Clear("").has_value());
  EXPECT_FALSE(c.Save("", kList).has_value());
  // Nothing touched the disk, not even the lock directory.
  EXPECT_FALSE(base::FileExists(tmp_.Join("install")));

  EXPECT_TRUE(c.Clear(dir_).has_value());  // no file: cleared all the same
  ASSERT_TRUE(c.Save(dir_, kList).has_value());
  ASSERT_TRUE(c.Clear(dir_).has_value());
  EXPECT_FALSE(base::FileExists(File()));
  EXPECT_FALSE(c.Get(dir_).has_value());
}

TEST_F(CacheTest, LockDirectoryOthersMayWriteIsRefused) {
  auto c = Make();
  // This save also creates the lock directory, which the chmod below needs to exist.
  ASSERT_TRUE(c.Save(dir_, kList).has_value());
  ASSERT_EQ(::chmod(paths::LockDir().c_str(), 0777), 0);
  EXPECT_FALSE(c.Get(dir_).has_value());
  auto saved = c.Save(dir_, kList);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Is(os::ErrUnsafeLockDirectory)) << saved.error().message();
  EXPECT_FALSE(c.Clear(dir_).has_value());
  ASSERT_EQ(::chmod(paths::LockDir().c_str(), 0700), 0);
  // The entry is readable again once the mode is narrowed, so the refused Clear did not remove it.
  EXPECT_TRUE(c.Get(dir_).has_value());
}

TEST(CacheComponents, SettingsAndRegistry) {
  using namespace std::chrono_literals;
  struct Case {
    const ComponentCore& c;
    const char* name;
    const char* file;
    std::chrono::nanoseconds ttl;
    int watch_lists;  // 0 none, 1 list A, 2 lists A and B
  };
  const Case cases[] = {
      {Licenses(), "licenses", "licenses.json", 24h, 1},
      {Packages(), "packages", "packages.json", 6h, 1},
      {SecurityPostures(), "security-posture", "security-posture.json", 12h, 1},
      {Services(), "services", "services.json", 6h, 1},
      {CleanableItems(), "cleanable-items", "cleanable-items.json", 2h, 2},
      {Updates(), "updates", "updates.json", 24h, 2},
      {Containers(), "containers", "containers.json", 5min, 0},
      {Images(), "images", "images.json", 1h, 0},
  };
  // Watch lists are compared element by element, so for components with both lists the paths of A
  // have to come before those of B.
  std::vector<std::string> ab = WatchListA();
  ab.insert(ab.end(), WatchListB().begin(), WatchListB().end());
  std::vector<Name> names;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.c.name(), tc.name);
    EXPECT_EQ(tc.c.filename(), tc.file);
    EXPECT_EQ(tc.c.ttl(), tc.ttl);
    EXPECT_EQ(tc.c.lock_timeout(), 30s);
    EXPECT_EQ(tc.c.watch_paths(),
              tc.watch_lists == 0 ? std::vector<std::string>{} : tc.watch_lists == 1 ? WatchListA() : ab);
    EXPECT_TRUE(Registered(tc.name));
    names.push_back(tc.name);
  }
  std::sort(names.begin(), names.end());
  // Names come back sorted, hence the sort above. The check has to run before "test-extra" is
  // added, because the registry is shared by the whole process, and a newly registered component
  // needs a row in the table.
  EXPECT_EQ(RegisteredNames(), names);

  // A clearer empties its component's file; registering again replaces it.
  testsupport::TempDir tmp("cache_registry");
  testsupport::ScopedEnv env("QUORVEL_INSTALL_ROOT", tmp.Join("install"));
  ASSERT_TRUE(Containers().Save(tmp.path(), {{.id = "c1"}}).has_value());
  ASSERT_TRUE(Registered("containers")(tmp.path()).has_value());
  EXPECT_FALSE(base::FileExists(tmp.Join("containers.json")));
  int calls = 0;
  Register("test-extra", [&](const std::string&) {
    ++calls;
    return base::Ok();
  });
  Register("test-extra", nullptr);  // ignored
  Register("", [](const std::string&) { return base::Ok(); });  // ignored
  ASSERT_TRUE(Registered("test-extra")("x").has_value());
  // The count shows that the null clearer registered under the same name did not displace this
  // one.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Registered("no-such-component"));
}

// --- Two processes -------------------------------------------------------

// A helper process, killed and reaped however the test ends.
class Helper {
 public:
  // The first argument is the program's own path, as usual, and the environment is passed on so
  // that the child finds the same install root. A failed start leaves no process: check ok()
  // before calling Exit, which uses the process unchecked.
  explicit Helper(std::vector<std::string> args) {
    os::SpawnOptions o;
    o.path = QUORVEL_CACHE_TEST_HELPER;
    o.argv = {o.path};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = os::Environment();
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto spawned = os::Spawn(o);
    if (spawned) proc_ = std::move(spawned->process);
  }
  ~Helper() {
    // Killed before the wait, since a holder whose release file never came would otherwise keep
    // the destructor waiting until it gave up by itself.
    if (proc_ && !proc_->HasExited()) (void)proc_->Kill();
    if (proc_) (void)Exit();
  }
  bool ok() const { return proc_ != nullptr; }
  // The exit code, or -1 when it did not end within the bound.
  int Exit(std::chrono::seconds bound = 60s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
    auto st = proc_->Wait(ctx);
    cancel();
    if (!st) return -1;
    proc_->Reap();
    // A process that ended without an exit code gives -1 too, which is outside the 0, 1 and 2 that
    // the helper returns.
    return st->exited ? st->code : -1;
  }

 private:
  std::unique_ptr<os::Process> proc_;
};

// Measured on the steady clock, so a change of the system time neither cuts the wait short nor
// stretches it.
bool WaitForFile(const std::string& path, std::chrono::seconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!base::FileExists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(CacheTest, AWriterWaitsForAnotherProcessesLock) {
  const std::string ready = tmp_.Join("ready"), release = tmp_.Join("release");
  Helper holder({"hold", "packages", ready, release});
  ASSERT_TRUE(holder.ok());
  // The helper writes this file only after it has the lock, so from here on the lock is known to
  // be taken.
  ASSERT_TRUE(WaitForFile(ready));

  // Atomic because it is read while the writer still runs. The result is a plain variable and may
  // be read only after the join.
  std::atomic<bool> done{false};
  std::optional<base::Status> result;
  std::thread writer([&] {
    result = cache::Packages().Save(dir_, kList);
    done = true;
  });
  // Held by the other process: the save waits, however long we look.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(base::FileExists(dir_ + "/packages.json"));
  ASSERT_TRUE(base::WriteFileAtomic(release, "go").has_value());
  writer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message();
  EXPECT_EQ(holder.Exit(), 0);
  EXPECT_EQ(cache::Packages().Get(dir_).value_or(PackageList{}), kList);
}

TEST_F(CacheTest, ALockHeldPastTheTimeOutMakesGetMissAndSaveFail) {
  // The real package component's name (so the same lock), a short time-out.
  Component<PackageList> c(ComponentOptions{.name = "packages", .filename = "packages.json", .ttl = 1h,
                                         .lock_timeout = 200ms});
  // Saved while the lock is still free, so the misses below come from the lock and not from a
  // lacking entry.
  ASSERT_TRUE(c.Save(dir_, kList).has_value());
  ASSERT_TRUE(c.Get(dir_).has_value());

  const std::string ready = tmp_.Join("ready"), release = tmp_.Join("release");
  Helper holder({"hold", "packages", ready, release});
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(WaitForFile(ready));

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Get(dir_).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  start = std::chrono::steady_clock::now();
  // Saves an empty list, which differs from kList, so the last check can tell whether this refused
  // save reached the disk.
  auto saved = c.Save(dir_, {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE(saved.has_value());
  // The component wraps the lock's error with its own name, and the original must still be
  // recognisable underneath.
  EXPECT_TRUE(saved.error().Is(providers::ErrLockTimeout)) << saved.error().message();
  EXPECT_FALSE(c.Clear(dir_).has_value());

  ASSERT_TRUE(base::WriteFileAtomic(release, "go").has_value());
  // Waiting for the helper to end makes sure the lock is free before the last read, which would
  // otherwise have only 200ms to get it.
  EXPECT_EQ(holder.Exit(), 0);
  // The entry on disk is still the first one.
  EXPECT_EQ(c.Get(dir_).value_or(PackageList{}), kList);
}

TEST_F(CacheTest, TwoWritingProcessesNeverLeaveATornFile) {
  // Thousands of rows make each write long enough for a read to fall in its middle if the lock or
  // the replacement of the file did not hold.
  constexpr int kSaves = 25, kRows = 3000;
  Helper a({"write", dir_, "a", std::to_string(kSaves), std::to_string(kRows)});
  Helper b({"write", dir_, "b", std::to_string(kSaves), std::to_string(kRows)});
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());

  // Meanwhile every complete read is one writer's whole list.
  std::atomic<bool> stop{false};
  // Plain integers are enough: only the reader thread changes them, and they are looked at after
  // it has been joined.
  int reads = 0, torn = 0;
  std::thread reader([&] {
    while (!stop) {
      auto got = cache::Packages().Get(dir_);
      // A miss is normal until the first save is done, so it counts as neither a read nor a torn
      // file.
      if (!got) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++reads;
      if (got->size() != static_cast<std::size_t>(kRows)) {
        ++torn;
        continue;
      }
      // The helper gives all rows of one save the same name, "a-7" for writer a's eighth, so two
      // names in one list mean that two saves were mixed.
      const std::string& first = got->front().name;
      for (const auto& p : *got) {
        if (p.name != first) {
          ++torn;
          break;
        }
      }
    }
  });
  EXPECT_EQ(a.Exit(), 0);
  EXPECT_EQ(b.Exit(), 0);
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  auto last = cache::Packages().Get(dir_);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), static_cast<std::size_t>(kRows));
  const std::string& name = last->front().name;
  // Each writer saves in order, so the last save of all is the final one of either process: with
  // 25 saves that is "a-24" or "b-24".
  EXPECT_TRUE(name == "a-" + std::to_string(kSaves - 1) || name == "b-" + std::to_string(kSaves - 1)) << name;
  EXPECT_FALSE(base::FileExists(dir_ + "/packages.json.tmp"));
  (void)reads;
}

}  // namespace
}  // namespace cache
