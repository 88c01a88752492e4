# The helper program through which tests act as an unprivileged local user
# against the agent (tests/support/local_user.h drives it).
add_executable(quorvel-test-local-user ${CMAKE_CURRENT_LIST_DIR}/local_user/main.cpp)
