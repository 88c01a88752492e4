#pragma once
// Envelopes of the error-report service: a header line, then items, each an
// item header line and its payload.

#include <string>
#include <string_view>

#include "base/json.h"

namespace sentry {

// "quorvel-agent-sentry/<version>": the client name in the auth header.
std::string SdkClientName();
// The "sdk" member of events and envelope headers.
base::Json SdkInfo();

// One envelope with one item of `item_type` ("event", "transaction")
// carrying `payload`; `trace` (the trace's sampling context) goes into the
// envelope header unless it is null.
std::string BuildEnvelope(std::string_view event_id, std::string_view item_type, const base::Json& payload,
                          const base::Json& trace);

}  // namespace sentry
