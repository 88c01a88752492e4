#pragma once
// The package-provider contract: one provider per source of installed
// software or available updates, kept in a Registry under its own name.
//
// Every provider answers IsAvailable and Name; a provider that lists
// installed software also implements Queryable, one that lists available
// updates implements UpdateLister. The package manager asks each available
// provider through whichever of the two it implements.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/package.h"
#include "providers/command_executor.h"
#include "providers/partial_list.h"

namespace providers {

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
  // The updates this source offers. On failure `error` is set; the items
  // are then kept only when the error is an UpdateCollectionError without a
  // scan error (the listing worked, a side step such as the download did
  // not), and dropped otherwise.
  virtual PartialList<models::Update> ListUpdates(const base::Context& ctx) = 0;
};

// The part the built-in providers share: the command executor given at
// construction, never changed, and the fixed name. Available unless the
// provider says otherwise.
class BasicProvider : public PackageProvider {
 public:
  BasicProvider(std::string_view name, std::shared_ptr<CommandExecutor> exec)
      : name_(name), exec_(std::move(exec)) {}
  bool IsAvailable() override { return true; }
  std::string Name() const override { return name_; }

 protected:
  const std::shared_ptr<CommandExecutor>& Exec() const { return exec_; }

 private:
  const std::string name_;
  const std::shared_ptr<CommandExecutor> exec_;
};

}  // namespace providers
