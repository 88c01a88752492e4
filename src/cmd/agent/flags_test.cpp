/*
 * Checks the agent's option parsing, its usage text and the switch that skips the health task. The
 * first two tests bind a fresh Options to a FlagSet through DefineFlags, so they cover the agent's
 * real option names as well as the parser. The third sets the Options field and the environment
 * variable directly and parses nothing.
 */
#include "cmd/agent/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/agent/options.h"

namespace {

using cmdagent::FlagSet;
using Outcome = FlagSet::Outcome;

// Rows fill Case by position. A row may stop early, and the members it leaves out keep the values
// expected when an option is not given; the "-config=" row thus expects the same empty path as a
// row without arguments.
TEST(Flags, ParsesTheAgentsCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    // Expected values (for kOk).
    bool debug = false;
    bool version = false;
    bool help = false;
    bool once = false;
    std::string config = "";
    std::vector<std::string> rest = {};
    const char* error = "";
  } cases[] = {
      {{}, Outcome::kOk},
      {{"-debug"}, Outcome::kOk, true},
      {{"--debug"}, Outcome::kOk, true},
      {{"-debug=true"}, Outcome::kOk, true},
      {{"-debug=1"}, Outcome::kOk, true},
      {{"-debug=T"}, Outcome::kOk, true},
      {{"-debug=True"}, Outcome::kOk, true},
      {{"-debug", "-debug=false"}, Outcome::kOk, false},
      {{"-debug=0"}, Outcome::kOk, false},
      {{"-config", "/etc/a.json"}, Outcome::kOk, false, false, false, false, "/etc/a.json"},
      {{"-config=/etc/a.json"}, Outcome::kOk, false, false, false, false, "/etc/a.json"},
      {{"--config=/x=y"}, Outcome::kOk, false, false, false, false, "/x=y"},
      {{"-config="}, Outcome::kOk},
      // A string value may itself look like an option.
      {{"-config", "-debug"}, Outcome::kOk, false, false, false, false, "-debug"},
      {{"-version", "-help"}, Outcome::kOk, false, true, true},
      {{"-once", "-debug"}, Outcome::kOk, true, false, false, true},
      // Parsing stops at the first non-option.
      {{"run", "-debug"}, Outcome::kOk, false, false, false, false, "", {"run", "-debug"}},
      {{"-debug", "x", "-nosuch"}, Outcome::kOk, true, false, false, false, "", {"x", "-nosuch"}},
      {{"-", "-debug"}, Outcome::kOk, false, false, false, false, "", {"-", "-debug"}},
      {{"--", "-debug"}, Outcome::kOk, false, false, false, false, "", {"-debug"}},
      // The parser's own help, since -h is not defined (-help is).
      {{"-h"}, Outcome::kHelp},
      {{"--h"}, Outcome::kHelp},
      {{"-debug", "-h", "-nosuch"}, Outcome::kHelp},
      // Errors.
      {{"-nosuch"}, Outcome::kError, false, false, false, false, "", {}, "flag provided but not defined: -nosuch"},
      {{"-nosuch=1"}, Outcome::kError, false, false, false, false, "", {}, "flag provided but not defined: -nosuch"},
      {{"-config"}, Outcome::kError, false, false, false, false, "", {}, "flag needs an argument: -config"},
      {{"-debug=yes"}, Outcome::kError, false, false, false, false, "", {},
       "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, Outcome::kError, false, false, false, false, "", {},
       "invalid boolean value \"\" for -debug: parse error"},
      {{"---debug"}, Outcome::kError, false, false, false, false, "", {}, "bad flag syntax: ---debug"},
      {{"-=x"}, Outcome::kError, false, false, false, false, "", {}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    // Parse writes into `o`, so each row needs a new one; otherwise the -debug of one row would
    // still be set in the next.
    cmdagent::Options o;
    FlagSet fs("quorvel-agent");
    cmdagent::DefineFlags(fs, o);
    auto r = fs.Parse(c.args);
    // ASSERT_EQ returns from the function, so an unexpected outcome ends the whole test and not
    // just this row. The trace, such as "[-config][-debug]", tells which row it was.
    ASSERT_EQ(r.outcome, c.outcome) << r.error;
    if (c.outcome == Outcome::kError) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    // A help row checks the outcome alone. Parse returns at -h, so in "-debug -h -nosuch" the
    // undefined option is never reached.
    if (c.outcome != Outcome::kOk) continue;
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.OneShot(), c.once);
    EXPECT_EQ(o.config_path, c.config);
    EXPECT_EQ(r.args, c.rest);
  }
}

TEST(Flags, UsageListsEveryOption) {
  cmdagent::Options o;
  FlagSet fs("quorvel-agent");
  cmdagent::DefineFlags(fs, o);
  const std::string u = fs.Usage();
  EXPECT_TRUE(u.starts_with("Usage of quorvel-agent:\n"));
  // The newline after each name pins the layout: these heads are all longer than four characters,
  // so the usage text starts on the next line, and a boolean must not be followed by the word
  // "string".
  for (const char* name : {"-test-connection\n", "-generate-config\n", "-inventory\n", "-once\n", "-oneshot\n",
                           "-config string\n", "-help\n", "-version\n", "-debug\n", "-skip-health-task\n",
                           "-uuid\n"}) {
    EXPECT_NE(u.find(std::string("  ") + name), std::string::npos) << name;
  }
  // The line has to end right after the usage text, so this also checks that an empty default is
  // not printed.
  EXPECT_NE(u.find("    \tpath of the configuration file\n"), std::string::npos);
  // Sorted by name.
  EXPECT_LT(u.find("-config"), u.find("-debug"));
  EXPECT_LT(u.find("-test-connection"), u.find("-uuid"));
}

// The variable counts only when it is exactly "1"; " 1" and "true" do not skip the task. The
// option wins whatever the variable holds, even "0".
TEST(Flags, SkipHealthTaskSwitchIsExactlyOne) {
  struct Case {
    const char* value;  // null: unset
    bool option;
    bool want;
  } cases[] = {
      {nullptr, false, false}, {"1", false, true},   {"true", false, false}, {" 1", false, false},
      {"1 ", false, false},    {"yes", false, false}, {"", false, false},    {nullptr, true, true},
      {"0", true, true},
  };
  // The environment belongs to the whole process, so each row sets or removes the variable itself,
  // and it is removed after the loop so that later tests do not inherit it.
  for (const auto& c : cases) {
    if (c.value) ::setenv("QUORVEL_SKIP_HEALTH_TASK", c.value, 1);
    else ::unsetenv("QUORVEL_SKIP_HEALTH_TASK");
    cmdagent::Options o;
    o.skip_health_task = c.option;
    EXPECT_EQ(o.SkipHealthTask(), c.want) << (c.value ? c.value : "<unset>") << " option " << c.option;
  }
  ::unsetenv("QUORVEL_SKIP_HEALTH_TASK");
}

}  // namespace
