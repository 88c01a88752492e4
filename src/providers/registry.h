#pragma once
// The package providers of the agent, keyed by their names.
//
// Filled once at start-up and only read afterwards; reading needs no lock.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace providers {

class Registry {
 public:
  // Adds `provider` under its own Name(); a provider of the same name is replaced.
  void Register(std::shared_ptr<PackageProvider> provider);
  // The provider registered under `name`, or null.
  std::shared_ptr<PackageProvider> Get(std::string_view name) const;
  // Every registered name, in ascending byte order.
  std::vector<std::string> Names() const;
  // The providers whose IsAvailable answers true, sorted by name in
  // ascending byte order (a fresh list on every call).
  std::vector<std::shared_ptr<PackageProvider>> Available() const;

 private:
  std::map<std::string, std::shared_ptr<PackageProvider>, std::less<>> providers_;
};

}  // namespace providers
