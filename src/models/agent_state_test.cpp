/*
 * Pins the agent-state JSON: exact encoded text, a round trip, and which irregular inputs decode
 * or fail.
 */
#include "models/agent_state.h"

#include <gtest/gtest.h>

namespace {

TEST(AgentState, EncodesInFieldOrderAndOmitsAnEmptyTenant) {
  EXPECT_EQ(models::Encode(models::AgentState{"u-1", "t-1", "normal"}),
            R"({"uuid":"u-1","tenant_uuid":"t-1","report_mode":"normal"})");
  EXPECT_EQ(models::Encode(models::AgentState{"u-1", "", "fallback"}), R"({"uuid":"u-1","report_mode":"fallback"})");
}

TEST(AgentState, DecodesWhatItEncodesAndRefusesOtherShapes) {
  const models::AgentState s{"u-1", "t-1", "normal"};
  auto back = models::Decode<models::AgentState>(models::Encode(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // An unknown key is skipped, null reads as an empty string, and the absent report_mode is no
  // error.
  auto partial = models::Decode<models::AgentState>(R"({"uuid":"u","extra":1,"tenant_uuid":null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->uuid, "u");
  EXPECT_EQ(partial->tenant_uuid, "");

  for (const char* bad : {"", "[1]", "{", R"({"uuid":5})", R"("text")"}) {
    SCOPED_TRACE(bad);
    auto r = models::Decode<models::AgentState>(bad);
    ASSERT_FALSE(r);
    // Error messages must not quote the input; only the {"uuid":5} case contains this text.
    EXPECT_EQ(r.error().message().find("uuid\":5"), std::string::npos);
  }
}

}  // namespace
