#pragma once
// A file-backed cache of one slow inventory answer.
//
// A Component keeps one answer of type T in one JSON file of a directory the
// caller names, for a fixed lifetime, so that a later call in this process or
// in another program that shares the files can reuse it. An answer also stops
// being used as soon as one of the component's watched paths was modified
// after it was written. Every Get, Save and Clear holds the component's named
// mutex (providers::FileLock) for its whole duration, so readers and writers
// of one file run one at a time on the whole computer; files are written
// under a temporary name, restricted to their owner and renamed into place,
// so a reader sees the old or the new answer, never a mix.
//
// The file is one indented JSON object with exactly two members, "data" (the
// answer in the record's own JSON) and "timestamp" (the time of writing in
// nanoseconds since 1970-01-01T00:00:00Z).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace cache {

// The name of one cache component: the key of the clearing registry and part
// of its lock's name.
using Name = std::string;

// The content of a cache file. Both members are optional so that a file
// that lacks one is told apart from one that holds a zero value.
template <class T>
struct Envelope {
  std::optional<T> data;                  // "data"
  std::optional<std::int64_t> timestamp;  // "timestamp", nanoseconds since the epoch
};

// The envelope codec of T. Declared here, defined in cache/envelope_codec.h
// and instantiated once per cached type (QUORVEL_CACHE_ENVELOPE) in a .cpp
// file that sees T's field list.
template <class T>
std::string EncodeEnvelope(const Envelope<T>& envelope);
template <class T>
base::Result<Envelope<T>> DecodeEnvelope(std::string_view text);

// Added to a component's name to make its lock's name.
inline constexpr std::string_view kLockSuffix = "-cache";
// Added to a component's file name to make its temporary file's name.
inline constexpr std::string_view kTempSuffix = ".tmp";
// An entry written further in the future than this (a clock set back, a file
// written by hand) is a miss: it would otherwise be served for ever.
inline constexpr std::chrono::minutes kFutureSkew{1};

struct ComponentOptions {
  Name name{};
  std::string filename{};
  std::chrono::nanoseconds ttl{};
  std::chrono::nanoseconds lock_timeout = std::chrono::seconds(30);
  std::vector<std::string> watch_paths{};
  // The time source; null means the system clock.
  const base::Clock* clock = nullptr;
  // The named mutex's directory; empty means paths::LockDir().
  std::string lock_dir{};
};

// What every component does, whatever its type: the lock, the file and the
// checks of age and watch paths. The typed layer below only encodes and
// decodes.
class ComponentCore {
 public:
  explicit ComponentCore(ComponentOptions options);

  const Name& name() const { return opts_.name; }
  const std::string& filename() const { return opts_.filename; }
  std::chrono::nanoseconds ttl() const { return opts_.ttl; }
  std::chrono::nanoseconds lock_timeout() const { return opts_.lock_timeout; }
  const std::vector<std::string>& watch_paths() const { return opts_.watch_paths; }

  // Deletes the file under the lock. An empty directory, and a file that
  // does not exist, are no error.
  base::Status Clear(const std::string& dir, const base::Context& ctx = base::Context::Background()) const;

 protected:
  // Decodes the file text into the caller's value and returns the entry's
  // timestamp (nanoseconds since the epoch).
  using Decoder = std::function<base::Result<std::int64_t>(std::string_view text)>;
  // Encodes the value with the given timestamp.
  using Encoder = std::function<std::string(std::int64_t timestamp)>;

  // True when a fresh entry was decoded (under the lock).
  bool Load(const std::string& dir, const base::Context& ctx, const Decoder& decode) const;
  base::Status Store(const std::string& dir, const base::Context& ctx, const Encoder& encode) const;

 private:
  std::int64_t NowNanos() const;
  bool Stale(std::int64_t timestamp) const;
  const ComponentOptions opts_;
};

// One cache component for answers of type T.
template <class T>
class Component : public ComponentCore {
 public:
  explicit Component(ComponentOptions options) : ComponentCore(std::move(options)) {}

  // The cached answer, or nullopt on a miss. Never fails: an empty
  // directory, a lock not acquired within the lock time-out, an unreadable
  // or undecodable file, an expired, future or stale entry are all misses
  // (logged, except an empty directory and a missing file).
  std::optional<T> Get(const std::string& dir, const base::Context& ctx = base::Context::Background()) const {
    std::optional<T> out;
    bool hit = Load(dir, ctx, [&](std::string_view text) -> base::Result<std::int64_t> {
      Envelope<T> envelope = QV_TRY(DecodeEnvelope<T>(text));
      if (!envelope.data) return base::Fail("decode cache entry: no \"data\" member");
      if (!envelope.timestamp) return base::Fail("decode cache entry: no \"timestamp\" member");
      out = std::move(envelope.data);
      return *envelope.timestamp;
    });
    if (!hit) return std::nullopt;
    return out;
  }

  // Writes `value` with the current time, replacing the file atomically.
  // Fails for an empty directory, when the lock is not acquired within the
  // lock time-out, or when the file cannot be written; the file on disk is
  // then the old one.
  base::Status Save(const std::string& dir, const T& value,
                    const base::Context& ctx = base::Context::Background()) const {
    return Store(dir, ctx, [&](std::int64_t timestamp) {
      return EncodeEnvelope<T>(Envelope<T>{value, timestamp});
    });
  }
};

// A function that empties one component's file in a directory.
using Clearer = std::function<base::Status(const std::string& dir)>;

// Stores `clearer` under `name` in the clearing registry, replacing an
// earlier one (with a warning). An empty name or function is ignored.
void Register(const Name& name, Clearer clearer);
// The clearer registered under `name`, or an empty function.
Clearer Registered(const Name& name);
// Every registered name, sorted.
std::vector<Name> RegisteredNames();

}  // namespace cache
