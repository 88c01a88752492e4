/*
 * Pins the text form of the configuration file and the way it is read back. One test compares the
 * exact indented output, one runs a table of documents through Decode, and one checks that errors
 * do not reveal values.
 */
#include "models/config.h"

#include <gtest/gtest.h>

namespace {

TEST(ModelsConfig, EncodesInFileOrderOmittingEmptyOptionals) {
  // The four optional members are left empty, so the output must end at "key" with no trailing
  // comma.
  models::Config c{.api = "https://a.example", .interval = 300, .key = "k"};
  EXPECT_EQ(models::Encode(c, models::Layout::kIndented),
            "{\n  \"api\": \"https://a.example\",\n  \"interval\": 300,\n  \"key\": \"k\"\n}\n");
  c.group_uuid = "g";
  c.proxy = "http://p:3128";
  c.update_channel = "beta";
  c.updates_url = "https://u.example";
  EXPECT_EQ(models::Encode(c, models::Layout::kIndented),
            "{\n  \"api\": \"https://a.example\",\n  \"interval\": 300,\n  \"key\": \"k\",\n"
            "  \"group_uuid\": \"g\",\n  \"proxy\": \"http://p:3128\",\n  \"update_channel\": \"beta\",\n"
            "  \"updates_url\": \"https://u.example\"\n}\n");
  auto back = models::Decode<models::Config>(models::Encode(c, models::Layout::kIndented));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// Missing and null members keep their defaults, and a negative interval such as -5 decodes without
// error: the codec checks type and range only, so limits on the interval are up to the caller.
TEST(ModelsConfig, Decoding) {
  struct Case {
    const char* json;
    bool ok;
    models::Config want;
    const char* error_part;
  } cases[] = {
      {R"({"api":"x","interval":60,"key":"k","extra":{"a":1}})", true, {.api = "x", .interval = 60, .key = "k"}, ""},
      {R"({"api":null,"interval":null})", true, {}, ""},
      {R"({})", true, {}, ""},
      {R"({"interval":-5})", true, {.interval = -5}, ""},
      {R"({"interval":"300"})", false, {}, "\"interval\" is not an integer"},
      {R"({"interval":300.5})", false, {}, "\"interval\" is not an integer: it has a fractional part"},
      {R"({"interval":300.0})", true, {.interval = 300}, ""},
      {R"({"interval":3e2})", true, {.interval = 300}, ""},
      {R"({"interval":9223372036854775808})", false, {}, "\"interval\" is out of range"},
      {R"({"interval":1e19})", false, {}, "\"interval\" is out of range"},
      {R"({"key":12345})", false, {}, "\"key\" is not a string"},
      {R"({"proxy":true})", false, {}, "\"proxy\" is not a string"},
      {R"([1,2])", false, {}, "not a JSON object"},
      {R"({"api":)", false, {}, "decode configuration"},
      {"", false, {}, "decode configuration"},
  };
  for (const auto& c : cases) {
    auto r = models::Decode<models::Config>(c.json);
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.json;
    } else {
      // The cut-off and empty documents are matched only by the "decode configuration" prefix,
      // which leaves the parser's wording free to change.
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
}

TEST(ModelsConfig, ErrorsNeverQuoteValues) {
  // "interval" fails here after "key" was read, so neither the offending value nor a neighbouring
  // secret may appear in the message.
  auto r = models::Decode<models::Config>(R"({"api":"x","key":"sekrit-value","interval":"sekrit-interval"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("sekrit"), std::string::npos);
}

}  // namespace
