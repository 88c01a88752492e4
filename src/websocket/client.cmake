# The WebSocket connection to the appliance (Boost.Beast over Asio and
# OpenSSL, behind a header free of them).
quorvel_library(websocket_client
  SOURCES client.cpp
  DEPS quorvel_base quorvel_models_rest
  PRIVATE_DEPS quorvel_logger fmt::fmt)
