#include "models/package.h"

#include <gtest/gtest.h>

namespace models {
namespace {

TEST(PackageJsonTest, EmptyOptionalKeysAreLeftOut) {
  base::OrderedJson bare = Package{.name = "editor", .version = "1.0"};
  EXPECT_EQ(bare.dump(), R"({"name":"editor","version":"1.0"})");
  base::OrderedJson empty = Package{};
  EXPECT_EQ(empty.dump(), R"({"name":"","version":""})");

  Package full{.name = "editor", .version = "1.0", .package_id = "Vendor.Editor", .manager = "winget",
               .on_hold = true, .status = "installed", .section = "PSGallery", .publisher = "Vendor",
               .install_date = "2024-01-02"};
  base::OrderedJson j = full;
  EXPECT_EQ(j.dump(),
            R"({"name":"editor","version":"1.0","package_id":"Vendor.Editor","manager":"winget","on_hold":true,)"
            R"("status":"installed","section":"PSGallery","publisher":"Vendor","install_date":"2024-01-02"})");
  EXPECT_EQ(base::Json(full).get<Package>(), full);
}

TEST(UpdateJsonTest, RequiredKeysAreAlwaysWritten) {
  base::OrderedJson bare = Update{.name = "KB1"};
  EXPECT_EQ(bare.dump(),
            R"({"name":"KB1","current_version":"","update_version":"","type":"","section":"","priority":"",)"
            R"("manager":"","detection_method":"","package_id":""})");
  Update full{.name = "KB1", .current_version = "1", .update_version = "2", .type = "security",
              .section = "Critical Updates", .priority = "high", .manager = "wua", .detection_method = "scan",
              .package_id = "id-1", .reference_id = "ref", .on_hold = true, .reboot_required = true};
  base::OrderedJson j = full;
  EXPECT_EQ(j.back(), true);
  EXPECT_EQ(j["reference_id"], "ref");
  EXPECT_EQ(base::Json(full).get<Update>(), full);
}

TEST(PackageJsonTest, Decoding) {
  auto p = base::Json::parse(R"({"name":"a","version":null,"extra":5,"on_hold":true})").get<Package>();
  EXPECT_EQ(p, (Package{.name = "a", .on_hold = true}));
  EXPECT_THROW(base::Json::parse(R"({"name":5})").get<Package>(), nlohmann::json::exception);
  EXPECT_THROW(base::Json::parse(R"([1])").get<Update>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace models
