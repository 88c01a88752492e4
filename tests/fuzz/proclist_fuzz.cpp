// Process listings and figures: the task list's CSV output and the kernel's
// per-process and memory files that the process tools and the resource
// readers parse (stat, statm, meminfo, smaps_rollup), with the system
// information readers of the same kind (os-release, cpuinfo, mountinfo,
// the ARP table).
//
// Input: one byte choosing the parser, then the text.

#include <cstdint>

#include "fuzz_support.h"
#include "os/netinfo.h"
#include "os/procstats.h"
#include "os/proctools.h"
#include "os/sysinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: (void)os::ParseTaskListCsv(text); break;
    case 1: (void)os::ParseProcStat(text); break;
    case 2: (void)os::ParseStatmResidentPages(text); break;
    case 3: (void)os::ParseMemTotal(text); break;
    case 4: (void)os::ParseSmapsRollup(text); break;
    case 5: (void)os::ParseOSRelease(text); break;
    case 6: (void)os::ParseCPUInfo(text); break;
    case 7: (void)os::ParseMemInfo(text); break;
    case 8: (void)os::ParseMountInfo(text); break;
    default:
      (void)os::ParseArpTable(text);
      (void)os::DefaultGatewayFromTable(text);
      break;
  }
  return 0;
}
