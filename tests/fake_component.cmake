# The fake component program used by supervision, release and pipe tests.
add_executable(quorvel-fake-component ${CMAKE_CURRENT_LIST_DIR}/fake_component/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_component/pipe.cpp)
target_include_directories(quorvel-fake-component PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quorvel-fake-component PRIVATE nlohmann_json::nlohmann_json Threads::Threads)

# quorvel_use_fake_component(<target>): gives <target> the program's path as
# QUORVEL_FAKE_COMPONENT and builds the program first.
function(quorvel_use_fake_component target)
  add_dependencies(${target} quorvel-fake-component)
  target_compile_definitions(${target} PRIVATE
    QUORVEL_FAKE_COMPONENT="$<TARGET_FILE:quorvel-fake-component>")
endfunction()
