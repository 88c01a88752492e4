# The stand-in appliance's C++ helper (tests/support/appliance.h) and its own test.
add_library(quorvel_test_appliance STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/appliance.cpp)
target_include_directories(quorvel_test_appliance PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quorvel_test_appliance PUBLIC quorvel_base PRIVATE CURL::libcurl)
target_compile_definitions(quorvel_test_appliance PRIVATE
  QUORVEL_APPLIANCE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/appliance/server.py")

quorvel_test(appliance_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support/appliance_test.cpp
  DEPS quorvel_test_appliance CURL::libcurl)
