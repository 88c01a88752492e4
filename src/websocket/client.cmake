# The WebSocket connection to the appliance (Boost.Beast over Asio and
# OpenSSL, behind a header free of them).
quorvel_library(websocket_client
  SOURCES client.cpp dial.cpp
  DEPS quorvel_base quorvel_models_rest
  PRIVATE_DEPS quorvel_httpclient quorvel_config_redact quorvel_logger quorvel_models_sanitize Boost::headers OpenSSL::SSL OpenSSL::Crypto
               fmt::fmt Threads::Threads)
# g++ 12 misreads Asio's coroutine frame allocator (its own operator new and
# delete) as a mismatched pair.
target_compile_options(quorvel_websocket_client PRIVATE -Wno-mismatched-new-delete)
if(QUORVEL_SANITIZE STREQUAL "thread")
  # Asio's fenced blocks use std::atomic_thread_fence, which ThreadSanitizer
  # does not model (g++ warns); the scheduler's mutex orders the handlers
  # all the same.
  target_compile_options(quorvel_websocket_client PRIVATE -Wno-tsan)
endif()

quorvel_test(websocket_client_test
  SOURCES client_test.cpp
  DEPS quorvel_websocket_client quorvel_httpclient quorvel_logger Boost::headers OpenSSL::SSL fmt::fmt
  TIMEOUT 300)
target_compile_options(websocket_client_test PRIVATE -Wno-mismatched-new-delete)
if(QUORVEL_SANITIZE STREQUAL "thread")
  target_compile_options(websocket_client_test PRIVATE -Wno-tsan)
endif()
