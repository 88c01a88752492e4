/*
 * Runs the file wrapper and the free file-system functions against real files, links, a FIFO and
 * directories in a temporary directory, and checks one conversion to local time. The read and
 * write test is a chain: create, append, then read at an offset, each stage relying on the bytes
 * left by the one before. Failures are told apart from empty results, since a missing file or the
 * end of a file is often a success.
 */
#include "os/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  testsupport::TempDir tmp_{"os_file_test"};
};

TEST_F(FileTest, ReadRegularFileRefusesLinksAndSpecialFiles) {
  const std::string file = tmp_.Join("pid");
  ASSERT_TRUE(base::WriteFileAtomic(file, "1234\n", 0644).has_value());
  ASSERT_EQ(::symlink(file.c_str(), tmp_.Join("link").c_str()), 0);
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(tmp_.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(tmp_.Join("dir").c_str(), 0700), 0);

  auto ok = os::ReadRegularFile(file, 64);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->value_or(""), "1234\n");
  auto missing = os::ReadRegularFile(tmp_.Join("missing"), 64);
  // Two layers: the outer result succeeds, and the optional inside it is empty.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  for (const char* refused : {"link", "fifo", "dir"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(os::ReadRegularFile(tmp_.Join(refused), 64).has_value());
  }
  // The file holds 5 bytes, one more than the limit, and must be refused rather than cut to 4.
  auto big = os::ReadRegularFile(file, 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("larger than 4 bytes"), std::string::npos) << big.error().message();
}

TEST_F(FileTest, CreateAppendAndPositionedReads) {
  const std::string path = tmp_.Join("log");
  {
    auto f = os::File::Create(path, 0600);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(f->WriteAll("hello ").has_value());
    ASSERT_TRUE(f->Sync().has_value());
    ASSERT_TRUE(f->Close().has_value());
    EXPECT_FALSE(f->is_open());
  }
  {
    // The file already exists, so the mode given here has no effect; SetMode below is what changes
    // it. This block has no Close and leaves that to the destructor.
    auto f = os::File::OpenAppend(path, 0600);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->WriteAll("world").has_value());
    ASSERT_TRUE(f->DataSync().has_value());
    ASSERT_TRUE(f->SetMode(0640).has_value());
    // 6 bytes of "hello " plus 5 of "world" make 11, so opening for append did not truncate.
    EXPECT_EQ(f->Info().value().size, 11u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto f = os::File::OpenRead(path);
  ASSERT_TRUE(f.has_value());
  char buf[8] = {};
  // Eight bytes are asked for at offset 6 but only five remain, so the count must be 5. The string
  // is built from that count because a read adds no terminator.
  auto n = f->ReadAt(6, buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "world");
  // Offset 11 is the end of the file. The fallback 99 keeps an error from passing as the expected
  // 0.
  EXPECT_EQ(f->ReadAt(11, buf, sizeof buf).value_or(99), 0u);
  // ReadAt left the file position alone, so this read still starts at byte 0.
  n = f->Read(buf, 5);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_FALSE(os::File::OpenRead(tmp_.Join("missing")).has_value());
}

TEST_F(FileTest, ListStatAndRemove) {
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("a"), "abc", 0644).has_value());
  ASSERT_EQ(::mkdir(tmp_.Join("d").c_str(), 0700), 0);
  // A relative target is resolved from the link's own directory, so this works whatever the
  // working directory is.
  ASSERT_EQ(::symlink("a", tmp_.Join("l").c_str()), 0);
  auto names = os::ListDir(tmp_.path());
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "d", "l"}));
  EXPECT_FALSE(os::ListDir(tmp_.Join("missing")).has_value());

  EXPECT_EQ(os::Lstat(tmp_.Join("l")).value().kind, os::FileInfo::Kind::kSymlink);
  EXPECT_EQ(os::Stat(tmp_.Join("l")).value().kind, os::FileInfo::Kind::kFile);
  // 3 is the length of "abc"; the link's own size would be 1, the length of its target name "a".
  EXPECT_EQ(os::Stat(tmp_.Join("l")).value().size, 3u);
  const auto age = std::chrono::system_clock::now() - os::Stat(tmp_.Join("l")).value().modified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));  // the modification time is today's
  EXPECT_EQ(os::Stat(tmp_.Join("d")).value().kind, os::FileInfo::Kind::kDirectory);
  EXPECT_FALSE(os::Stat(tmp_.Join("missing")).has_value());

  EXPECT_TRUE(os::RemoveFile(tmp_.Join("l")).has_value());
  EXPECT_TRUE(os::RemoveFile(tmp_.Join("l")).has_value());  // already gone
  EXPECT_TRUE(os::Stat(tmp_.Join("a")).has_value());        // the link's target stays
  // The directory is empty, so a removal that also accepts directories would succeed here.
  EXPECT_FALSE(os::RemoveFile(tmp_.Join("d")).has_value());  // not a file
}

TEST(LocalTimeTest, FieldsInTheLocalZone) {
  // The zone is fixed so that the expected fields hold on any machine. tzset makes the C library
  // read TZ again, which localtime_r need not do by itself.
  testsupport::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  os::LocalTime t = os::LocalTimeOf(1700000000);  // 2023-11-14 22:13:20 UTC
  // The full year and a month counted from 1, where struct tm would hold 123 and 10 for this
  // instant.
  EXPECT_EQ(t.year, 2023);
  EXPECT_EQ(t.month, 11);
  EXPECT_EQ(t.day, 14);
  EXPECT_EQ(t.hour, 22);
  EXPECT_EQ(t.minute, 13);
  EXPECT_EQ(t.second, 20);
}

}  // namespace
