#include "ipc/message.h"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "base/json.h"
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
  Message m = QV_TRY(models::Decode<Message>(body));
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
  // null, as the codec does.
  base::OrderedJson head = base::OrderedJson::object();
  head["id"] = message.id;
  head["type"] = message.type;
  head["source"] = message.source;
  if (!message.target.empty()) head["target"] = message.target;
  head["timestamp"] = message.timestamp.FormatRFC3339Nano();
  std::string out = base::DumpJson(head);
  const std::string& data = message.data.text();
  const bool as_is = !message.data.IsNull() && base::IsJsonValue(data);
  out.reserve(out.size() + 9 + (as_is ? data.size() : 4));
  out.pop_back();  // the closing brace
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
