/*
 * Checks the settings functions against tables of inputs and expected results, plus single cases
 * for resolving the updates address and the executable's directory. Variables are set through a
 * ScopedEnv inside the loop body or block that needs them, so that one case does not supply the
 * input of the next. Each table row is traced, which lets a failure name its input.
 */
#include "agent/settings.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

using testsupport::ScopedEnv;

// The rows pin the precedence: "  PROD " beats "test" in the environment, blank configured text
// gives way to it, and the default applies when both are blank or absent.
TEST(Settings, UpdateChannelResolution) {
  struct Case {
    const char* configured;
    // No value stands for an unset variable, as opposed to one set to blanks; both must end at the
    // default.
    std::optional<std::string> env;
    const char* channel;
    std::string_view source;
  } cases[] = {
      {"  PROD ", "test", "production", agent::kSourceConfig},
      {"", "TeStInG", "testing", agent::kSourceEnv},
      {"   ", " dev ", "development", agent::kSourceEnv},
      {"", std::nullopt, "production", agent::kSourceDefault},
      {"", "  ", "production", agent::kSourceDefault},
      {" Beta-2 ", std::nullopt, "beta-2", agent::kSourceConfig},
      {"Development", std::nullopt, "development", agent::kSourceConfig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    // data() works as a C string here because the constant views a whole string literal.
    ScopedEnv env(agent::kChannelEnv.data(), c.env);
    auto r = agent::ResolveUpdateChannel(c.configured);
    EXPECT_EQ(r.value, c.channel);
    EXPECT_EQ(r.source, c.source);
  }
}

TEST(Settings, UpdatesAddressRules) {
  struct Case {
    const char* in;
    const char* out;  // null: refused, with `why` in the error
    // Applies to the rows that name no reason; the ftp and missing-host rows replace it.
    const char* why = "plain HTTP";
  } cases[] = {
      {"host/x//", "https://host/x"},
      {"  updates.example.test/  ", "https://updates.example.test"},
      {"https://u.example.test/base///", "https://u.example.test/base"},
      {"HTTPS://u.example.test/", "https://u.example.test"},
      {"", "https://updates.quorvel.io"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
      {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.9.9.9/x", "http://127.9.9.9/x"},
      {"http://localhost:1234", "http://localhost:1234"},
      {"http://[::1]:99/", "http://[::1]:99"},
      {"http://user:pw@127.0.0.1:5/", "http://user:pw@127.0.0.1:5"},
      {"http://example.test", nullptr},
      {"HTTP://example.test", nullptr},
      {"Http://example.test", nullptr},
      {"http://10.0.0.1:80/", nullptr},
      {"http://127.0.0.1.example.test/", nullptr},
      {"http://localhost.example.test", nullptr},
      {"http://127.0.0.1@example.test/", nullptr},
      // Short forms are not taken for loopback anywhere in the agent.
      {"http://127.1/", nullptr},
      {"ftp://example.test", nullptr, "scheme \"ftp\""},
      {"https://", nullptr, "no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = agent::NormalizeBaseURL(c.in);
    if (c.out == nullptr) {
      // Has to stop the test on failure, since the next line reads an error that exists only in a
      // failed result. The value is streamed only when the assertion fails, which is when there is
      // one.
      ASSERT_FALSE(r) << *r;
      EXPECT_NE(r.error().message().find(c.why), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.out);
    }
  }
  {
    // Blanks, a missing scheme and a trailing slash together show that the variable's text goes
    // through NormalizeBaseURL.
    ScopedEnv env(agent::kUpdatesURLEnv.data(), " updates.example.test/ ");
    auto r = agent::ResolveUpdatesURL();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, "https://updates.example.test");
    EXPECT_EQ(r->source, agent::kSourceEnv);
  }
  {
    ScopedEnv env(agent::kUpdatesURLEnv.data(), "http://example.test");
    auto r = agent::ResolveUpdatesURL();
    ASSERT_FALSE(r);
    // A refused address must not fall back to the built-in one, and the error has to name the
    // variable to correct.
    EXPECT_NE(r.error().message().find(agent::kUpdatesURLEnv), std::string::npos);
  }
  {
    ScopedEnv env(agent::kUpdatesURLEnv.data(), std::nullopt);
    auto r = agent::ResolveUpdatesURL();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, agent::kDefaultUpdatesURL);
    EXPECT_EQ(r->source, agent::kSourceDefault);
  }
}

// Only the three listed words switch it on; "on" itself does not.
TEST(Settings, GatewaySwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"YES", true}, {" true ", true}, {"1", true}, {"on", false}, {"", false}, {std::nullopt, false},
               {"no", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env(agent::kGatewaySwitchEnv.data(), c.value);
    EXPECT_EQ(agent::EnvFlagEnabled(), c.on);
  }
}

// The rows show that either keyword may be missing without affecting the other, and that only
// lower-case "unknown" is dropped while "Unknown" is kept as a build.
TEST(Settings, ParseVersionOutput) {
  struct Case {
    const char* text;
    const char* version;
    const char* build;
  } cases[] = {
      {"", "", ""},
      {"   \n ", "", ""},
      {"quorvel-monitoring version 1.4.2 (build a1b2c3)", "1.4.2", "a1b2c3"},
      {"VERSION: v2.0.1, BUILD 77", "2.0.1", "77"},
      {"tool version 3.1 (build unknown)", "3.1", ""},
      {"tool version 3.1 (build Unknown)", "3.1", "Unknown"},
      {"no keywords here", "", ""},
      {"build xyz", "", "xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [version, build] = agent::ParseVersionOutput(c.text);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(build, c.build);
  }
}

TEST(Settings, ExecutableDirIsThisProgramsDirectory) {
  const std::string dir = agent::ExecutableDir();
  EXPECT_TRUE(dir.starts_with("/")) << dir;
  // With an empty QUORVEL_BINARY_DIR this passes for any directory. Otherwise a prefix match is
  // enough, so the test program may lie in a subdirectory of it.
  EXPECT_TRUE(std::string(QUORVEL_BINARY_DIR).empty() || dir.starts_with(QUORVEL_BINARY_DIR)) << dir;
}

}  // namespace
