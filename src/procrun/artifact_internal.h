#pragma once
// Pieces of the release manager shared by its implementation files: the
// naming of the component directory and the file helpers.

#include <string>
#include <string_view>

#include "base/error.h"

namespace procrun::artifact_internal {

#ifdef _WIN32
constexpr std::string_view kExeSuffix = ".exe";
constexpr std::string_view kOSName = "windows";
#else
constexpr std::string_view kExeSuffix = "";
constexpr std::string_view kOSName = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArchName = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArchName = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArchName = "386";
#else
constexpr std::string_view kArchName = "unknown";
#endif

constexpr char kSeparator = '@';
constexpr std::string_view kBackupSuffix = ".bak";
constexpr std::string_view kBuildIDSuffix = ".buildid";
constexpr std::string_view kRejectedSuffix = ".rejected";
constexpr std::string_view kZstSuffix = ".zst";
// Names holding either character are never versioned executables.
constexpr std::string_view kExcludedChars = "/\\";
constexpr std::string_view kWorkKinds[] = {"download", "compress", "restore"};

bool IsRegularFile(const std::string& path);
void RemoveQuietly(const std::string& path);
base::Status Rename(const std::string& from, const std::string& to);
// rwxr-xr-x.
void MakeExecutable(const std::string& path);
// Accepts `path` when it is `dir` or lies below it (both made absolute).
base::Status EnsureWithinDir(const std::string& path, const std::string& dir);

}  // namespace procrun::artifact_internal
