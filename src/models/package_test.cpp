#include "models/package.h"

#include <gtest/gtest.h>

namespace models {
namespace {

TEST(PackageJsonTest, EmptyOptionalKeysAreLeftOut) {
  EXPECT_EQ(Encode(Package{.name = "editor", .version = "1.0"}), R"({"name":"editor","version":"1.0"})");
  EXPECT_EQ(Encode(Package{}), R"({"name":"","version":""})");

  Package full{.name = "editor", .version = "1.0", .package_id = "Vendor.Editor", .manager = "winget",
               .on_hold = true, .status = "installed", .section = "PSGallery", .publisher = "Vendor",
               .install_date = "2024-01-02"};
  const std::string text = Encode(full);
  EXPECT_EQ(text,
            R"({"name":"editor","version":"1.0","package_id":"Vendor.Editor","manager":"winget","on_hold":true,)"
            R"("status":"installed","section":"PSGallery","publisher":"Vendor","install_date":"2024-01-02"})");
  EXPECT_EQ(Decode<Package>(text).value(), full);
}

TEST(UpdateJsonTest, RequiredKeysAreAlwaysWritten) {
  EXPECT_EQ(Encode(Update{.name = "KB1"}),
            R"({"name":"KB1","current_version":"","update_version":"","type":"","section":"","priority":"",)"
            R"("manager":"","detection_method":"","package_id":""})");
  Update full{.name = "KB1", .current_version = "1", .update_version = "2", .type = "security",
              .section = "Critical Updates", .priority = "high", .manager = "wua", .detection_method = "scan",
              .package_id = "id-1", .reference_id = "ref", .on_hold = true, .reboot_required = true};
  const std::string text = Encode(full);
  EXPECT_NE(text.find(R"("reference_id":"ref","on_hold":true,"reboot_required":true})"), std::string::npos) << text;
  EXPECT_EQ(Decode<Update>(text).value(), full);
}

TEST(PackageJsonTest, Decoding) {
  auto p = Decode<Package>(R"({"name":"a","version":null,"extra":5,"on_hold":true})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (Package{.name = "a", .on_hold = true}));
  EXPECT_FALSE(Decode<Package>(R"({"name":5})"));
  EXPECT_FALSE(Decode<Update>(R"([1])"));
}

// Script output keeps the casing its source gave the keys.
TEST(PackageJsonTest, ScriptRowsMatchKeysWithoutRegardToCase) {
  constexpr std::string_view row = R"({"Name":"editor","VERSION":"2.1","Package_ID":"Vendor.Editor","OnHold":true})";
  auto p = Decode<Package>(row, {.ignore_key_case = true});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (Package{.name = "editor", .version = "2.1", .package_id = "Vendor.Editor"}));
  // Without the option only exact keys count.
  EXPECT_EQ(Decode<Package>(row).value(), Package{});
}

// A hotfix listing prints an array of rows, or one row alone.
TEST(PackageJsonTest, ListsOfRows) {
  auto rows = DecodeList<Package>(R"([{"Name": "KB1"}, null, {"name": "KB2", "on_hold": false}])",
                                  {.ignore_key_case = true});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<Package>{{.name = "KB1"}, {.name = "KB2"}}));
  EXPECT_EQ(DecodeList<Package>("[]").value(), std::vector<Package>{});
  auto bad = DecodeList<Package>(R"([{"name": "KB1"}, {"name": 2}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(decode package: member "[1].name" is not a string)");
  ASSERT_FALSE(DecodeList<Package>(R"({"name": "KB1"})"));
  EXPECT_EQ(DecodeList<Package>(R"({"name": "KB1"})").error().message(), "decode package: not a JSON array");
}

}  // namespace
}  // namespace models
