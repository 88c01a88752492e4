#pragma once
// Pieces of the release manager shared by its implementation files: the
// naming of the component directory and the file helpers.

#include <string>
#include <string_view>

#include "base/error.h"
#include "procrun/naming.h"

namespace procrun::artifact_internal {

constexpr char kSeparator = kVersionSeparator;
constexpr std::string_view kBackupSuffix = ".bak";
constexpr std::string_view kBuildIDSuffix = ".buildid";
constexpr std::string_view kRejectedSuffix = ".rejected";
constexpr std::string_view kZstSuffix = ".zst";
constexpr std::string_view kSwitchSuffix = ".switch";
// Endings that name the directory's own files. A build ID ending in one of
// them would give a versioned name that is taken for another file (a
// compressed copy of another build, a backup that is never listed or
// pruned), so such build IDs are refused.
constexpr std::string_view kReservedEndings[] = {kBackupSuffix, kBuildIDSuffix, kRejectedSuffix, kZstSuffix,
                                                 kSwitchSuffix};
// Names holding either character are never versioned executables.
constexpr std::string_view kExcludedChars = "/\\";

bool IsRegularFile(const std::string& path);
void RemoveQuietly(const std::string& path);
base::Status Rename(const std::string& from, const std::string& to);
// rwxr-xr-x.
void MakeExecutable(const std::string& path);
// Accepts `path` when it is `dir` or lies below it (both made absolute).
base::Status EnsureWithinDir(const std::string& path, const std::string& dir);

}  // namespace procrun::artifact_internal
