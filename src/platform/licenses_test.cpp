/*
 * Checks key masking, the decoders of the six probes' answers, and the facet that runs the probes.
 * Masking and decoding are tested as plain function calls on fixtures or short literals. The facet
 * tests go the whole way: a generated shell script plays PowerShell, picks its answer by the
 * marker in the script it receives, and GetLicenses decodes the answers into one list. Those tests
 * share state outside the facet, namely the inventory cache under the data directory and the
 * global logger, so a test that needs a fresh run clears the cache, and the one that swaps the
 * logger puts the old one back.
 */
#include "platform/licenses.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "cache/components.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "platform/facet_test_support.h"

namespace platform {
namespace {

using models::License;

// Five groups of five characters with dashes, 29 characters in all, so masking leaves only 2YT43.
// The mask table, the decoder checks and the logging test repeat its first or last group as
// literals; change them together.
const char kKey[] = "NPPR9-FWDCX-D2C8J-H872K-2YT43";

TEST(LicenseKeys, Mask) {
  struct Case {
    const char* key;
    std::string want;
  };
  // The limit lies between five and six characters: "3V66T" is kept, while "123456" loses its 1
  // and ends in 23456. Trimming comes before counting, or " 3V66T\n" with its seven characters
  // would be masked. In the last row the five kept letters take ten bytes in UTF-8, so a cut five
  // bytes from the end would fall inside the Ü.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"3V66T", "3V66T"},
      {" 3V66T\n", "3V66T"},
      {"ABC", "ABC"},
      {kKey, std::string(kLicenseKeyMask) + "2YT43"},
      {"123456", std::string(kLicenseKeyMask) + "23456"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÜßé", std::string(kLicenseKeyMask) + "ÄÖÜßé"},  // characters, not bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MaskLicenseKey(c.key), c.want);
  }
}

TEST(LicenseProbes, Decoders) {
  using testsupport::Fixture;
  auto os = DecodeOSLicense(Fixture("licenses/os.json"));
  ASSERT_TRUE(os.has_value());
  ASSERT_EQ(os->size(), 1u);
  // The whole record is compared, so a field not named here, such as install_path, must have kept
  // its default. The key has five characters and therefore comes through without the mask.
  EXPECT_EQ((*os)[0], (License{.product_name = "Windows",
                               .version = "Windows 11 Pro",
                               .edition = "Professional",
                               .license_key = "3V66T",
                               .activation_status = "Licensed",
                               .license_type = "Retail",
                               .metadata = R"({"BuildNumber":"22631","Version":"10.0.22631","Description":"Windows(R) Operating System, RETAIL channel"})"}));
  // Keys in any letter case; a whole key is masked; details given as an object are kept as JSON text.
  os = DecodeOSLicense(Fixture("licenses/os_object_metadata.json"));
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ((*os)[0].license_key, std::string(kLicenseKeyMask) + "2YT43");
  EXPECT_EQ((*os)[0].metadata, R"({"BuildNumber":"20348"})");
  EXPECT_EQ((*os)[0].license_type, "Volume:GVLK");

  // Database-server instances: an array yields one record per element, even an empty one.
  auto db = DecodeDatabaseLicenses(Fixture("licenses/database_array.json"));
  ASSERT_TRUE(db.has_value());
  ASSERT_EQ(db->size(), 2u);
  EXPECT_EQ((*db)[0].product_name, "SQL Server (MSSQLSERVER)");
  EXPECT_EQ((*db)[0].version, "16.0.1000.6");
  EXPECT_EQ((*db)[0].edition, "Developer Edition");
  EXPECT_EQ((*db)[0].install_path, R"(C:\Program Files\Microsoft SQL Server\MSSQL16.MSSQLSERVER\MSSQL)");
  EXPECT_EQ((*db)[1].product_name, "SQL Server ()");
  EXPECT_EQ((*db)[1].metadata, "");
  db = DecodeDatabaseLicenses(Fixture("licenses/database_single.json"));
  ASSERT_TRUE(db.has_value());
  ASSERT_EQ(db->size(), 1u);
  EXPECT_EQ((*db)[0].license_key, std::string(kLicenseKeyMask) + "UVWXY");
  // One object with an empty instance name, an empty answer and "[]" yield nothing.
  for (const char* none : {"", "  ", "[]", " [] \n"}) {
    // An answer with nothing in it is a success without records, unlike the malformed texts at the
    // end of this test, which must be errors.
    EXPECT_TRUE(DecodeDatabaseLicenses(none).value().empty()) << none;
  }
  EXPECT_TRUE(DecodeDatabaseLicenses(Fixture("licenses/database_single_empty.json")).value().empty());

  auto office = DecodeProductLicenses(Fixture("licenses/product.json"));
  ASSERT_TRUE(office.has_value());
  ASSERT_EQ(office->size(), 1u);
  EXPECT_EQ((*office)[0].product_name, "Microsoft Office");
  EXPECT_EQ((*office)[0].license_key, "6F7TH");
  EXPECT_EQ((*office)[0].activation_status, "Licensed");

  auto vs = DecodeEditionLicenses(Fixture("licenses/edition.json"));  // one object
  ASSERT_TRUE(vs.has_value());
  ASSERT_EQ(vs->size(), 1u);
  EXPECT_EQ((*vs)[0].edition, "Visual Studio Professional 2022");
  EXPECT_EQ((*vs)[0].license_key, "");

  auto named = DecodeNamedProductLicenses(Fixture("licenses/named.json"));
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(named->size(), 2u);
  EXPECT_EQ((*named)[0].version, "Adobe Acrobat (64-bit)");  // the display name
  EXPECT_EQ((*named)[0].edition, "24.002.20687");            // the version
  EXPECT_EQ((*named)[1].install_path, "");

  // The decoders share one signature, so one loop covers them all. "{broken" is not JSON; "42" is
  // valid JSON but neither an object nor an array, so it has to be refused for its shape.
  for (auto decode : {DecodeOSLicense, DecodeDatabaseLicenses, DecodeProductLicenses, DecodeRemoteDesktopLicense,
                      DecodeEditionLicenses, DecodeNamedProductLicenses}) {
    EXPECT_FALSE(decode("{broken").has_value());
    EXPECT_FALSE(decode("42").has_value());
  }
}

// Builds the smallest answer that settles the activation status. Doubled braces are literal ones
// in the format string, and a bool is formatted as true or false, which is also its JSON form.
std::string RemoteDesktop(const char* mode, bool installed, const char* status, int per_device, int per_user) {
  return fmt::format(R"({{"LicensingMode":"{}","IsRDSInstalled":{},"LicenseServerStatus":"{}",)"
                     R"("CALStatistics":{{"PerDevice":{{"Installed":{}}},"PerUser":{{"Installed":{}}}}}}})",
                     mode, installed, status, per_device, per_user);
}

TEST(LicenseProbes, RemoteDesktop) {
  struct Case {
    const char* name;
    std::string answer;
    const char* status;  // nullptr: no record
  };
  // The rows fix the order of the decisions. No record appears only when nothing is configured and
  // the role is missing; a configured mode gives one even with the role absent. "Unavailable"
  // gives the unknown state although 9 licences of each kind are reported. The server state is
  // compared with its letter case, so "connected" with the same 9 counts as unlicensed. When
  // connected, one licence of either kind is enough.
  const Case cases[] = {
      {"not configured, role missing", RemoteDesktop("Not configured", false, "Unavailable", 0, 0), nullptr},
      {"not configured, role installed", RemoteDesktop("Not configured", true, "Not configured", 0, 0),
       kRemoteDesktopUnlicensed},
      {"connected without licences", RemoteDesktop("Per Device", true, "Connected", 0, 0), kRemoteDesktopUnlicensed},
      {"connected with a per-user licence", RemoteDesktop("Per User", true, "Connected", 0, 1), kRemoteDesktopLicensed},
      {"connected with per-device licences", RemoteDesktop("Per Device", false, "Connected", 5, 0),
       kRemoteDesktopLicensed},
      {"server unavailable", RemoteDesktop("Per User", true, "Unavailable", 9, 9), kRemoteDesktopUnknown},
      {"other server state", RemoteDesktop("Per User", true, "connected", 9, 9), kRemoteDesktopUnlicensed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeRemoteDesktopLicense(c.answer);
    ASSERT_TRUE(got.has_value());
    if (!c.status) {
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].product_name, "Remote Desktop Services");
    EXPECT_EQ((*got)[0].activation_status, c.status);
    EXPECT_EQ((*got)[0].version, "");
    EXPECT_EQ((*got)[0].license_key, "");
  }
  auto full = DecodeRemoteDesktopLicense(testsupport::Fixture("licenses/rds_connected_per_user.json"));
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ((*full)[0].edition, "Per User");
  // Compared as text, so the order of the keys and the lack of spaces count too. The details are
  // written with snake_case names of their own, not with the names used in the probe's answer.
  EXPECT_EQ((*full)[0].metadata,
            R"({"licensing_mode":"Per User","license_servers":["ls01.corp.example"],"installed":true,)"
            R"("cal_statistics":{"per_device":{"installed":0,"issued":0,"available":0},)"
            R"("per_user":{"installed":1,"issued":1,"available":0}},)"
            R"("current_sessions":{"active":2,"disconnected":1,"idle":0,"total":3},"logged_in_users":2,)"
            R"("license_server_status":"Connected","grace_period_remaining_days":0,)"
            R"("last_contact_time":"2024-05-10T08:00:00Z"})");
}

// The facet with a fake PowerShell that answers each probe from a file.
class LicensesTest : public testsupport::FacetTest {
 protected:
  // `answers[i]` is the output of probe i+1; nullptr makes that probe fail.
  PlatformOptions WithProbes(const std::vector<const char*>& answers) {
    // In the order in which the probes run, since answers[i] is paired with markers[i]. Each text
    // has to occur in its probe's script after "# probe: ", or the fake program takes the branch
    // for unknown scripts.
    const char* markers[] = {"operating-system licence", "database-server licences", "office licences",
                             "remote-desktop licensing", "development-environment editions",
                             "document-suite installations"};
    // One line is added to pwsh.calls per start, before the answer is chosen, so failing probes
    // are counted as well. The case statement matches against all arguments joined together,
    // wherever the script text stands among them.
    std::string body = "echo x >> '" + dir_ + "/pwsh.calls'\ncase \"$*\" in\n";
    for (std::size_t i = 0; i < answers.size(); ++i) {
      std::string answer = answers[i] ? Write("answer" + std::to_string(i), answers[i]) : "";
      body += fmt::format("*'# probe: {}'*) {};;\n", markers[i],
                          answers[i] ? "cat '" + answer + "'" : std::string("echo failed >&2; exit 1"));
    }
    // A script without a known marker ends with status 3 and prints nothing, so a changed marker
    // shows up as missing records.
    body += "*) exit 3;;\nesac";
    PlatformOptions o = Options();
    o.powershell.program = Tool("pwsh", body);
    return o;
  }
  // A missing file reads as empty text and so counts as no calls.
  int Calls() {
    auto text = base::ReadFile(dir_ + "/pwsh.calls").value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(LicensesTest, ProbesInOrderAndCached) {
  auto os = testsupport::Fixture("licenses/os.json");
  auto db = testsupport::Fixture("licenses/database_array.json");
  auto office = testsupport::Fixture("licenses/product.json");
  auto rds = testsupport::Fixture("licenses/rds_connected_per_user.json");
  auto vs = testsupport::Fixture("licenses/edition.json");
  auto named = testsupport::Fixture("licenses/named.json");
  PlatformOptions o = WithProbes({os.c_str(), db.c_str(), office.c_str(), rds.c_str(), vs.c_str(), named.c_str()});
  FilesAndCommands files(o);
  Licenses licenses(o, files);
  auto list = licenses.GetLicenses(base::Context::Background());
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> products;
  for (const auto& l : *list) products.push_back(l.product_name);
  // Eight records from six probes: 1 + 2 + 1 + 1 + 1 + 2. The order is that of the probes and,
  // within a probe, that of its answer; the empty database instance keeps its place.
  EXPECT_EQ(products, (std::vector<std::string>{"Windows", "SQL Server (MSSQLSERVER)", "SQL Server ()", "Microsoft Office",
                                                "Remote Desktop Services", "Visual Studio", "Adobe Acrobat",
                                                "Adobe Acrobat"}));
  EXPECT_EQ(Calls(), 6);
  // The next call is served from the cache.
  auto again = licenses.GetLicenses(base::Context::Background());
  ASSERT_TRUE(again.has_value());
  // An equal list alone would not prove that the cache was used, as the fake gives the same
  // answers every time; the call count staying at 6 does.
  EXPECT_EQ(*again, *list);
  EXPECT_EQ(Calls(), 6);
}

TEST_F(LicensesTest, EveryProbeFailing) {
  PlatformOptions o = WithProbes({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  FilesAndCommands files(o);
  Licenses licenses(o, files);
  auto list = licenses.GetLicenses(base::Context::Background());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  // An empty answer is cached like any other.
  auto cached = cache::Licenses().Get(paths::DataDir());
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(cached->empty());
  // No PowerShell at all: the same.
  ASSERT_TRUE(cache::Licenses().Clear(paths::DataDir()).has_value());
  // The cache had to be cleared before this point, or the empty list stored above would be
  // returned and the facet would not try its probes at all.
  PlatformOptions none = Options();
  FilesAndCommands files2(none);
  EXPECT_TRUE(Licenses(none, files2).GetLicenses(base::Context::Background()).value().empty());
}

TEST_F(LicensesTest, AnswersThatDoNotDecodeAreLoggedWithoutTheirContent) {
  // Each answer holds a whole key and fails to decode in another way.
  const std::string bad[] = {
      fmt::format(R"({{"ProductName":"Windows","PartialKey":["{}"]}})", kKey),
      fmt::format(R"([{{"InstanceName":"A","ProductKey":"{}"}}, 5])", kKey),
      fmt::format(R"({{"Version":"x","LicenseKey":"{}")", kKey),
      fmt::format(R"({{"LicensingMode":"{}","IsRDSInstalled":"yes"}})", kKey),
      fmt::format(R"(["{}"])", kKey),
      fmt::format(R"({})", kKey),
  };
  // In probe order the answers fail on an array where a string belongs, a number among the array's
  // objects, a missing closing brace, a string where a bool belongs, a string in place of an
  // object, and text that is no JSON. The second one shows that a bad element discards the good
  // record before it.
  PlatformOptions o = WithProbes({bad[0].c_str(), bad[1].c_str(), bad[2].c_str(), bad[3].c_str(), bad[4].c_str(),
                                  bad[5].c_str()});
  const std::string log_path = dir_ + "/log.txt";
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  logger::Config config;
  config.service_name = "test";
  // Debug messages are switched on so that the search for key parts below covers them too.
  config.debug_mode = true;
  config.echo_fd = fd;
  auto logger = logger::New(config);
  ASSERT_TRUE(logger.has_value());
  auto previous = logger::SetGlobal(*logger);
  FilesAndCommands files(o);
  auto list = Licenses(o, files).GetLicenses(base::Context::Background());
  // The earlier logger goes back before the descriptor is closed, so nothing logs to a closed
  // descriptor, and before the assertions, which may leave the test early.
  logger::SetGlobal(previous);
  ::close(fd);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  const std::string log = base::ReadFile(log_path).value_or("");
  // Shows that the messages did reach the file; with an empty log the search for key parts would
  // pass without proving anything.
  EXPECT_NE(log.find("the operating-system licence answer does not decode"), std::string::npos) << log;
  EXPECT_NE(log.find("the remote-desktop licensing answer does not decode"), std::string::npos) << log;
  // Stricter than masking: even the last five characters, which a masked record may show, must not
  // appear in the log.
  for (const std::string& part : {std::string(kKey), std::string("NPPR9"), std::string("2YT43")}) {
    EXPECT_EQ(log.find(part), std::string::npos) << part << " in\n" << log;
  }
}

}  // namespace
}  // namespace platform
