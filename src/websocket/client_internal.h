#pragma once
// Hooks into a Client for its tests and the benchmark.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "websocket/client.h"

namespace websocket::internal {

// `wait` plus a uniform random part in [0, wait/5) (integer nanoseconds;
// none when a fifth is below 1 ns, so a 1 ns wait stays exactly 1 ns).
std::chrono::nanoseconds Jittered(std::chrono::nanoseconds wait, std::mt19937_64& rng);

struct ClientAccess {
  // The current connection's number (they count from 1); 0 while none is up.
  static std::uint64_t Generation(const Client& client);
  // Reports a failure as connection `generation`'s reader or ping loop
  // would, and waits until the I/O thread has dealt with it.
  static void ReportFailure(Client& client, std::uint64_t generation, const std::string& why);
  // Sends a ping through the write queue and waits for its pong; the time
  // between the two.
  static base::Result<std::chrono::nanoseconds> PingRoundTrip(Client& client, const base::Context& ctx);
};

}  // namespace websocket::internal
