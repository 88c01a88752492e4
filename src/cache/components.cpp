/*
 * Builds the cache's components, each with its own name, file, lifetime and watched paths, and
 * enters them in the clearing registry. An accessor creates its component through Make on the
 * first call and returns that same object afterwards. The initializer at the end calls the
 * accessors, so clearing by name works even for a component that nobody has read or saved.
 */
#include "cache/components.h"

#include "cache/envelope_codec.h"
#include "models/inventory_cleanables_fields.h"
#include "models/inventory_containers_fields.h"
#include "models/inventory_licenses_fields.h"
#include "models/inventory_security_fields.h"
#include "models/inventory_users_fields.h"
#include "models/package_fields.h"

// Component<T>'s Get and Save link against these instantiations. A new cached type needs a line
// here and its field list included above, or its codec stays undefined at link time.
QUORVEL_CACHE_ENVELOPE(std::vector<models::License>);
QUORVEL_CACHE_ENVELOPE(std::vector<models::Package>);
QUORVEL_CACHE_ENVELOPE(models::SecurityPosture);
QUORVEL_CACHE_ENVELOPE(std::vector<models::Service>);
QUORVEL_CACHE_ENVELOPE(std::vector<models::CleanableItem>);
QUORVEL_CACHE_ENVELOPE(std::vector<models::Update>);
QUORVEL_CACHE_ENVELOPE(std::vector<models::ContainerInfo>);
QUORVEL_CACHE_ENVELOPE(std::vector<models::DockerImage>);

namespace cache {

using namespace std::chrono_literals;

const std::vector<std::string>& WatchListA() {
  static const std::vector<std::string> list = {
      "/var/lib/dpkg/status",
      "/var/lib/rpm",
  };
  return list;
}
const std::vector<std::string>& WatchListB() {
  static const std::vector<std::string> list = {
      "/var/lib/apt/lists",
      "/var/cache/apt/archives",
  };
  return list;
}

namespace {

std::vector<std::string> Both() {
  std::vector<std::string> out = WatchListA();
  out.insert(out.end(), WatchListB().begin(), WatchListB().end());
  return out;
}

// Must run once per name, as a second Register under the same name would replace the first
// clearer. The accessors ensure this by calling it only to initialize a static.
template <class T>
const Component<T>& Make(const char* name, const char* file, std::chrono::nanoseconds ttl,
                         std::vector<std::string> watch) {
  // Never destroyed: other static objects may use a component while the
  // program ends.
  auto* c = new Component<T>(ComponentOptions{
      .name = name, .filename = file, .ttl = ttl, .lock_timeout = 30s, .watch_paths = std::move(watch)});
  // The lambda keeps the bare pointer, which stays valid because the component is never deleted.
  Register(c->name(), [c](const std::string& dir) { return c->Clear(dir); });
  return *c;
}

}  // namespace

const Component<std::vector<models::License>>& Licenses() {
  static const auto& c = Make<std::vector<models::License>>("licenses", "licenses.json", 24h, WatchListA());
  return c;
}
const Component<std::vector<models::Package>>& Packages() {
  static const auto& c = Make<std::vector<models::Package>>("packages", "packages.json", 6h, WatchListA());
  return c;
}
const Component<models::SecurityPosture>& SecurityPostures() {
  static const auto& c = Make<models::SecurityPosture>("security-posture", "security-posture.json", 12h, WatchListA());
  return c;
}
const Component<std::vector<models::Service>>& Services() {
  static const auto& c = Make<std::vector<models::Service>>("services", "services.json", 6h, WatchListA());
  return c;
}
const Component<std::vector<models::CleanableItem>>& CleanableItems() {
  static const auto& c = Make<std::vector<models::CleanableItem>>("cleanable-items", "cleanable-items.json", 2h, Both());
  return c;
}
const Component<std::vector<models::Update>>& Updates() {
  static const auto& c = Make<std::vector<models::Update>>("updates", "updates.json", 24h, Both());
  return c;
}
// With no watched path to mark this answer as outdated, its age has to do so: an entry written at
// 10:00 may still be served at 10:04 although a container has stopped since, but not at 10:06.
const Component<std::vector<models::ContainerInfo>>& Containers() {
  static const auto& c = Make<std::vector<models::ContainerInfo>>("containers", "containers.json", 5min, {});
  return c;
}
const Component<std::vector<models::DockerImage>>& Images() {
  static const auto& c = Make<std::vector<models::DockerImage>>("images", "images.json", 1h, {});
  return c;
}

namespace {

// Every component exists, and is registered, from the program's start.
[[maybe_unused]] const bool kRegistered = [] {
  // An accessor left out here would register its component only when first called; until then
  // Registered() would return an empty function for its name.
  Licenses();
  Packages();
  SecurityPostures();
  Services();
  CleanableItems();
  Updates();
  Containers();
  Images();
  return true;
}();

}  // namespace
}  // namespace cache
