#include "pkgmanager/pkgmanager.h"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace pkgmanager {
namespace {

// Calls `list` on every available provider that implements `Iface`.
template <class Iface, class Row, class ListFn>
platform::PartialList<Row> Collect(const providers::Registry& registry, ListFn list) {
  platform::PartialList<Row> result;
  std::string failures;
  for (const auto& provider : registry.Available()) {
    auto* lister = dynamic_cast<Iface*>(provider.get());
    if (lister == nullptr) continue;
    auto rows = list(*lister);
    if (!rows) {
      if (!failures.empty()) failures += '\n';
      failures += fmt::format("{}: {}", provider->Name(), rows.error());
      continue;
    }
    result.items.insert(result.items.end(), std::make_move_iterator(rows->begin()),
                        std::make_move_iterator(rows->end()));
  }
  if (!failures.empty()) result.error = base::Error(std::move(failures));
  return result;
}

}  // namespace

platform::PartialList<models::Package> PackageManager::ListPackages(const base::Context& ctx) {
  return Collect<providers::Queryable, models::Package>(
      *registry_, [&](providers::Queryable& q) { return q.ListPackages(ctx); });
}

platform::PartialList<models::Update> PackageManager::ListUpdates(const base::Context& ctx) {
  return Collect<providers::UpdateLister, models::Update>(
      *registry_, [&](providers::UpdateLister& u) { return u.ListUpdates(ctx); });
}

}  // namespace pkgmanager
