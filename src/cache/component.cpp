/*
 * Keeps one cache entry per component as a file that several processes can share. Load, Store and
 * Clear first turn away an empty directory, then take the component's named lock and hold it while
 * they work on the file. The encoder and decoder passed in deal with the contents; this code
 * handles the timestamp, the checks of age and watched paths, and the replacement of the file.
 * Separately, a process-wide registry maps component names to functions that clear them.
 */
#include "cache/component.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "logger/logger.h"
#include "os/file.h"
#include "os/owner_file.h"
#include "paths/paths.h"
#include "providers/filelock.h"

namespace cache {

namespace {

// Largest cache file read back; a larger one is a miss.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

std::string Rfc3339(std::int64_t nanos) { return base::Time::FromUnixNano(nanos).FormatRFC3339Nano(); }

std::string Rfc3339(std::chrono::system_clock::time_point tp) { return base::Time::FromSystem(tp).FormatRFC3339Nano(); }

std::int64_t Nanos(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
}

std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

// Tells a file that is simply not there, an ordinary miss that gets no warning, from a read that
// really failed.
bool IsNotExist(const base::Error& e) {
  const base::Errno* no = e.As<base::Errno>();
  return no && no->value == ENOENT;
}

// The lock's name comes from the component's name alone, not from the data directory, so
// components of the same name wait for each other even when their directories differ.
base::Result<providers::FileLock> Lock(const ComponentOptions& opts, const base::Context& ctx) {
  const std::string name = opts.name + std::string(kLockSuffix);
  if (opts.lock_dir.empty()) return providers::AcquireFileLock(name, opts.lock_timeout, ctx);
  return providers::AcquireFileLockIn(opts.lock_dir, name, opts.lock_timeout, ctx);
}

struct Registry {
  std::shared_mutex mu;
  std::map<Name, Clearer> clearers;
};
// Built on first use, so a Register call made while other globals are being initialised finds it
// ready, whatever their order.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

ComponentCore::ComponentCore(ComponentOptions options) : opts_(std::move(options)) {}

std::int64_t ComponentCore::NowNanos() const {
  const base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  return Nanos(clock.Now());
}

bool ComponentCore::Stale(std::int64_t timestamp) const {
  for (const std::string& path : opts_.watch_paths) {
    auto st = os::Stat(path);
    if (!st) continue;  // a path that cannot be read (missing, say) does not count
    // Strictly later: a path changed at the entry's very nanosecond leaves it fresh.
    if (Nanos(st->modified) > timestamp) {
      logger::Debugf("cache {}: {} changed at {}, after the entry of {}", opts_.name, path, Rfc3339(st->modified),
                     Rfc3339(timestamp));
      return true;
    }
  }
  return false;
}

// The decoder returns just the timestamp. It has already run when the later checks refuse the
// entry, so whatever it decoded may be used only when this returns true.
bool ComponentCore::Load(const std::string& dir, const base::Context& ctx, const Decoder& decode) const {
  if (dir.empty()) return false;
  auto lock = Lock(opts_, ctx);
  if (!lock) {
    logger::Warnf("cache {}: no lock, reading nothing: {}", opts_.name, lock.error());
    return false;
  }
  const std::string path = base::JoinPath({dir, opts_.filename});
  auto text = base::ReadFile(path, kMaxFileBytes);
  if (!text) {
    if (!IsNotExist(text.error())) logger::Warnf("cache {}: cannot read the entry: {}", opts_.name, text.error());
    return false;
  }
  auto timestamp = decode(*text);
  if (!timestamp) {
    logger::Warnf("cache {}: the entry does not decode: {}", opts_.name, timestamp.error());
    return false;
  }
  const std::int64_t now = NowNanos();
  const std::chrono::nanoseconds age(now - *timestamp);
  // The age is negative when the entry is newer than the clock. A small lead is let through, so
  // that clocks slightly apart do not throw away good entries.
  if (age < -std::chrono::nanoseconds(kFutureSkew)) {
    logger::Warnf("cache {}: the entry was written in the future ({}), ignoring it", opts_.name, Rfc3339(*timestamp));
    return false;
  }
  if (age > opts_.ttl) {
    logger::Debugf("cache {}: the entry is {} old, past its lifetime of {}", opts_.name, Seconds(age), Seconds(opts_.ttl));
    return false;
  }
  // Comes last because it looks up every watched path on disk, which is wasted on an entry that
  // has already expired.
  if (Stale(*timestamp)) return false;
  logger::Debugf("cache {}: using the entry, {} old", opts_.name, Seconds(age));
  return true;
}

base::Status ComponentCore::Store(const std::string& dir, const base::Context& ctx, const Encoder& encode) const {
  if (dir.empty()) return base::Failf("cache {}: no directory", opts_.name);
  // Taken before anything is written, because savers to the same directory share one temporary
  // name and would otherwise write into each other's file.
  auto lock = Lock(opts_, ctx);
  if (!lock) {
    logger::Warnf("cache {}: no lock, saving nothing: {}", opts_.name, lock.error());
    return base::Fail(base::Error::Wrap(lock.error(), "cache " + opts_.name));
  }
  if (auto made = base::MakeDirs(dir, 0700); !made) {
    logger::Warnf("cache {}: cannot create the directory: {}", opts_.name, made.error());
    return base::Fail(base::Error::Wrap(made.error(), "cache " + opts_.name));
  }
  // The time is read after the wait for the lock, so the wait does not count towards the entry's
  // age.
  const std::string text = encode(NowNanos());
  const std::string path = base::JoinPath({dir, opts_.filename});
  const std::string tmp = path + std::string(kTempSuffix);
  // The temporary file is owner-only from its first byte (a leftover of an
  // interrupted save is truncated and restricted again), and only a
  // complete file reaches the final name.
  if (auto w = os::WriteOwnerOnlyFile(tmp, text); !w) {
    (void)os::RemoveFile(tmp);
    return base::Fail(base::Error::Wrap(w.error(), "cache " + opts_.name + ": write"));
  }
  if (auto r = os::ReplaceFile(tmp, path); !r) {
    (void)os::RemoveFile(tmp);
    return base::Fail(base::Error::Wrap(r.error(), "cache " + opts_.name + ": replace"));
  }
  if (auto h = os::RestrictToOwner(path); !h) {
    // Only a warning: the complete entry is already in place by now, so the save still counts as
    // done.
    logger::Warnf("cache {}: cannot restrict the entry to its owner: {}", opts_.name, h.error());
  }
  logger::Debugf("cache {}: saved {}", opts_.name, path);
  return base::Ok();
}

base::Status ComponentCore::Clear(const std::string& dir, const base::Context& ctx) const {
  if (dir.empty()) return base::Ok();
  auto lock = Lock(opts_, ctx);
  if (!lock) {
    logger::Warnf("cache {}: no lock, clearing nothing: {}", opts_.name, lock.error());
    return base::Fail(base::Error::Wrap(lock.error(), "cache " + opts_.name));
  }
  // A file that is not there counts as cleared.
  if (auto r = os::RemoveFile(base::JoinPath({dir, opts_.filename})); !r) {
    logger::Warnf("cache {}: cannot clear the entry: {}", opts_.name, r.error());
    return base::Fail(base::Error::Wrap(r.error(), "cache " + opts_.name));
  }
  logger::Debugf("cache {}: cleared", opts_.name);
  return base::Ok();
}

void Register(const Name& name, Clearer clearer) {
  if (name.empty() || !clearer) return;
  Registry& r = TheRegistry();
  bool replaced = false;
  {
    std::unique_lock lock(r.mu);
    // Looked up under the same lock as the assignment, so no other registration can come between
    // the two.
    replaced = r.clearers.contains(name);
    r.clearers[name] = std::move(clearer);
  }
  // Logged outside the lock: the logger may be slow.
  if (replaced) logger::Warnf("cache {}: registered a second time, replacing the first", name);
}

// Returns a copy, so the caller runs the clearer after the registry's lock is released. An unknown
// name gives an empty function, which must be tested before it is called.
Clearer Registered(const Name& name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.clearers.find(name);
  return it == r.clearers.end() ? Clearer{} : it->second;
}

std::vector<Name> RegisteredNames() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  std::vector<Name> out;
  // The map iterates in key order, so the names come out sorted.
  for (const auto& [name, _] : r.clearers) out.push_back(name);
  return out;
}

}  // namespace cache
