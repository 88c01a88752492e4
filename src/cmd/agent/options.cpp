/*
 * Binds the command line to an Options object and prints the version and help texts. DefineFlags
 * hands the flag set pointers into the Options, parsing writes through them, and the caller reads
 * the fields afterwards. SkipHealthTask is the one setting here that also looks at the
 * environment, each time it is called.
 */
#include "cmd/agent/options.h"

#include <cstdlib>

#include <fmt/format.h>

#include "cmd/agent/version.h"

namespace cmdagent {

bool Options::SkipHealthTask() const {
  if (skip_health_task) return true;
  // The constant is a string_view, which promises no terminating zero, so it is copied into a
  // string for getenv.
  const char* v = std::getenv(std::string(kSkipHealthTaskEnv).c_str());
  // The variable can only add the skip: "1" gives true, while "true", "01", "1 " or an unset
  // variable give false, and "0" does not undo the option.
  return v != nullptr && std::string_view(v) == "1";
}

// The flag set keeps addresses inside `o`, so `o` must stay in place until parsing is done. -once
// and -oneshot fill separate fields, which OneShot() joins.
void DefineFlags(FlagSet& f, Options& o) {
  f.Bool("test-connection", &o.test_connection, "test the appliance connection once and exit");
  f.Bool("generate-config", &o.generate_config, "write a sample configuration file and exit");
  f.Bool("inventory", &o.inventory, "print the full inventory of this computer and exit");
  f.Bool("once", &o.once, "run the reporter component once and exit");
  f.Bool("oneshot", &o.oneshot, "same as -once");
  f.String("config", &o.config_path, "path of the configuration file");
  f.Bool("help", &o.help, "print the help text and exit");
  f.Bool("version", &o.version, "print the version and exit");
  f.Bool("debug", &o.debug, "debug mode");
  f.Bool("skip-health-task", &o.skip_health_task, "do not install the health-check task");
  f.Bool("uuid", &o.uuid, "print the agent UUID and exit");
}

void PrintVersion(std::FILE* out) {
  fmt::print(out, "{} version {} (build {})\n", kProgramName, Version(), BuildID());
}

// The text is kept by hand, apart from DefineFlags, so a new option needs a line in both. It is a
// format string: {0} becomes the program name, and a literal brace would have to be doubled.
void PrintUsage(std::FILE* out) {
  PrintVersion(out);
  fmt::print(out,
             "\n"
             "Usage: {0} [options]\n"
             "\n"
             "Connects this computer to the management appliance, keeps the component\n"
             "programs running and up to date, and reports the computer's status.\n"
             "\n"
             "Options:\n"
             "  -config PATH        configuration file (default: $QUORVEL_CONFIG, else\n"
             "                      <data root>/quorvel/etc/config.json, or ./config.json\n"
             "                      when that directory does not exist)\n"
             "  -debug              debug mode: debug lines with their source location\n"
             "  -skip-health-task   do not install the health-check task\n"
             "                      (also QUORVEL_SKIP_HEALTH_TASK=1)\n"
             "\n"
             "Commands (run once, then exit):\n"
             "  -generate-config    write a sample configuration file\n"
             "  -test-connection    test the connection to the appliance\n"
             "  -inventory          print the full inventory of this computer\n"
             "  -once, -oneshot     run the reporter component once\n"
             "\n"
             "Information:\n"
             "  -version            print the version\n"
             "  -uuid               print the agent UUID\n"
             "  -help               print this help\n"
             "\n"
             "Options take one or two dashes; values follow an equals sign or come as\n"
             "the next argument. Exit codes: 0 success, 1 failure or already running,\n"
             "2 bad options, 42 restart requested.\n"
             "\n",
             kProgramName);
}

}  // namespace cmdagent
