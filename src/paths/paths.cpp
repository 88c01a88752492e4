/*
 * Builds each path from one of two roots, which are read from the environment on every call. The
 * directory functions join fixed folder names to a root, and the file functions build on the
 * directory functions, so a change to DataDir also moves RunDir and the files in it.
 * ResolveLeafDir works apart from the roots, on a base its caller supplies.
 */
#include "paths/paths.h"

#include <cstdlib>
#include <string>

#include "base/path.h"

namespace paths {
namespace {

// An empty variable counts as unset; otherwise the paths would lose their root. The value is
// returned as a copy, so later changes to the environment do not reach it.
std::string RootFromEnv(std::string_view var, std::string_view fallback) {
  const char* v = std::getenv(std::string(var).c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(fallback);
}

// Folds only A to Z, so the result does not depend on the locale.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string DataRoot() { return RootFromEnv(kDataRootEnv, kDefaultDataRoot); }
std::string InstallRoot() { return RootFromEnv(kInstallRootEnv, kDefaultInstallRoot); }

std::string DataDir() { return base::JoinPath({DataRoot(), kProductFolder, kDataLeaf}); }
std::string RunDir() { return base::JoinPath({DataDir(), kRunLeaf}); }
std::string ConfigDir() { return base::JoinPath({DataRoot(), kProductFolder, kConfigLeaf}); }
std::string LogDir() { return base::JoinPath({DataRoot(), kProductFolder, kLogLeaf}); }
std::string UUIDFile() { return base::JoinPath({DataDir(), kUUIDFileName}); }
std::string StateFile() { return base::JoinPath({RunDir(), kStateFileName}); }
std::string StopEventFile() { return base::JoinPath({RunDir(), kStopEventFileName}); }
std::string LockDir() { return base::JoinPath({InstallRoot(), kProductFolder, kLockLeaf}); }
std::string LockFile() { return base::JoinPath({LockDir(), kLockFileName}); }

std::string InstallDir() { return base::JoinPath({InstallRoot(), kProductFolder}); }
std::string ComponentsFallbackDir() { return base::JoinPath({InstallDir(), kComponentsLeaf}); }

std::string ResolveLeafDir(const BaseFunc& fallback, std::string_view base_dir) {
  std::string chosen(base_dir);
  // The fallback runs only when base_dir is empty, and an empty function object is not called. Its
  // error is dropped and treated like an empty result.
  if (chosen.empty() && fallback) {
    auto r = fallback();
    if (r && !r->empty()) chosen = *r;
  }
  if (chosen.empty()) return base::JoinPath({"..", kComponentsLeaf});
  // Cleaned first so that a trailing separator cannot hide the last element: "/opt/quorvel/bin/"
  // must still compare as "bin".
  std::string cleaned = base::CleanPath(chosen);
  if (EqualFoldAscii(base::Base(cleaned), kBinLeaf)) {
    return base::JoinPath({cleaned, "..", kComponentsLeaf});
  }
  return base::JoinPath({cleaned, kComponentsLeaf});
}

}  // namespace paths
