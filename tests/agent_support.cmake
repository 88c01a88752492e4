# Runs the built agent as a real process over temporary roots
# (tests/support/agent_process.h), for the end-to-end tests of the agent.
add_library(quorvel_test_agent_process STATIC ${CMAKE_CURRENT_LIST_DIR}/support/agent_process.cpp)
target_include_directories(quorvel_test_agent_process PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quorvel_test_agent_process PUBLIC quorvel_base quorvel_os_spawn)
