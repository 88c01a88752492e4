#pragma once
// The package manager: installed software and available updates from every
// available package provider of the registry.
//
// Providers are asked one after another, in name order, on the caller's
// task. A failing provider contributes no rows (except an update lister
// whose only failure was its download step); its error, prefixed with its
// name, joins the others in the returned error (one per line), while the
// rows of the providers that succeeded are still returned. The returned
// error's chain holds the first failure, so a typed detail such as
// providers::UpdateCollectionError reaches the caller.

#include <memory>

#include "platform/platform.h"
#include "providers/registry.h"

namespace pkgmanager {

class PackageManager final : public platform::PackageManagerDelegate {
 public:
  explicit PackageManager(std::shared_ptr<const providers::Registry> registry) : registry_(std::move(registry)) {}

  // Rows of every available provider that is a providers::Queryable.
  platform::PartialList<models::Package> ListPackages(const base::Context& ctx) override;
  // Rows of every available provider that is a providers::UpdateLister.
  platform::PartialList<models::Update> ListUpdates(const base::Context& ctx) override;

  const providers::Registry& Registry() const { return *registry_; }

 private:
  const std::shared_ptr<const providers::Registry> registry_;
};

}  // namespace pkgmanager
