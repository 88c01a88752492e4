#include "ipc/message.h"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "ipc/compact_json.h"
#include "os/random.h"

namespace ipc {

namespace {

base::Status CheckLength(std::string_view field, std::size_t length, std::size_t limit) {
  if (length <= limit) return base::Ok();
  return base::Fail(base::Error::Typed(LimitError{std::string(field), length, limit},
                                       fmt::format("{} is {} bytes long, more than {}", field, length, limit)));
}

// A data text must be one JSON value; null needs no check.
base::Status CheckJson(const base::RawJson& data) {
  if (data.IsNull() || base::IsJsonValue(data.text())) return base::Ok();
  // Parsed once more only for the error's position.
  if (auto parsed = base::ParseJson(data.text()); !parsed) return base::FailWrap(parsed.error(), "message data");
  return base::Ok();
}

// The envelope as the codec decodes it, for a body in the library's compact
// form (as every encoder here writes it): the members are taken where they
// lie, "data" as the text it is (the codec's text of it would be the same),
// without a tree. Nothing when unsure: a body that is not compact, or a
// member the codec would refuse, goes the codec's way.
std::optional<Message> ParseCompactMessage(std::string_view body) {
  std::vector<CompactMember> members;
  members.reserve(8);
  if (!SplitCompactObject(body, members)) return std::nullopt;
  Message m;
  for (const auto& [key, value] : members) {
    if (value == "null") continue;  // as the codec: a null member is left at its default
    if (key == "data") {
      m.data = base::RawJson(std::string(value));
      continue;
    }
    std::string* text = key == "id"       ? &m.id
                        : key == "type"   ? &m.type
                        : key == "source" ? &m.source
                        : key == "target" ? &m.target
                                          : nullptr;
    const bool time = key == "timestamp";
    if (!text && !time) continue;  // unknown keys are ignored
    if (value.size() < 2 || value.front() != '"') return std::nullopt;
    const std::string_view content = value.substr(1, value.size() - 2);  // no escapes in compact form
    if (text) {
      *text = content;
      continue;
    }
    auto t = base::Time::ParseRFC3339(content);
    if (!t) return std::nullopt;
    m.timestamp = *t;
  }
  return m;
}

}  // namespace

base::Result<Message> NewMessage(std::string_view type, std::string_view source, std::string_view target,
                                 base::RawJson data) {
  QV_CHECK(CheckLength("message type", type.size(), kMaxNameBytes));
  QV_CHECK(CheckLength("message source", source.size(), kMaxNameBytes));
  QV_CHECK(CheckLength("message target", target.size(), kMaxNameBytes));
  QV_CHECK(CheckLength("message data", data.IsNull() ? 0 : data.text().size(), kMaxDataBytes));
  QV_CHECK(CheckJson(data));
  Message m;
  m.id = NewMessageID();
  m.type = type;
  m.source = source;
  m.target = target;
  m.timestamp = base::Time::Now().UTC();
  m.data = std::move(data);
  return m;
}

base::Result<Message> ParseMessage(std::string_view body) {
  std::optional<Message> compact = ParseCompactMessage(body);
  Message m = compact ? std::move(*compact) : QV_TRY(models::Decode<Message>(body));
  QV_CHECK(CheckLength("message type", m.type.size(), kMaxNameBytes));
  QV_CHECK(CheckLength("message source", m.source.size(), kMaxNameBytes));
  QV_CHECK(CheckLength("message target", m.target.size(), kMaxNameBytes));
  QV_CHECK(CheckLength("message data", m.data.IsNull() ? 0 : m.data.text().size(), kMaxDataBytes));
  return m;
}

std::string EncodeMessage(const Message& message) {
  // The envelope as the record codec writes it, with "data" (its last
  // member) put in as the text it is once that is known to be one JSON
  // value: the data, which may be the largest part, is neither parsed into
  // a tree nor written out again. A text that is no JSON value is written as
  // null, as the codec does. The other members are strings, written as the
  // library writes them.
  const std::string& data = message.data.text();
  const bool as_is = !message.data.IsNull() && (IsCompactJson(data) || base::IsJsonValue(data));
  const std::string timestamp = message.timestamp.FormatRFC3339Nano();
  std::string out;
  out.reserve(64 + message.id.size() + message.type.size() + message.source.size() + message.target.size() +
              timestamp.size() + (as_is ? data.size() : 4));
  out += "{\"id\":";
  AppendJsonString(out, message.id);
  out += ",\"type\":";
  AppendJsonString(out, message.type);
  out += ",\"source\":";
  AppendJsonString(out, message.source);
  if (!message.target.empty()) {
    out += ",\"target\":";
    AppendJsonString(out, message.target);
  }
  out += ",\"timestamp\":";
  AppendJsonString(out, timestamp);
  out += ",\"data\":";
  out += as_is ? std::string_view(data) : std::string_view("null");
  out += '}';
  return out;
}

base::Result<Response> NewResponse(std::string_view id, bool success, std::string_view error, base::RawJson data) {
  QV_CHECK(CheckJson(data));
  Response r;
  r.id = id;
  r.success = success;
  r.error = error;
  r.data = std::move(data);
  return r;
}

std::string NewMessageID() {
  std::array<std::byte, 16> b{};
  os::SecureRandomBytes(b);
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto v = std::to_integer<unsigned>(b[i]);
    out += kHex[v >> 4];
    out += kHex[v & 0x0F];
  }
  return out;
}

}  // namespace ipc
