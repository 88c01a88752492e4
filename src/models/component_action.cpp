/*
 * Checks action names against the fixed list and gives the JSON field lists of the request and its
 * answer, from which their codecs are defined.
 */
#include "models/component_action.h"

#include "models/codec_json.h"

namespace models {

// Compares whole strings, so "" and "check" are refused. The field list below accepts any text as
// "action", so decoding a message does not replace this call.
bool IsValidComponentAction(std::string_view action) {
  for (const char* valid : kComponentActions) {
    if (action == valid) return true;
  }
  return false;
}

using codec::Field;
using codec::kOmitEmpty;

constexpr auto CodecFields(codec::Tag<ComponentActionMessage>) {
  using M = ComponentActionMessage;
  // An absent "timeout" decodes to 0, so a reader cannot tell it from an explicit 0.
  return codec::Record("ComponentActionMessage", "component action",
                       Field{"type", &M::type},
                       Field{"vm_uuid", &M::vm_uuid},
                       Field{"component", &M::component},
                       Field{"action", &M::action},
                       Field{"request_id", &M::request_id},
                       Field{"timeout", &M::timeout, kOmitEmpty});
}

constexpr auto CodecFields(codec::Tag<ComponentActionResponse>) {
  using M = ComponentActionResponse;
  // "success" has no kOmitEmpty: a failed action must still write false, which would otherwise
  // vanish as an empty value.
  return codec::Record("ComponentActionResponse", "component action response",
                       Field{"type", &M::type},
                       Field{"vm_uuid", &M::vm_uuid},
                       Field{"component", &M::component},
                       Field{"action", &M::action},
                       Field{"request_id", &M::request_id},
                       Field{"success", &M::success},
                       Field{"error", &M::error, kOmitEmpty});
}

}  // namespace models

QUORVEL_CODEC_DEFINE(models::ComponentActionMessage);
QUORVEL_CODEC_DEFINE(models::ComponentActionResponse);
