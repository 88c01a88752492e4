#pragma once
// A temporary directory for one test, removed with everything in it when the
// object goes away.

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // A new directory below $TMPDIR (or /tmp) whose name starts with `prefix`.
  // path() is empty when it could not be made; tests ASSERT on ok().
  explicit TempDir(std::string_view prefix = "quorvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;
  // Removes everything inside the directory and keeps the directory.
  void Clear() const;

 private:
  std::string path_;
};

}  // namespace testsupport
