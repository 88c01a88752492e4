// The configuration file: its text decoded, and loaded through the manager
// as the agent loads it (repairs written back). A file the manager has
// loaded once is stable: a second load neither fails nor changes it.

#include <cstdint>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "fuzz_support.h"
#include "models/codec.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  if (auto c = models::Decode<models::Config>(in)) {
    const std::string once = models::Encode(*c, models::Layout::kIndented);
    auto again = models::Decode<models::Config>(once);
    fuzz::Check(again && *again == *c, "an encoded configuration decodes to itself", once);
  }
  const std::string path = fuzz::WriteScratch("config.json", in);
  config::Manager m(path);
  auto first = m.Load();
  if (!first) return 0;
  const std::string after_first = Slurp(path);
  auto second = m.Load();
  fuzz::Check(second.has_value(), "a loaded configuration loads again", after_first);
  fuzz::Check(*second == *first, "the second load gives the same configuration", after_first);
  fuzz::Check(Slurp(path) == after_first, "the second load repairs nothing", after_first);
  return 0;
}
