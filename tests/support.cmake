# The test-support library: every helper that tests share, whatever package
# they test. Temporary directories and environment variables, child
# processes and the fake component's records, an unprivileged local user
# (the helper program is tests/local_user), the process runner's
# fixtures, the built agent run as a process, the stand-in appliance, the
# loopback capture server for error reports, and test certificates with a
# scriptable loopback HTTPS server and CONNECT proxy. Test helpers that must see a package's internals stay in that
# package (httpclient/testing.h).
add_library(quorvel_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/agent_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/appliance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/capture_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/local_user.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/scoped_env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/temp_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/test_tls.cpp)
target_compile_options(quorvel_test_support PRIVATE ${QUORVEL_TEST_COMPILE_OPTIONS})
target_include_directories(quorvel_test_support PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quorvel_test_support
  PUBLIC quorvel_base quorvel_os_spawn quorvel_os_proctools nlohmann_json::nlohmann_json
  PRIVATE CURL::libcurl Boost::headers OpenSSL::SSL OpenSSL::Crypto fmt::fmt Threads::Threads)
target_compile_definitions(quorvel_test_support PRIVATE
  QUORVEL_APPLIANCE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/appliance/server.py")
# Every handler of the capture server runs on its one io thread, so Asio's
# memory fences are not needed; without them ThreadSanitizer builds compile
# (-Werror=tsan).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/support/capture_server.cpp
  PROPERTIES COMPILE_DEFINITIONS BOOST_ASIO_DISABLE_FENCED_BLOCK)

quorvel_test(appliance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/support/appliance_test.cpp
  DEPS CURL::libcurl)
