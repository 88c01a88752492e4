#pragma once
// Environment variables set or cleared for one test and restored afterwards.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or clears it when `value` is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value);
  // Sets `name` to `value`, or clears it when `value` is null.
  ScopedEnv(std::string name, const char* value);
  // Clears every named variable.
  explicit ScopedEnv(std::initializer_list<const char*> cleared);
  // Restores every variable this object touched, latest first.
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
