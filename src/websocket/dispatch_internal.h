#pragma once
// Pieces of the dispatch shared by its .cpp files and tests. Brings in the
// JSON library: include only from .cpp files.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace websocket::internal {

// Values of these keys (trimmed, any case) never reach a log line:
// "jwt", "key", "token", "apikey", "secret", "api_key", "password",
// "jwt_token", "access_token", "signed_grant", "authorization",
// "refresh_token". Whole names only: no substring or suffix rule.
bool IsSensitiveKey(std::string_view key);

// The parts of a malformed message's debug dump: its keys sorted (at most
// kDumpKeys of them, each cut to kDumpText bytes) and a safe copy (JSON
// text) in which sensitive values (other than "type") are masked, texts
// longer than kDumpText bytes cut, and objects and lists replaced by a word
// naming their kind.
inline constexpr std::size_t kDumpKeys = 64;
inline constexpr std::size_t kDumpText = 64;
inline constexpr std::string_view kDumpMask = "[REDACTED]";
inline constexpr std::string_view kDumpCut = "...(cut)";
struct MalformedDump {
  std::string keys;  // "[a, b, type]"
  std::string copy;  // {"a":"[REDACTED]","b":"<object>","type":42}
};
MalformedDump DumpOf(const base::Json& object);

// Logs the dump at debug level with `reason` and the raw message's length;
// the raw message itself is never logged. Does nothing outside debug mode.
void DumpMalformedMessage(std::string_view reason, const base::Json& object, std::size_t raw_bytes);

// At most `n` bytes of `s`, never splitting a UTF-8 character.
std::string_view Clip(std::string_view s, std::size_t n = kDumpText);

// "an object", "a list", "a text", "a number", "a bool", "null".
std::string_view KindOf(const base::Json& value);

}  // namespace websocket::internal
