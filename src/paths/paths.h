#pragma once
// Where the agent keeps its files.
//
// Pure functions of the process environment: every call reads the
// environment again, nothing is cached, and nothing is created, checked or
// opened here. Callers create the directories they need.
//
// Two roots, each from an environment variable when that is set to a
// non-empty value, else a fixed default:
//   data root    QUORVEL_DATA_ROOT     default /var/lib
//   install root QUORVEL_INSTALL_ROOT  default /opt
// Below either root sits the product folder "quorvel".

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace paths {

inline constexpr std::string_view kDataRootEnv = "QUORVEL_DATA_ROOT";
inline constexpr std::string_view kInstallRootEnv = "QUORVEL_INSTALL_ROOT";
inline constexpr std::string_view kDefaultDataRoot = "/var/lib";
inline constexpr std::string_view kDefaultInstallRoot = "/opt";

inline constexpr std::string_view kProductFolder = "quorvel";
inline constexpr std::string_view kDataLeaf = "data";
inline constexpr std::string_view kRunLeaf = "run";
inline constexpr std::string_view kConfigLeaf = "etc";
inline constexpr std::string_view kLogLeaf = "log";
inline constexpr std::string_view kLockLeaf = "lock";
inline constexpr std::string_view kComponentsLeaf = "components";
// The folder the agent's executable is installed in.
inline constexpr std::string_view kBinLeaf = "bin";

inline constexpr std::string_view kUUIDFileName = "agent.uuid";
inline constexpr std::string_view kStateFileName = "agent-state.json";
inline constexpr std::string_view kLockFileName = "agent.lock";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kVersionFileName = "version";
inline constexpr std::string_view kCABundleFileName = "ca-bundle.pem";
inline constexpr std::string_view kStopEventFileName = "agent.stop";

// The data root ($QUORVEL_DATA_ROOT or /var/lib).
std::string DataRoot();
// The install root ($QUORVEL_INSTALL_ROOT or /opt).
std::string InstallRoot();

// <data root>/quorvel/data
std::string DataDir();
// <data dir>/run: component PID files, the agent-state file.
std::string RunDir();
// <data root>/quorvel/etc: configuration file, CA bundle.
std::string ConfigDir();
// <data root>/quorvel/log
std::string LogDir();
// <data dir>/agent.uuid
std::string UUIDFile();
// <run dir>/agent-state.json
std::string StateFile();
// <run dir>/agent.stop: the socket of the agent's stop event.
std::string StopEventFile();
// <install root>/quorvel/lock: the instance lock and the named-mutex stand-ins.
std::string LockDir();
// <install root>/quorvel/lock/agent.lock
std::string LockFile();

// <install root>/quorvel: the product folder of the install root.
std::string InstallDir();
// <install root>/quorvel/components: the components directory used when the
// one beside the executable cannot be used.
std::string ComponentsFallbackDir();

// Returns a directory and an error; used as the fallback base of ResolveLeafDir.
using BaseFunc = std::function<base::Result<std::string>()>;

// The components directory for `base_dir`:
//   - the base is `base_dir` when not empty, else the result of `fallback`
//     (may be empty) when that succeeds with a non-empty string;
//   - no base: "../components" (relative to the working directory);
//   - a base whose last element is "bin" (any letter case): the components
//     directory beside it, <base>/../components;
//   - any other base: <base>/components.
// The result is cleaned.
std::string ResolveLeafDir(const BaseFunc& fallback, std::string_view base_dir);

}  // namespace paths
