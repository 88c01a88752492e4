#!/usr/bin/env bash
# Builds a debug agent in build/dev and runs it in the foreground with a
# local configuration under .dev/ (data root .dev/data, install root
# .dev/install). Stop it with Ctrl-C.
#
#   scripts/dev-run.sh [extra agent options...]
#
# The configuration .dev/data/quorvel/etc/config.json is written when it
# does not exist; edit it freely afterwards (the agent repairs what it can).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/dev"
DEV="$ROOT/.dev"

"$ROOT/scripts/setup.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$BUILD" --target quorvel-agent

export QUORVEL_DATA_ROOT="$DEV/data"
export QUORVEL_INSTALL_ROOT="$DEV/install"
if [ -d "$ROOT/tests/fixtures/sysfs/dev" ]; then
  export QUORVEL_SYSFS_ROOT="$ROOT/tests/fixtures/sysfs/dev"
fi

CONFIG="$QUORVEL_DATA_ROOT/quorvel/etc/config.json"
if [ ! -f "$CONFIG" ]; then
  mkdir -p "$(dirname "$CONFIG")"
  umask 077
  tmp="$(mktemp "$CONFIG.XXXXXX")"
  cat >"$tmp" <<JSON
{
  "api": "${QUORVEL_DEV_API:-https://127.0.0.1:8443}",
  "interval": 300,
  "key": "${QUORVEL_TEST_AGENT_KEY:-test-agent-key}"
}
JSON
  mv "$tmp" "$CONFIG"
  echo "wrote $CONFIG"
fi
mkdir -p "$QUORVEL_INSTALL_ROOT"

exec "$BUILD/bin/quorvel-agent" -debug -config "$CONFIG" "$@"
