// quorvel-agent: the management agent's program entry.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/agent/flags.h"
#include "cmd/agent/options.h"
#include "cmd/agent/run.h"
#include "cmd/agent/signals.h"
#include "cmd/agent/uuid.h"
#include "os/memory.h"

int main(int argc, char** argv) {
  // One allocator pool for every thread: a thread's own pool would keep the
  // memory of its work (a TLS connection) for the process's life. Before any
  // other thread starts.
  os::LimitMemoryPools(1);
  // Before any other thread exists, so that every thread inherits the mask;
  // from here on an interrupt or termination ends even a hanging start.
  cmdagent::StartSignalTask();

  cmdagent::Options opts;
  cmdagent::FlagSet flags(std::string(cmdagent::kProgramName));
  cmdagent::DefineFlags(flags, opts);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case cmdagent::FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.Usage().c_str());
      return 2;
    case cmdagent::FlagSet::Outcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case cmdagent::FlagSet::Outcome::kOk:
      break;
  }

  // Print-and-exit options: nothing is logged, locked or read for them.
  if (opts.version) {
    cmdagent::PrintVersion(stdout);
    return 0;
  }
  if (opts.help) {
    cmdagent::PrintUsage(stdout);
    return 0;
  }
  if (opts.uuid) return cmdagent::PrintAgentUUID();

  return cmdagent::Run(opts);
}
