#include "pkgmanager/pkgmanager.h"

#include <string>
#include <utility>
#include <vector>

#include "providers/update_error.h"

namespace pkgmanager {
namespace {

// The failures of one listing, in provider order.
class Failures {
 public:
  // Records `err` of the provider `name`, wrapped as "<name>: <error>".
  void Add(const std::string& name, const base::Error& err) { wrapped_.push_back(base::Error::Wrap(err, name)); }
  // None; the one failure as it is (its typed detail findable); or every
  // failure's text on a line of its own, caused by the first failure.
  std::optional<base::Error> Joined() const {
    if (wrapped_.empty()) return std::nullopt;
    if (wrapped_.size() == 1) return wrapped_.front();
    std::string text;
    for (const auto& e : wrapped_) {
      if (!text.empty()) text += '\n';
      text += e.message();
    }
    return base::Error::WithCause(std::move(text), wrapped_.front());
  }

 private:
  std::vector<base::Error> wrapped_;
};

template <class T>
void Append(std::vector<T>& to, std::vector<T>&& rows) {
  to.insert(to.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// True when an update listing's error leaves its rows complete: the
// listing worked and only the download step failed.
bool RowsStillValid(const base::Error& err) {
  const auto* uc = err.As<providers::UpdateCollectionError>();
  return uc != nullptr && uc->scan_error.empty();
}

}  // namespace

platform::PartialList<models::Package> PackageManager::ListPackages(const base::Context& ctx) {
  platform::PartialList<models::Package> result;
  Failures failures;
  for (const auto& provider : registry_->Available()) {
    auto* lister = dynamic_cast<providers::Queryable*>(provider.get());
    if (lister == nullptr) continue;
    auto rows = lister->ListPackages(ctx);
    if (!rows) {
      failures.Add(provider->Name(), rows.error());
      continue;
    }
    Append(result.items, std::move(*rows));
  }
  result.error = failures.Joined();
  return result;
}

platform::PartialList<models::Update> PackageManager::ListUpdates(const base::Context& ctx) {
  platform::PartialList<models::Update> result;
  Failures failures;
  for (const auto& provider : registry_->Available()) {
    auto* lister = dynamic_cast<providers::UpdateLister*>(provider.get());
    if (lister == nullptr) continue;
    auto rows = lister->ListUpdates(ctx);
    if (!rows.ok()) {
      failures.Add(provider->Name(), *rows.error);
      // A failed download leaves the listed rows as they are: keep them, so
      // the inventory shows the updates together with the download problem.
      if (RowsStillValid(*rows.error)) Append(result.items, std::move(rows.items));
      continue;
    }
    Append(result.items, std::move(rows.items));
  }
  result.error = failures.Joined();
  return result;
}

}  // namespace pkgmanager
