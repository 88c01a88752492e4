// Process figures: the parsers on fixtures, this test process, a child
// that ends and a thread's number, which names no process.
#include "os/procstats.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A real line of a process whose command holds a space and parentheses.
constexpr char kStatLine[] =
    "4242 (a b) (c)) S 1 4242 4242 0 -1 4194560 812 0 0 0 37 12 0 0 20 0 7 0 123456 2510848 391 "
    "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";

// The command here is "a b) (c)": counting fields by blanks alone, or from the first ')', would
// shift those after it. Counted from one, the state is field 3, the ticks are fields 14 and 15,
// the threads 20, the start 22 and the resident pages 24.
TEST(ProcStatParse, ReadsTheFieldsAfterTheLastParenthesis) {
  auto s = os::ParseProcStat(kStatLine);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->pid, 4242);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->user_ticks, 37u);
  EXPECT_EQ(s->system_ticks, 12u);
  EXPECT_EQ(s->threads, 7);
  EXPECT_EQ(s->start_ticks, 123456u);
  EXPECT_EQ(s->rss_pages, 391);
  EXPECT_FALSE(s->Ended());
  // This line stops at field 24, so it also shows that nothing beyond the resident pages is
  // required.
  auto z = os::ParseProcStat("7 (z) Z 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0\n");
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_TRUE(z->Ended());
}

TEST(ProcStatParse, RefusesMalformedLines) {
  // Apart from the first three, the lines are not cut short, so the flaw named beside them and not
  // their length has to cause the refusal.
  const std::vector<std::string> bad = {
      "",
      "4242 a b S 1",                                           // no command name
      "4242 (x) S 1 4242 4242 0 -1 0 812 0 0 0 37 12",          // cut short
      "4242 (x) S 1 4242 4242 0 -1 0 812 0 0 0 3x7 12 0 0 20 0 7 0 1 2 3",  // not a number
      "x (x) S 1 4242 4242 0 -1 0 812 0 0 0 37 12 0 0 20 0 7 0 1 2 3",      // no PID
      "4242 (x) SS 1 4242 4242 0 -1 0 812 0 0 0 37 12 0 0 20 0 7 0 1 2 3",  // state of two letters
      ") 4242 (x S 1 4242 4242 0 -1 0 812 0 0 0 37 12 0 0 20 0 7 0 1 2 3",  // parentheses swapped
  };
  for (const auto& line : bad) EXPECT_FALSE(os::ParseProcStat(line)) << line;
}

TEST(ProcMemoryParse, StatmMeminfoAndSmapsRollup) {
  auto pages = os::ParseStatmResidentPages("2451 391 301 2 0 98 0\n");
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, 391);
  EXPECT_FALSE(os::ParseStatmResidentPages("2451\n"));
  EXPECT_FALSE(os::ParseStatmResidentPages("2451 -3 0\n"));

  // The name must match in full: taking "MemTotalX" for it would give 1024 bytes.
  auto total = os::ParseMemTotal("MemTotalX:   1 kB\nMemTotal:       16303156 kB\nMemFree:  1 kB\n");
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, std::int64_t{16303156} * 1024);
  EXPECT_FALSE(os::ParseMemTotal("MemFree:  1 kB\n"));
  // A total of zero is refused because memory shares divide by it.
  EXPECT_FALSE(os::ParseMemTotal("MemTotal:  0 kB\n"));
  // Twenty nines do not fit in 64 bits.
  EXPECT_FALSE(os::ParseMemTotal("MemTotal:  99999999999999999999 kB\n"));

  // The address line holds a colon too, in "00:00", and must not disturb the parse; "Pss_Anon"
  // must not be taken for "Pss".
  auto m = os::ParseSmapsRollup(
      "55d0c0a4c000-7ffd6c9f8000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:                1564 kB\nPss:                 301 kB\nPss_Anon:            100 kB\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->resident, 1564 * 1024);
  EXPECT_EQ(m->proportional, 301 * 1024);
  EXPECT_FALSE(os::ParseSmapsRollup("Rss: 1 kB\nPss_Anon: 1 kB\n"));
}

