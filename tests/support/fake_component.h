#pragma once
// The fake-component helpers: reading the start records that
// quorvel-fake-component writes, and waiting for them.

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_component {

// One start of the fake component, as it recorded itself.
struct StartRecord {
  long long start_unix_ms = 0;
  int pid = 0;
  int pgid = 0;
  std::string argv0;
  std::vector<std::string> args;  // after the program name
  std::string cwd;
  std::map<std::string, std::vector<std::string>> env;
};

inline std::vector<StartRecord> ReadRecords(const std::string& path) {
  std::vector<StartRecord> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    StartRecord r;
    r.start_unix_ms = j.value("start_unix_ms", 0LL);
    r.pid = j.value("pid", 0);
    r.pgid = j.value("pgid", 0);
    r.argv0 = j.value("argv0", "");
    if (j.contains("args")) r.args = j["args"].get<std::vector<std::string>>();
    r.cwd = j.value("cwd", "");
    if (j.contains("env"))
      for (auto& [k, v] : j["env"].items()) r.env[k] = v.get<std::vector<std::string>>();
    out.push_back(std::move(r));
  }
  return out;
}

// Waits (bounded) until the record file holds at least `n` starts.
inline std::vector<StartRecord> WaitForRecords(const std::string& path, size_t n,
                                               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto recs = ReadRecords(path);
    if (recs.size() >= n || std::chrono::steady_clock::now() >= until) return recs;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace fake_component
