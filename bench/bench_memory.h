#pragma once
// Where a running process's memory goes, from the kernel's summaries of its
// mappings (/proc/<pid>/smaps_rollup and /proc/<pid>/smaps): what the
// memory benchmarks print.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The kB figures of smaps_rollup by name ("Rss", "Pss", "Private_Dirty", ...);
// empty when it cannot be read.
inline std::map<std::string, double> Rollup(int pid) {
  std::map<std::string, double> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atof(line.c_str() + colon + 1);
  }
  return out;
}

// The mappings of `pid` with the most private memory, largest first:
// "<private kB> <name> (<perms>) clean|dirty" (anonymous mappings are
// "[anon]").
inline std::vector<std::pair<double, std::string>> LargestPrivate(int pid, std::size_t n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> by_name;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode;
      f >> range >> perms >> offset >> dev >> inode;
      std::getline(f, name);
      auto b = name.find_first_not_of(' ');
      name = b == std::string::npos ? "[anon]" : name.substr(b);
      name += " (" + perms + ")";
      continue;
    }
    if (line.starts_with("Private_Clean:")) by_name[name + " clean"] += std::atof(line.c_str() + 14);
    if (line.starts_with("Private_Dirty:")) by_name[name + " dirty"] += std::atof(line.c_str() + 14);
  }
  std::vector<std::pair<double, std::string>> out;
  for (auto& [k, v] : by_name) out.emplace_back(v, k);
  std::sort(out.rbegin(), out.rend());
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace bench
