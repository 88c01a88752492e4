#pragma once
// What crosses the component pipe: the envelope of every message, the
// records of registration and heartbeats, their limits and identifiers.
//
// Every limit counts bytes of the UTF-8 text, not characters. Nothing is
// ever shortened: a message that does not fit is refused whole. None of
// these operations logs or keeps state; any task may call them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/raw_json.h"
#include "base/time.h"
#include "ipc/health_check.h"
#include "models/codec.h"

namespace ipc {

// Longest frame body; also the longest "data" of a message.
inline constexpr std::size_t kMaxFrameBytes = 1048576;
inline constexpr std::size_t kMaxDataBytes = 1048576;
// Longest type, source, target and registered name.
inline constexpr std::size_t kMaxNameBytes = 64;
// Most message types one registration may declare.
inline constexpr std::size_t kMaxMessageTypes = 128;

// The envelope of every message on the pipe.
struct Message {
  std::string id{};        // "id"; a reply carries the ID of the message it answers
  std::string type{};      // "type"
  std::string source{};    // "source": registered component name or kAgentSource
  std::string target{};    // "target", omitted when empty (messages to the agent)
  base::Time timestamp{};  // "timestamp", UTC
  base::RawJson data{};    // "data", passed on unread; null when none
};

// The answer to a component's request (registration).
struct Response {
  std::string id{};      // "id" of the message answered
  bool success = false;  // "success"
  std::string error{};   // "error", omitted when empty
  base::RawJson data{};  // "data", omitted when empty
};

// The payload of a component's first message.
struct RegisterRequest {
  std::string name{};                        // "name"
  std::string version{};                     // "version"
  std::int64_t pid = 0;                      // "pid" as the component declares it (0: not given)
  std::vector<std::string> message_types{};  // "message_types" routed to it from the appliance
};

// The payload of the agent's answer to registration.
struct RegisterResponse {
  bool success = false;         // "success"
  std::string error{};          // "error", omitted when empty
  std::string agent_version{};  // "agent_version", omitted when empty
};

// The payload of the agent's answer to a heartbeat.
struct HeartbeatResponse {
  base::Time timestamp{};  // "timestamp": the agent's time, UTC
  bool healthy = true;     // "healthy", always true
};

// The detail of a refused length: which field, how long, the limit.
struct LimitError {
  std::string field;
  std::size_t length = 0;
  std::size_t limit = 0;
};

// A new message from `source` to `target` (empty: the agent) of `type`,
// with a fresh ID and the current UTC time. `data` must be one complete
// JSON value (null when the message has none); a text that is not JSON is
// refused. Type, source and target longer than kMaxNameBytes, and data
// longer than kMaxDataBytes, are refused with a LimitError, checked in
// that order.
base::Result<Message> NewMessage(std::string_view type, std::string_view source, std::string_view target,
                                 base::RawJson data = {});
// The same with a record of the codec as data.
template <class T>
base::Result<Message> NewMessageWith(std::string_view type, std::string_view source, std::string_view target,
                                     const T& record) {
  return NewMessage(type, source, target, base::RawJson(models::Encode(record)));
}

// Decodes a frame body (unknown keys ignored) and checks the limits of
// type, source, target and data in that order. An empty type passes.
base::Result<Message> ParseMessage(std::string_view body);

// The frame body of `message`: compact JSON.
std::string EncodeMessage(const Message& message);

// A response to the message `id`; `data` as for NewMessage (empty: left out).
base::Result<Response> NewResponse(std::string_view id, bool success, std::string_view error,
                                   base::RawJson data = {});

// A random version-4 UUID (RFC 9562) from the system's secure random
// source, 36 characters of lower-case hexadecimal text (8-4-4-4-12).
std::string NewMessageID();

}  // namespace ipc

QUORVEL_CODEC_DECLARE(ipc::Message);
QUORVEL_CODEC_DECLARE(ipc::Response);
QUORVEL_CODEC_DECLARE(ipc::RegisterRequest);
QUORVEL_CODEC_DECLARE(ipc::RegisterResponse);
QUORVEL_CODEC_DECLARE(ipc::HeartbeatResponse);
