#pragma once
// An unprivileged local user acting against the agent's files and sockets,
// through the helper program quorvel-test-local-user (tests/local_user):
// the test process (root) starts it and it drops to the user itself.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/spawn.h"

namespace testsupport {

class LocalUser {
 public:
  // The user the helper becomes (the "nobody" account).
  static constexpr unsigned kUID = 65534;

  explicit LocalUser(std::string helper) : helper_(std::move(helper)) {}
  // Kills and reaps every helper still holding something.
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  // Why this test process cannot act as another user (not root, or the
  // helper cannot drop to kUID); nothing when it can.
  std::optional<std::string> Unavailable();

  // Runs one action of the helper (see tests/local_user/main.cpp) as kUID
  // and returns its verdict line without the line end: "ok",
  // "denied: <reason>" or "skip: <reason>" (empty when it said nothing
  // within 10 s). A holding action keeps running until this object ends.
  std::string Do(const std::vector<std::string>& action);

 private:
  std::string helper_;
  std::vector<std::unique_ptr<os::SpawnedProcess>> running_;
};

}  // namespace testsupport
