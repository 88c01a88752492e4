# What is done with the appliance's messages: the dispatch (routing, the
# agent's own types, the malformed-message dump) and the subscriptions with
# their heartbeats. Needs nothing of the WebSocket library: it sees the
# connection only as a websocket::Sender.
quorvel_library(websocket_dispatch
  SOURCES dispatch.cpp dispatch_dump.cpp dispatch_pool.cpp dispatch_records.cpp subscriptions.cpp
  DEPS quorvel_base quorvel_models_codec quorvel_models_wire quorvel_metrics
  PRIVATE_DEPS quorvel_models_sanitize quorvel_logger quorvel_sentry fmt::fmt)

quorvel_test(websocket_dispatch_test
  SOURCES dispatch_test.cpp dispatch_pool_test.cpp subscriptions_test.cpp
  DEPS quorvel_websocket_dispatch quorvel_logger quorvel_sentry fmt::fmt)

# The connection and the dispatch as one link (what the agent's wiring builds).
quorvel_library(websocket_link
  SOURCES dispatch_link.cpp
  DEPS quorvel_websocket_client quorvel_websocket_dispatch)

# The link against the stand-in appliance's WebSocket endpoint (real TLS on
# loopback): subscriptions and heartbeats, component actions, wake-ups,
# reconnects.
quorvel_test(websocket_link_test
  SOURCES dispatch_link_test.cpp
  DEPS quorvel_websocket_link quorvel_logger fmt::fmt
  TIMEOUT 300)
