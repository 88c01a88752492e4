// Times from outside (manifests, server answers, state and cache files):
// RFC 3339 texts parsed, formatted and parsed again to the same instant;
// instants from any 64-bit values compared, subtracted (saturated, with the
// sign of the comparison) and moved.
//
// Input: the text; its first 24 bytes also give two instants and a duration.

#include <cstdint>
#include <cstring>

#include "base/time.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  if (auto t = base::Time::ParseRFC3339(in)) {
    const std::string nano = t->FormatRFC3339Nano();
    auto back = base::Time::ParseRFC3339(nano);
    fuzz::Check(back.has_value(), "a formatted time parses", nano);
    fuzz::Check(*back == *t, "a formatted time parses to the same instant", nano);
    fuzz::Check(back->FormatRFC3339Nano() == nano, "formatting is stable", nano);
    (void)t->UTC().FormatRFC3339();
    (void)t->UnixNano();
    (void)t->Sub(base::Time::Zero());
  }
  if (size >= 24) {
    std::int64_t a, b, d;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    std::memcpy(&d, data + 16, 8);
    const base::Time ta = base::Time::FromUnixNano(a), tb = base::Time::FromUnixNano(b);
    const auto diff = ta.Sub(tb);
    fuzz::Check((ta > tb) == (diff.count() > 0) && (ta == tb) == (diff.count() == 0), "Sub has the sign of the order");
    const base::Time moved = ta.Add(std::chrono::nanoseconds(d));
    (void)moved.Sub(ta);
    (void)moved.FormatRFC3339Nano();
    const base::Time far = base::Time::FromUnix(a, static_cast<std::int32_t>(b % 1000000000));
    (void)far.Sub(tb);
    (void)far.FormatRFC3339Nano();
  }
  return 0;
}
