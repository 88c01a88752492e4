# Loopback capture server for error-report tests (tests/capture/capture_server.h).
add_library(quorvel_test_capture STATIC ${CMAKE_CURRENT_LIST_DIR}/capture/capture_server.cpp)
target_include_directories(quorvel_test_capture PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quorvel_test_capture PUBLIC quorvel_base PRIVATE CURL::libcurl Boost::headers Threads::Threads)
# Every handler runs on the server's one io thread, so Asio's memory fences are
# not needed; without them ThreadSanitizer builds compile (-Werror=tsan).
target_compile_definitions(quorvel_test_capture PRIVATE BOOST_ASIO_DISABLE_FENCED_BLOCK)
