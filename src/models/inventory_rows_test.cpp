// The JSON form of the inventory rows: exact keys, and which members are
// left out when empty.
#include <gtest/gtest.h>

#include "models/inventory_cleanables.h"
#include "models/inventory_containers.h"
#include "models/inventory_licenses.h"
#include "models/inventory_security.h"

namespace models {
namespace {

TEST(InventoryRows, Encodings) {
  // Only the id is set, so the expected text shows how empty members look: "" for texts, [] for
  // lists and {} for the labels.
  ContainerInfo bare;
  bare.id = "c1";
  EXPECT_EQ(Encode(bare),
            R"({"id":"c1","name":"","runtime":"","image":"","state":"","status":"","started_at":"",)"
            R"("ports":[],"labels":{},"ip_addresses":[]})");

  ContainerInfo full = bare;
  full.ports = {{80, 8080, "tcp", "0.0.0.0"}};
  // The "=" inside the value checks that the label comes back as key a with value b=c and is not
  // split at the sign.
  full.labels = {{"a", "b=c"}};
  auto back = Decode<ContainerInfo>(Encode(full));
  // Stops the test on a decode error, because the next line dereferences back and needs a value
  // there.
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, full);

  // The update members keep their defaults here, and the expected text ends after size: none of
  // them may appear.
  DockerImage image{.repository = "nginx", .tag = "1.25", .image_id = "sha256:abc", .created = "2024", .size = 7};
  EXPECT_EQ(Encode(image),
            R"({"repository":"nginx","tag":"1.25","image_id":"sha256:abc","created":"2024","size":7})");
  // The assignments are not in key order: update_avail is set first, yet latest_tag is written
  // before it, since the field list fixes the order.
  image.update_avail = true;
  image.latest_tag = "1.27";
  image.update_count = 2;
  image.available_tags = {"1.27", "1.26"};
  image.current_digest = "sha256:1";
  image.latest_digest = "sha256:2";
  EXPECT_EQ(Encode(image),
            R"({"repository":"nginx","tag":"1.25","image_id":"sha256:abc","created":"2024","size":7,)"
            R"("latest_tag":"1.27","update_avail":true,"update_count":2,"available_tags":["1.27","1.26"],)"
            R"("current_digest":"sha256:1","latest_digest":"sha256:2"})");

  EXPECT_EQ(Encode(License{}),
            R"({"product_name":"","version":"","edition":"","license_key":"","activation_status":"",)"
            R"("expiry_date":"","license_type":"","install_path":"","metadata":""})");
  EXPECT_EQ(Encode(CleanableItem{"Temporary files", "/tmp", "Files left by programs", 10}),
            R"({"category":"Temporary files","path":"/tmp","description":"Files left by programs","size_bytes":10})");
  // A default time is written as the first day of year 1, not as the Unix epoch. The empty checks
  // list stays as [], while the empty password_fingerprints list leaves no key.
  EXPECT_EQ(Encode(SecurityPosture{}), R"({"collected_at":"0001-01-01T00:00:00Z","score":0,"checks":[]})");
  // 1767225600 seconds is 20454 whole days after the Unix epoch, which gives the
  // 2026-01-01T00:00:00Z expected below.
  SecurityPosture posture{.collected_at = base::Time::FromUnix(1767225600),
                          .score = 72,
                          .checks = {{.id = "fw-1", .category = "network", .name = "Firewall", .status = "pass",
                                      .severity = "high", .details = "on", .remediation = "",
                                      .compliance = {{"CIS", "9.1", "Firewall on"}}},
                                     {.id = "upd-1", .status = "fail"}},
                          .password_fingerprints = {{"admin", "f00d"}}};
  // The second check has no compliance references, so its object ends at remediation, whereas the
  // first check writes its empty remediation and then the list.
  EXPECT_EQ(Encode(posture),
            R"({"collected_at":"2026-01-01T00:00:00Z","score":72,"checks":[)"
            R"({"id":"fw-1","category":"network","name":"Firewall","status":"pass","severity":"high",)"
            R"("details":"on","remediation":"","compliance":[{"framework":"CIS","control_id":"9.1","title":"Firewall on"}]},)"
            R"({"id":"upd-1","category":"","name":"","status":"fail","severity":"","details":"","remediation":""}],)"
            R"("password_fingerprints":[{"username":"admin","fingerprint":"f00d"}]})");
  // The round trip also covers the omitted key: the second check must come back with an empty
  // compliance list to compare equal.
  auto posture_back = Decode<SecurityPosture>(Encode(posture));
  ASSERT_TRUE(posture_back.has_value()) << posture_back.error().message();
  EXPECT_EQ(*posture_back, posture);
}

TEST(InventoryRows, DecodeErrorsNameThePathNeverTheValue) {
  // The licence key arrives as an array where a text is expected, so decoding fails. The message
  // has to name the field but must not quote the input, or a licence key could end up wherever
  // errors are shown.
  auto bad = Decode<License>(R"({"product_name": "x", "license_key": ["AAAAA-BBBBB-CCCCC-DDDDD-EEEEE"]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("license_key"), std::string::npos) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("AAAAA"), std::string::npos) << bad.error().message();
  // A negative size has to be refused rather than wrapped round to a huge unsigned number.
  auto size = Decode<CleanableItem>(R"({"size_bytes": -1})");
  EXPECT_FALSE(size.has_value());
}

}  // namespace
}  // namespace models
