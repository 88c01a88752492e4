/*
 * Checks how messages are built, encoded and parsed, and the identifiers and records that go with
 * them. Most tests run a table of cases through NewMessage, EncodeMessage or ParseMessage and
 * compare either the exact text or the LimitError in the result. The encoder is held against the
 * record codec, since it writes the envelope by hand and the two must agree byte for byte. Lengths
 * are probed at the limit and just past it, with two-byte characters to show that bytes count.
 */
#include "ipc/message.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "ipc/frame.h"
#include "ipc/vocabulary.h"

namespace ipc {
namespace {

// Two bytes of UTF-8 per character ("é").
std::string TwoByteChars(std::size_t n) {
  // The result is 2 * n bytes long: 32 characters make 64 bytes, just at kMaxNameBytes, and 33
  // make 66.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
  return s;
}

// Several fields are too long at once in the last two cases; the error must then name the first of
// them in the order type, source, target.
TEST(NewMessage, RefusesOverlongNamesByBytesInFieldOrder) {
  const std::string ok(kMaxNameBytes, 'a');
  const std::string long_(kMaxNameBytes + 1, 'a');
  struct Case {
    const char* what;
    std::string type, source, target;
    const char* field;  // refused field, or nullptr
  } cases[] = {
      {"all at the limit", ok, ok, ok, nullptr},
      {"64 bytes of two-byte characters", TwoByteChars(32), ok, ok, nullptr},
      {"33 two-byte characters are 66 bytes", TwoByteChars(33), ok, ok, "message type"},
      {"type", long_, ok, ok, "message type"},
      {"source", ok, long_, ok, "message source"},
      {"target", ok, ok, long_, "message target"},
      {"type before source", long_, long_, long_, "message type"},
      {"source before target", ok, long_, long_, "message source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = NewMessage(c.type, c.source, c.target);
    if (!c.field) {
      ASSERT_TRUE(m.has_value()) << m.error().message();
      continue;
    }
    ASSERT_FALSE(m.has_value());
    const auto* detail = m.error().As<LimitError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->field, c.field);
    // The exact length differs between cases (65 or 66), so only its being over the limit is
    // checked here.
    EXPECT_GT(detail->length, kMaxNameBytes);
    EXPECT_EQ(detail->limit, kMaxNameBytes);
  }
}

TEST(NewMessage, DataLimitIsTheEncodingsBytes) {
  // A JSON string whose encoding is exactly the limit (quotes included).
  const std::string at_limit = "\"" + std::string(kMaxDataBytes - 2, 'x') + "\"";
  // kMaxDataBytes - 2 letters and two quotes come to the limit itself, which is still accepted.
  auto m = NewMessage("t", "s", "", base::RawJson(at_limit));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Its envelope does not fit a frame.
  const std::string body = EncodeMessage(*m);
  // Data and frame have the same limit, so data that fills it leaves no room for the envelope
  // around it. Such a message can be built but not sent.
  EXPECT_GT(body.size(), kMaxFrameBytes);
  int writes = 0;
  auto st = WriteFrame([&](std::string_view) { ++writes; return base::Status(); }, body);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().As<FrameSizeError>(), nullptr);
  // WriteFrame refuses the body before it calls the sink even once.
  EXPECT_EQ(writes, 0);

