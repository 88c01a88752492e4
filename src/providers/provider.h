#pragma once
// The package-provider contract: one provider per source of installed
// software or available updates, kept in a Registry under its own name.
//
// Every provider answers IsAvailable and Name; a provider that lists
// installed software also implements Queryable, one that lists available
// updates implements UpdateLister. The package manager asks each available
// provider through whichever of the two it implements.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/package.h"

namespace providers {

// A provider whose listing is not part of this build yet.
extern const base::Error ErrListingNotAvailable;

class PackageProvider {
 public:
  virtual ~PackageProvider() = default;
  // True when the source can be used on this computer.
  virtual bool IsAvailable() = 0;
  // The provider's fixed name: its registry key.
  virtual std::string Name() const = 0;
};

class Queryable {
 public:
  virtual ~Queryable() = default;
  // The installed packages of this source; fails with the source's error.
  virtual base::Result<std::vector<models::Package>> ListPackages(const base::Context& ctx) = 0;
};

class UpdateLister {
 public:
  virtual ~UpdateLister() = default;
  // The updates this source offers; fails with the source's error.
  virtual base::Result<std::vector<models::Update>> ListUpdates(const base::Context& ctx) = 0;
};

}  // namespace providers
