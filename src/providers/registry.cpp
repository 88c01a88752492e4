/*
 * Keeps the providers in a map ordered by name and hands them out as shared pointers, so a
 * caller's copy outlives a later replacement. A null provider never enters the map, which lets
 * Available call through its entries unchecked.
 */
#include "providers/registry.h"

namespace providers {

void Registry::Register(std::shared_ptr<PackageProvider> provider) {
  if (!provider) return;
  std::string name = provider->Name();
  providers_[std::move(name)] = std::move(provider);
}

// The map's std::less<> comparator lets find take the string_view without building a std::string.
std::shared_ptr<PackageProvider> Registry::Get(std::string_view name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(providers_.size());
  for (const auto& [name, p] : providers_) names.push_back(name);
  return names;
}

std::vector<std::shared_ptr<PackageProvider>> Registry::Available() const {
  // std::map iterates in ascending byte order of the keys, which are the names.
  std::vector<std::shared_ptr<PackageProvider>> out;
  for (const auto& [name, p] : providers_) {
    if (p->IsAvailable()) out.push_back(p);
  }
  return out;
}

}  // namespace providers
