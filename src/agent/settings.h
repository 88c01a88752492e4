#pragma once
// Settings the agent resolves at start-up: the update channel, the updates
// address, the gateway switch, the components directory, the logger
// settings shared with the process start, and the version-text parser.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "logger/logger.h"

namespace agent {

inline constexpr std::string_view kChannelEnv = "QUORVEL_UPDATE_CHANNEL";
inline constexpr std::string_view kUpdatesURLEnv = "QUORVEL_UPDATES_URL";
inline constexpr std::string_view kGatewaySwitchEnv = "QUORVEL_VESK_POLL";
inline constexpr std::string_view kWebSocketURLEnv = "QUORVEL_WS_URL";
inline constexpr std::string_view kDuplicateSwitchEnv = "QUORVEL_IPC_REJECT_DUPLICATES";
inline constexpr std::string_view kComponentStraysDirEnv = "QUORVEL_COMPONENT_STRAYS_DIR";

// The component kinds, in the order they are created and registered.
inline constexpr const char* kComponentKinds[] = {"monitoring", "reporter", "tunnels", "actions", "observability"};

// The built-in WebSocket base address; the agent's address on it is the
// base followed by kWebSocketPath with the agent UUID.
inline constexpr std::string_view kDefaultWebSocketBaseURL = "wss://ws.quorvel.io";
inline constexpr std::string_view kWebSocketPath = "/ws/agent/";

// File name of the pipe (a Unix socket in the run directory) that the
// components connect to.
inline constexpr std::string_view kPipeFileName = "quorvel-agent.sock";

// The canonical release channels (the update server's manifests are addressed by them).
inline constexpr std::string_view kProductionChannel = "production";
inline constexpr std::string_view kTestChannel = "testing";
inline constexpr std::string_view kDevelopmentChannel = "development";

// The built-in updates address.
inline constexpr std::string_view kDefaultUpdatesURL = "https://updates.quorvel.io";

// Source texts of the resolved values.
inline constexpr std::string_view kSourceConfig = "configuration file";
inline constexpr std::string_view kSourceEnv = "environment";
inline constexpr std::string_view kSourceDefault = "default";

// Used when the directory of the running executable cannot be determined.
inline constexpr std::string_view kDefaultExecutableDir = "/opt/quorvel/bin";

// A value and the text naming where it came from.
struct Resolved {
  std::string value;
  std::string source;
};

// Trimmed, lower-cased, aliases mapped ("prod"/"production", "test"/"testing",
// "dev"/"development"); any other value is returned trimmed and lower-cased.
std::string NormalizeChannel(std::string_view channel);
// Empty (after trimming) gives the production channel, else NormalizeChannel.
std::string ChannelOrDefault(std::string_view channel);
// The configured channel, else $QUORVEL_UPDATE_CHANNEL, else production.
Resolved ResolveUpdateChannel(std::string_view configured);

// Trims; empty gives kDefaultUpdatesURL; without an "http://" or "https://"
// prefix the HTTPS scheme is put in front; trailing slashes are removed.
// Executables are downloaded from this address and checked against the
// checksums it serves, so plain HTTP is accepted only for a loopback host
// (development and tests): any other "http://" address fails.
base::Result<std::string> NormalizeBaseURL(std::string_view url);
// $QUORVEL_UPDATES_URL when set, else the built-in address; fails like NormalizeBaseURL.
base::Result<Resolved> ResolveUpdatesURL();

// The gateway switch: $QUORVEL_VESK_POLL, trimmed and lower-cased, is "1",
// "yes" or "true".
bool EnvFlagEnabled();

// The WebSocket base address: $QUORVEL_WS_URL when set (trailing slashes
// removed), else kDefaultWebSocketBaseURL.
std::string WebSocketBaseURL();

// The pipe server's duplicate-registration switch: $QUORVEL_IPC_REJECT_DUPLICATES,
// trimmed; unset or empty refuses duplicates, and so do "true", "1" and "yes"
// in any case; any other value allows them.
bool RejectDuplicateRegistrations();

// The pipe path: kPipeFileName in paths::RunDir().
std::string PipePath();

// $QUORVEL_COMPONENT_STRAYS_DIR, trimmed: when set, only processes whose
// executable lies in that directory count as leftover component processes
// (tests and the development run keep their agents apart with it); empty:
// every process of a component's executable name does.
std::string ComponentStraysDir();

// Directory of the running executable, cleaned and absolute; kDefaultExecutableDir
// when it cannot be determined.
std::string ExecutableDir();
// The components directory for `base` (paths::ResolveLeafDir), created
// with parents (0755); when that fails, the install root's components
// directory is tried; the first directory is returned when neither works.
std::string EnsureDirectory(std::string_view base);

// The logger settings of the agent process (start-up and initialisation
// use the same record): log directory paths::LogDir() and `debug`.
logger::Config LoggerConfig(bool debug);

// Version and build identifier from a program's version output ("...
// version 1.2.3 (build abc)"); the keywords are found in any letter case,
// a build of exactly "unknown" counts as empty; a missing keyword gives an
// empty value.
std::pair<std::string, std::string> ParseVersionOutput(std::string_view text);

}  // namespace agent