TEST(ProcessStats, MeasuresARunningProcess) {
  auto total = os::TotalMemoryBytes();
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_GT(*total, 0);
  EXPECT_GE(os::AvailableProcessors(), 1);

  auto self = os::ProcessStats::Open(::getpid());
  ASSERT_TRUE(self) << self.error().message();
  const auto& h = **self;
  EXPECT_EQ(h.Pid(), ::getpid());
  EXPECT_TRUE(h.SameProcess());
  EXPECT_LE(h.StartTime(), base::Time::Now());
  // Assumes that the test process has run for less than a day.
  EXPECT_GT(h.StartTime(), base::Time::Now().Add(-std::chrono::hours(24)));

  // Some CPU time, so that the figures move (counted in clock ticks; a
  // loaded machine may take a while to give it).
  auto before = h.CPUTimes();
  ASSERT_TRUE(before) << before.error().message();
  const auto until = std::chrono::steady_clock::now() + 10s;
  // volatile makes the compiler keep the loop, which exists just to burn processor time.
  volatile unsigned spin = 0;
  auto after = h.CPUTimes();
  // Ends at the first visible tick, a failed reading or the ten-second limit; the checks after it
  // tell these apart.
  while (after && after->Total() == before->Total() && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
    after = h.CPUTimes();
  }
  ASSERT_TRUE(after);
  EXPECT_GT(after->Total(), before->Total());
  auto cpu = h.CPUPercent();
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_GT(*cpu, 0.0);

  auto rss = h.ResidentBytes();
  ASSERT_TRUE(rss) << rss.error().message();
  EXPECT_GT(*rss, 0);
  auto share = h.MemoryPercent();
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_GT(*share, 0.0);
  EXPECT_LT(*share, 100.0);
  auto mem = h.Memory();
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_GT(mem->proportional, 0);
  // Sharing can only lower the proportional figure: a page used by two processes counts in full as
  // resident but by half here.
  EXPECT_LE(mem->proportional, mem->resident);

  std::atomic<bool> stop{false};
  auto threads_before = h.ThreadCount();
  ASSERT_TRUE(threads_before);
  std::thread extra([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  auto threads = h.ThreadCount();
  // The thread is joined before the reading is asserted: a failed ASSERT returns at once, and
  // destroying a joinable std::thread ends the program.
  stop = true;
  extra.join();
  ASSERT_TRUE(threads);
  EXPECT_GT(*threads, *threads_before);
}

TEST(ProcessStats, NoHandleOnWhatIsNoRunningProcess) {
  EXPECT_FALSE(os::ProcessStats::Open(0));
  EXPECT_FALSE(os::ProcessStats::Open(-1));
  // A thread's number names the thread's directory, not a process.
  std::atomic<long> tid{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    tid = ::syscall(SYS_gettid);
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  // The thread still runs here, so the refusal cannot come from a missing number. EXPECT rather
  // than ASSERT lets the test go on to the join.
  EXPECT_FALSE(os::ProcessStats::Open(tid));
  stop = true;
  t.join();
}

TEST(ProcessStats, AnEndedProcessIsNoLongerMeasured) {
  const auto forked = base::Time::Now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto h = os::ProcessStats::Open(child);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE((*h)->ResidentBytes());
  EXPECT_TRUE((*h)->CPUTimes());
  // Started at the fork, to a clock tick and the clocks' rounding.
  EXPECT_LT(std::chrono::abs((*h)->StartTime().Sub(forked)), 2s);
  // The child is not waited for yet, so it stays a zombie and its PID cannot be reused during the
  // checks below; the loop allows 2500 * 2 ms = 5 s for it to end.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // A zombie counts as ended already.
  for (int i = 0; i < 2500 && (*h)->SameProcess(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE((*h)->SameProcess());
  EXPECT_FALSE((*h)->CPUPercent());
  EXPECT_FALSE((*h)->CPUTimes());
  EXPECT_FALSE((*h)->ResidentBytes());
  EXPECT_FALSE((*h)->MemoryPercent());
  EXPECT_FALSE((*h)->Memory());
  EXPECT_FALSE((*h)->ThreadCount());
  EXPECT_FALSE(os::ProcessStats::Open(child));
  int status = 0;
  // Reaping removes the zombie, so the last two checks cover a handle whose child is gone
  // altogether.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE((*h)->SameProcess());
  EXPECT_FALSE((*h)->ResidentBytes());
}

}  // namespace
