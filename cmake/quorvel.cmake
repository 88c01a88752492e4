# quorvel_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library quorvel_NAME; headers are included as "pkg/file.h" from src/.
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quorvel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quorvel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quorvel_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Test programs are compiled for a quick build: the code under test keeps the
# build type's flags, the test bodies only need line tables for their traces.
set(QUORVEL_TEST_COMPILE_OPTIONS "-O1;-g1" CACHE STRING "Compile options of the test programs' own sources")

# The headers nearly every test includes, precompiled once in a small carrier
# program whose flags match the test programs', which reuse them.
set(QUORVEL_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <thread> <vector>)
if(QUORVEL_PCH)
  add_executable(quorvel_test_pch ${CMAKE_SOURCE_DIR}/cmake/test_pch_main.cpp)
  target_link_libraries(quorvel_test_pch PRIVATE
    nlohmann_json::nlohmann_json fmt::fmt GTest::gmock GTest::gtest Threads::Threads)
  target_include_directories(quorvel_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(quorvel_test_pch PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_compile_options(quorvel_test_pch PRIVATE ${QUORVEL_TEST_COMPILE_OPTIONS})
  target_precompile_headers(quorvel_test_pch PRIVATE ${QUORVEL_TEST_PCH_HEADERS})
endif()

# quorvel_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest binary; each test case becomes its own CTest test. Every
# test links the test-support library (tests/support.cmake).
function(quorvel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quorvel_test_support GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${QUORVEL_TEST_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(QUORVEL_PCH)
    target_precompile_headers(${name} REUSE_FROM quorvel_test_pch)
    # g++ 12 inlines std::string's operator+ differently behind the
    # precompiled headers and then reports out-of-bounds copies that cannot
    # happen (a known false positive of that compiler); the library code
    # keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
    endif()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# quorvel_benchmark(NAME SOURCES ... [DEPS ...]): a Google Benchmark program, run by hand.
function(quorvel_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
endfunction()
