#pragma once
// What the start-up and memory benchmarks share: a loopback HTTPS stand-in
// for the appliance that notes when the first request arrives, and an agent
// run as a process against it with this machine's whole system CA bundle
// (plus the stand-in's CA), as a deployed agent would load it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/test_tls.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline const std::string kFirmware = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/smbios-3.0";
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The appliance stand-in: answers every request with a small server
// configuration and records when the first request of a run arrived.
class Appliance {
 public:
  Appliance()
      : ca_(httpclient::testing::MakeCA("Quorvel Bench CA")),
        server_(httpclient::testing::IssueLeaf(ca_, {"localhost"}),
                [this](const httpclient::testing::ServerRequest&, httpclient::testing::ServerConn& c) {
                  std::int64_t expected = 0;
                  first_ns_.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
                  requests_.fetch_add(1);
                  c.Reply(200, R"({"tenant_uuid": "7d0c6a52-0000-4000-8000-000000000001"})",
                          {{"Content-Type", "application/json"}});
                }) {}

  std::string URL() const { return server_.URL("127.0.0.1"); }
  const httpclient::testing::Cert& CA() const { return ca_; }
  void Reset() {
    first_ns_.store(0);
    requests_.store(0);
  }
  // When the first request arrived since Reset, or nothing yet.
  std::optional<Clock::time_point> First() const {
    std::int64_t ns = first_ns_.load();
    if (ns == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ns));
  }
  int Requests() const { return requests_.load(); }

 private:
  httpclient::testing::Cert ca_;
  httpclient::testing::TLSServer server_;
  std::atomic<std::int64_t> first_ns_{0};
  std::atomic<int> requests_{0};
};

// Fresh roots for one agent: configuration pointing at `app`, the firmware
// fixture, and a CA file holding the system bundle and the stand-in's CA.
// QUORVEL_BENCH_AGENT names another agent executable to measure (an older
// build, for a comparison); the default is the one built beside this program.
inline std::unique_ptr<testsupport::AgentProcess> NewAgent(const Appliance& app, const std::string& name) {
  const char* other = std::getenv("QUORVEL_BENCH_AGENT");
  auto a = testsupport::AgentProcess::Create(other != nullptr && *other != '\0' ? other : QUORVEL_AGENT_BIN, name);
  if (!a) return nullptr;
  auto& agent = *a;
  agent->SetSysfsRoot(kFirmware);
  std::ifstream system(kSystemBundle);
  std::stringstream bundle;
  bundle << system.rdbuf() << app.CA().cert_pem;
  const std::string ca_file = agent->Root() + "/ca.pem";
  std::ofstream(ca_file) << bundle.str();
  agent->SetCAFile(ca_file);
  std::string cfg = R"({"api": ")" + app.URL() + R"(", "interval": 300, "key": "bench-agent-key-0123456789"})";
  if (!agent->WriteConfig(cfg)) return nullptr;
  return std::move(agent);
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace bench
