// The agent's command line: any arguments through the option parser with
// the agent's kind of options (booleans and texts), and its usage text.
//
// Input: the arguments, separated by NUL bytes.

#include <cstdint>

#include "cmd/agent/flags.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = fuzz::Split(fuzz::AsText(data, size), '\0');
  bool debug = false, once = false, help = false;
  std::string config, service;
  cmdagent::FlagSet fs("quorvel-agent");
  fs.Bool("debug", &debug, "debug mode");
  fs.Bool("once", &once, "one pass");
  fs.Bool("help-all", &help, "a name that begins like -help");
  fs.String("config", &config, "configuration file");
  fs.String("service", &service, "service action");
  auto r = fs.Parse(args);
  fuzz::Check(r.outcome != cmdagent::FlagSet::Outcome::kError || !r.error.empty(), "an error says what is wrong");
  fuzz::Check(r.args.size() <= args.size(), "no more positional arguments than arguments");
  (void)fs.Usage();
  return 0;
}
