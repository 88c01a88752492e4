// Duration texts written and read back.
#include "agent/duration_text.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Each case is checked in both directions, so its text must be exactly what the formatter writes
// and must also parse to the same duration.
TEST(DurationText, FormatsInTheLargestUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {2500000ns, "2.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {61s, "1m1s"},
      {3600s, "1h0m0s"},
      {3600s + 2min + 3s + 456ms, "1h2m3.456s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {-90s, "-1m30s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::FormatDuration(c.d), c.text);
    auto back = agent::ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

// These spellings are accepted on input though the formatter would write most of them differently,
// so they are only parsed. The longest one is the largest representable duration.
TEST(DurationText, ReadsUnitsFractionsAndSigns) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds d;
  } cases[] = {
      {"0", 0ns},         {"+5s", 5s},         {"1.5h", 90min},   {"2us", 2us},      {"2μs", 2us},
      {"10ms", 10ms},     {"1h1m1s1ms", 1h + 1min + 1s + 1ms},    {".5s", 500ms},    {"1.s", 1s},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto d = agent::ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.d) << c.text;
  }
  // The two long texts fail at different checks: the nineteen nines while their digits are read,
  // the other only at the end, being one nanosecond above the maximum. A sign is accepted only at
  // the very front, hence "1h-1m" fails.
  for (const char* bad : {"", "s", "1", "1x", "-", ".s", "1h-1m", "9999999999999999999h", "2562047h47m16.854775808s",
                          "1s ", "abc"}) {
    EXPECT_FALSE(agent::ParseDuration(bad)) << bad;
  }
}

}  // namespace