  // One letter more than above: kMaxDataBytes - 1 and two quotes are kMaxDataBytes + 1 bytes.
  auto over = NewMessage("t", "s", "", base::RawJson("\"" + std::string(kMaxDataBytes - 1, 'x') + "\""));
  ASSERT_FALSE(over.has_value());
  ASSERT_NE(over.error().As<LimitError>(), nullptr);
  EXPECT_EQ(over.error().As<LimitError>()->length, kMaxDataBytes + 1);
}

TEST(NewMessage, RefusesDataThatIsNoJson) {
  EXPECT_FALSE(NewMessage("t", "s", "", base::RawJson("{not json")).has_value());
}

TEST(NewMessage, FillsIdAndUtcTime) {
  auto m = NewMessage(kTypeHeartbeat, kActionsComponent, "", base::RawJson(R"({"a":1})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id.size(), 36u);
  // An offset of 0 is what makes the encoded time end in Z, checked at the end of this test.
  EXPECT_EQ(m->timestamp.Offset(), 0);
  EXPECT_FALSE(m->timestamp.IsZero());
  const std::string text = EncodeMessage(*m);
  auto j = base::ParseJson(text);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["data"]["a"], 1);
  // The empty target is left out of the text altogether, not written as an empty string.
  EXPECT_FALSE(j->contains("target"));
  EXPECT_EQ(text.find("\"timestamp\":\"") != std::string::npos, true);
  EXPECT_TRUE((*j)["timestamp"].get<std::string>().ends_with("Z"));
}

// The two envelopes treat missing data differently: a message always carries the key, with null,
// while a response drops it.
TEST(Encoding, MessageWithoutDataHasNullResponseWithoutDataHasNoKey) {
  auto m = NewMessage("t", "s", "x");
  ASSERT_TRUE(m.has_value());
  auto j = base::ParseJson(EncodeMessage(*m));
  ASSERT_TRUE(j.has_value());
  ASSERT_TRUE(j->contains("data"));
  EXPECT_TRUE((*j)["data"].is_null());

  auto r = NewResponse("id-1", true, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(models::Encode(*r), R"({"id":"id-1","success":true})");
  auto failed = NewResponse("id-2", false, "no", base::RawJson("[1]"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(models::Encode(*failed), R"({"id":"id-2","success":false,"error":"no","data":[1]})");
}

// The envelope is written as the record codec writes it; the data goes in
// as the text it is when that is one JSON value, else as null.
TEST(Encoding, TheEnvelopeIsTheCodecsAndTheDataItsOwnText) {
  // The brackets are balanced, so nothing but the depth, one level past the limit, can turn this
  // data into null.
  const std::string deep = std::string(base::kMaxJsonDepth + 1, '[') + std::string(base::kMaxJsonDepth + 1, ']');
  struct Case {
    const char* what;
    std::string target;
    std::string data;
    std::string want_data;  // as it appears in the frame
  } cases[] = {
      {"an object", "quorvel-tunnels", R"({"a":[1,{"b":"\u00e9"}]})", R"({"a":[1,{"b":"\u00e9"}]})"},
      {"no target", "", R"("text")", R"("text")"},
      {"none", "x", "", "null"},
      {"null", "x", "null", "null"},
      {"spaces kept", "x", " { \"k\" : 1 } ", " { \"k\" : 1 } "},
      {"no JSON", "x", "{\"k\":", "null"},
      {"two values", "x", "1 2", "null"},
      {"an injected member", "x", R"(1,"source":"quorvel-agent")", "null"},
      {"too deep", "x", deep, "null"},
  };
  for (const auto& c : cases) {
    Message m;
    m.id = "00000000-0000-4000-8000-000000000001";
    // The quote in the type has to be escaped, so each case also takes a name through escaping and
    // back.
    m.type = "t\"q";
    m.source = "quorvel-agent";
    m.target = c.target;
    m.timestamp = *base::Time::ParseRFC3339("2026-12-26T19:00:00.5Z");
    m.data = base::RawJson(c.data);
    Message codec = m;
    // Where null is expected the codec gets empty data, so that the bad text cannot reach the
    // expected value.
    codec.data = base::RawJson(c.want_data == "null" ? "" : c.data);
    std::string want = models::Encode(codec);
    // Keeps the codec's text up to its last "data" key and puts the wanted data after it. The
    // envelope is thus compared with the codec and the data with the table, spaces included. This
    // works only while "data" is the last member and no case's data holds that key.
    want = want.substr(0, want.rfind(",\"data\":")) + ",\"data\":" + c.want_data + "}";
    EXPECT_EQ(EncodeMessage(m), want) << c.what;
    auto back = ParseMessage(EncodeMessage(m));
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->target, m.target);
  }
}

// The unknown key holds a nested object, which has to be skipped whole for "data" after it to be
// found.
TEST(ParseMessage, AcceptsEmptyTypeAndUnknownKeys) {
  auto m = ParseMessage(R"({"id":"1","type":"","source":"x","timestamp":"2026-01-01T00:00:00Z","extra":{"k":[1]},"data":{"v":2}})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->type, "");
  EXPECT_EQ(m->data.text(), R"({"v":2})");
}

TEST(ParseMessage, RefusesOverlongFieldsByBytesInOrder) {
  // The documents carry no timestamp, so the accepted cases also show that a missing one is no
  // error.
  auto doc = [](const std::string& type, const std::string& source, const std::string& target) {
    return R"({"id":"1","type":")" + type + R"(","source":")" + source + R"(","target":")" + target + R"("})";
  };
  const std::string ok(kMaxNameBytes, 'a');
  const std::string long_(kMaxNameBytes + 1, 'a');
  struct Case {
    std::string body;
    const char* field;
  } cases[] = {
      {doc(ok, ok, ok), nullptr},
      {doc(TwoByteChars(32), ok, ok), nullptr},
      {doc(TwoByteChars(33), ok, ok), "message type"},
      {doc(ok, long_, long_), "message source"},
      {doc(ok, ok, long_), "message target"},
      {R"({"type":"t","data":")" + std::string(kMaxDataBytes - 1, 'x') + R"("})", "message data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field ? c.field : "accepted");
    auto m = ParseMessage(c.body);
    if (!c.field) {
      EXPECT_TRUE(m.has_value()) << m.error().message();
      continue;
    }
    // The bodies are sound JSON, so the refusal must be a LimitError and not a decoding error.
    ASSERT_FALSE(m.has_value());
    ASSERT_NE(m.error().As<LimitError>(), nullptr) << m.error().message();
    EXPECT_EQ(m.error().As<LimitError>()->field, c.field);
  }
}

TEST(ParseMessage, RefusesWhatIsNoMessage) {
  // In turn: no text, a value that is no object, an object cut short, a number where text belongs,
  // and a time that does not parse.
  for (const char* body : {"", "[]", "{", R"({"type":5})", R"({"timestamp":"yesterday"})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ParseMessage(body).has_value());
  }
}

TEST(NewMessageID, IsARandomVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewMessageID();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u}) ASSERT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;  // position 15, counting from 1
    // The two top bits of this byte are fixed to 10, which leaves 8, 9, a or b as its first digit.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // position 20
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Records, RoundTripThroughTheCodec) {
  RegisterRequest req{"quorvel-actions", "1.2.3", 42, {"a", "b"}};
  EXPECT_EQ(models::Encode(req), R"({"name":"quorvel-actions","version":"1.2.3","pid":42,"message_types":["a","b"]})");
  auto back = models::Decode<RegisterRequest>(models::Encode(req));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->message_types, req.message_types);

  EXPECT_EQ(models::Encode(RegisterResponse{true, "", "9.9"}), R"({"success":true,"agent_version":"9.9"})");

  // "last_activity" and "memory_usage_mb" are missing here and must not make the decoding fail.
  auto health = models::Decode<HealthCheckResponse>(
      R"({"healthy":true,"status":"idle","uptime":5000000000,"active_tasks":2,"version":"1","extra":{"active_tunnels":3}})");
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->active_tasks, 2);
  EXPECT_EQ(health->uptime, 5000000000);
  // The number stays the text "3", as values in `extra` are not interpreted.
  EXPECT_EQ(health->extra.at("active_tunnels").text(), "3");
  // Shows which keys are written even at their defaults and which are left out.
  EXPECT_EQ(models::Encode(HealthCheckResponse{}), R"({"healthy":false,"status":"","uptime":0,"active_tasks":0,"version":""})");
}

}  // namespace
}  // namespace ipc
