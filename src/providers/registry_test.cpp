/*
 * Checks the registry's order, filtering and replacement with a stub whose name and availability
 * are fixed at construction, and checks that the two installer providers offer no listing
 * interface. The first test builds up a single registry, so its later expectations depend on the
 * registrations before them.
 */
#include "providers/registry.h"

#include <gtest/gtest.h>

#include "providers/exe/provider.h"
#include "providers/msiexec/provider.h"

namespace providers {
namespace {

class NamedProvider final : public PackageProvider {
 public:
  NamedProvider(std::string name, bool available) : name_(std::move(name)), available_(available) {}
  bool IsAvailable() override { return available_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  bool available_;
};

std::vector<std::string> NamesOf(const std::vector<std::shared_ptr<PackageProvider>>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

TEST(RegistryTest, AvailableInNameOrder) {
  Registry r;
  r.Register(std::make_shared<NamedProvider>("b", true));
  r.Register(std::make_shared<NamedProvider>("a", true));
  r.Register(std::make_shared<NamedProvider>("c", true));
  r.Register(std::make_shared<NamedProvider>("B", true));  // byte order: upper case first
  r.Register(std::make_shared<NamedProvider>("off", false));
  // Null is ignored: six calls so far leave the five names expected below.
  r.Register(nullptr);
  EXPECT_EQ(NamesOf(r.Available()), (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"B", "a", "b", "c", "off"}));
  EXPECT_NE(r.Get("off"), nullptr);
  EXPECT_EQ(r.Get("none"), nullptr);
  // A provider of the same name replaces the first.
  r.Register(std::make_shared<NamedProvider>("a", false));
  // The new "a" is unavailable and drops out; had the first one been kept, "a" would still be
  // listed.
  EXPECT_EQ(NamesOf(r.Available()), (std::vector<std::string>{"B", "b", "c"}));
}

TEST(RegistryTest, InstallerProvidersListNothing) {
  // Both are built without an executor, so the answers below must hold with no command to run.
  exe::Provider e(nullptr);
  msiexec::Provider m(nullptr);
  for (PackageProvider* p : std::initializer_list<PackageProvider*>{&e, &m}) {
    SCOPED_TRACE(p->Name());
    EXPECT_TRUE(p->IsAvailable());
    // A dynamic_cast of a pointer gives null when the object does not implement the interface.
    EXPECT_EQ(dynamic_cast<Queryable*>(p), nullptr);
    EXPECT_EQ(dynamic_cast<UpdateLister*>(p), nullptr);
  }
  EXPECT_EQ(e.Name(), "exe");
  EXPECT_EQ(m.Name(), "msiexec");
}

}  // namespace
}  // namespace providers
