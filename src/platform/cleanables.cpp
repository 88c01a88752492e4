/*
 * Sizes the configured candidates one by one and returns those that hold bytes, unless the cache
 * already has a list for the data directory. GetCleanableItems builds each path with
 * CandidatePath, measures it with PathSize and then saves the list; a failed save is only logged.
 */
#include "platform/cleanables.h"

#include <cstdlib>

#include "cache/components.h"
#include "logger/logger.h"
#include "os/tree_size.h"

namespace platform {

std::optional<std::string> CandidatePath(const CleanableCandidate& c) {
  // Without a variable the suffix is the whole path, and it may be empty, which GetCleanableItems
  // checks for separately.
  if (c.env.empty()) return c.suffix;
  const char* value = std::getenv(c.env.c_str());
  // Unset: the suffix alone would name some unrelated directory below the root.
  if (value == nullptr || *value == '\0') return std::nullopt;
  // No separator is inserted: "/home/u" with "/.cache" gives "/home/u/.cache".
  return std::string(value) + c.suffix;
}

base::Result<std::uint64_t> PathSize(const base::Context& ctx, const std::string& path) {
  return os::TreeSize(ctx, path);
}

base::Result<std::vector<models::CleanableItem>> Cleanables::GetCleanableItems(const base::Context& ctx) {
  const std::string dir = commands_.GetDataPath();
  if (auto hit = cache::CleanableItems().Get(dir, ctx)) return std::move(*hit);
  std::vector<models::CleanableItem> items;
  for (const CleanableCandidate& c : opts_.cleanable_candidates) {
    auto path = CandidatePath(c);
    if (!path || path->empty()) {
      logger::Debugf("cleanable items: {} is not set; {} skipped", c.env, c.description);
      continue;
    }
    auto size = PathSize(ctx, *path);
    if (!size || *size == 0) continue;
    items.push_back({c.category, *path, c.description, *size});
  }
  if (auto saved = cache::CleanableItems().Save(dir, items, ctx); !saved) {
    logger::Warnf("cannot cache the cleanable items: {}", saved.error());
  }
  return items;
}

}  // namespace platform
