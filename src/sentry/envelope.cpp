/*
 * Serialises one report into the newline-separated text that a sender posts: envelope header, item
 * header, payload.
 */
#include "sentry/envelope.h"

#include "base/time.h"

namespace sentry {
namespace {

constexpr char kSdkName[] = "quorvel-agent-sentry";
constexpr char kSdkVersion[] = "1.0.0";

}  // namespace

std::string SdkClientName() { return std::string(kSdkName) + "/" + kSdkVersion; }

base::Json SdkInfo() { return {{"name", kSdkName}, {"version", kSdkVersion}}; }

std::string BuildEnvelope(std::string_view event_id, std::string_view item_type, const base::Json& payload,
                          const base::Json& trace) {
  base::Json header = {{"event_id", event_id},
                       {"sent_at", base::Time::Now().UTC().FormatRFC3339Nano()},
                       {"sdk", SdkInfo()}};
  if (!trace.is_null()) header["trace"] = trace;
  // Serialised before the item header because length must be the byte count of exactly this text;
  // the same string is appended below. The newline added after the body isn't counted.
  std::string body = base::DumpJson(payload);
  base::Json item = {{"type", item_type}, {"length", body.size()}, {"content_type", "application/json"}};
  std::string out = base::DumpJson(header);
  out += '\n';
  out += base::DumpJson(item);
  out += '\n';
  out += body;
  out += '\n';
  return out;
}

}  // namespace sentry
