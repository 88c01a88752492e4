#!/usr/bin/env bash
# Development run: starts the stand-in appliance and a debug agent against
# it, with everything under .dev/ (data root .dev/data, install root
# .dev/install). The agent's log goes to standard output; Ctrl-C stops the
# agent and then the appliance.
#
#   scripts/dev-run.sh [extra agent options...]
#
# Works from a fresh clone: installs the Debian packages (scripts/setup.sh),
# configures and builds build/dev. The configuration
# .dev/data/quorvel/etc/config.json is written when it does not exist; its
# "api" is pointed at the appliance of this run on every start (unless
# QUORVEL_DEV_API is set), the other members are left as they are.
#
# Nothing leaves the machine: the updates address (QUORVEL_UPDATES_URL) is the
# stand-in's update server and the WebSocket base (QUORVEL_WS_URL) the
# stand-in's, whatever the environment says (QUORVEL_DEV_UPDATES_URL and
# QUORVEL_DEV_WS_URL override them on purpose). The appliance's request log
# and admin API are printed at start; tests/appliance/README.md describes them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/dev"
DEV="$ROOT/.dev"

"$ROOT/scripts/setup.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$BUILD" --target quorvel-agent quorvel-fake-component

export QUORVEL_DATA_ROOT="$DEV/data"
export QUORVEL_INSTALL_ROOT="$DEV/install"
# The machine's own identity when its firmware table can be read, else the fixture tree.
if [ -z "${QUORVEL_SYSFS_ROOT:-}" ] && ! { [ -r /sys/firmware/dmi/tables/DMI ] || [ -r /sys/class/dmi/id/product_uuid ]; }; then
  export QUORVEL_SYSFS_ROOT="$ROOT/tests/fixtures/sysfs/dev"
fi
KEY="${QUORVEL_TEST_AGENT_KEY:-test-agent-key}"

# The stand-in appliance, stopped on every way out (and by itself once this script is gone).
APP_DIR="$DEV/appliance"
rm -rf "$APP_DIR"
mkdir -p "$APP_DIR"
/usr/bin/python3 "$ROOT/tests/appliance/server.py" --ready-file "$APP_DIR/ready.json" --dir "$APP_DIR" \
  --agent-key "$KEY" --parent-pid $$ >"$APP_DIR/server.log" 2>&1 &
APP_PID=$!
AGENT_PID=""
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
  fi
  kill -TERM "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
}
# Ctrl-C: the agent (a background job of this script) is asked to stop with
# SIGTERM; the script then waits for its end and stops the appliance.
stop_agent() {
  if [ -n "$AGENT_PID" ]; then
    kill -TERM "$AGENT_PID" 2>/dev/null || true
  else
    exit 130
  fi
}
trap cleanup EXIT
trap stop_agent INT TERM

for _ in $(seq 1 200); do
  [ -s "$APP_DIR/ready.json" ] && break
  if ! kill -0 "$APP_PID" 2>/dev/null; then
    echo "the stand-in appliance did not start:" >&2
    cat "$APP_DIR/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$APP_DIR/ready.json" ] || { echo "the stand-in appliance is not ready" >&2; exit 1; }
ready() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$APP_DIR/ready.json" "$1"; }
BASE_URL="$(ready base_url)"
ADMIN_URL="$(ready admin_url)"
export SSL_CERT_FILE="$(ready ca_file)"
export QUORVEL_UPDATES_URL="${QUORVEL_DEV_UPDATES_URL:-$BASE_URL/updates}"
export QUORVEL_WS_URL="${QUORVEL_DEV_WS_URL:-$(ready ws_url)}"
# The five components: the fake component program published under each
# component's name, every kind switched on in the served configuration. The
# components directory lies beside the agent's bin directory; only processes
# there count as leftovers of this run's components.
COMPONENTS_DIR="$BUILD/components"
export QUORVEL_COMPONENT_STRAYS_DIR="$COMPONENTS_DIR"
export QUORVEL_FAKE_MAX_LIFETIME_MS="${QUORVEL_FAKE_MAX_LIFETIME_MS:-86400000}"
# Each fake component answers a message routed to it with a forwarded
# "tunnel_status" that names it, so a round trip through the pipe shows in
# the stand-in's WebSocket log.
export QUORVEL_FAKE_PIPE_ECHO="${QUORVEL_FAKE_PIPE_ECHO:-1}"
admin_post() {
  /usr/bin/python3 - "$ADMIN_URL$1" "$2" <<'PY'
import sys, urllib.request
req = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method="POST",
                             headers={"Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=30) as r:
    r.read()
PY
}
admin_post /updates/components \
  "{\"file\": \"$BUILD/tests/quorvel-fake-component\", \"build_id\": \"dev-1\", \"version\": \"0.0.1-dev\", \"channel\": \"${QUORVEL_UPDATE_CHANNEL:-production}\"}"
admin_post /server-config/kinds '{"monitoring": true, "observability": true}'
cat <<EOF
stand-in appliance at $BASE_URL
  updates address  $QUORVEL_UPDATES_URL
  WebSocket base   $QUORVEL_WS_URL
  request log      curl -s $ADMIN_URL/requests  (add ?endpoint=server_config for one endpoint)
  admin API        $ADMIN_URL  (scripts, data, releases: tests/appliance/README.md)
  appliance log    $APP_DIR/server.log
  components       the fake component as all five (build dev-1), every kind on:
                   curl -s $ADMIN_URL/data/agent_status  (the last status report)
agent files under $QUORVEL_DATA_ROOT/quorvel; components under $COMPONENTS_DIR
EOF

CONFIG="$QUORVEL_DATA_ROOT/quorvel/etc/config.json"
mkdir -p "$(dirname "$CONFIG")"
/usr/bin/python3 - "$CONFIG" "${QUORVEL_DEV_API:-$BASE_URL}" "$KEY" <<'PY'
import json, os, sys, tempfile
path, api, key = sys.argv[1:4]
cfg = {"interval": 300, "key": key}
if os.path.exists(path):
    with open(path) as f:
        cfg = json.load(f)
cfg["api"] = api
fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path))
with os.fdopen(fd, "w") as f:
    json.dump(cfg, f, indent=2)
    f.write("\n")
os.chmod(tmp, 0o600)
os.replace(tmp, path)
PY
mkdir -p "$QUORVEL_INSTALL_ROOT"

"$BUILD/bin/quorvel-agent" -debug -skip-health-task -config "$CONFIG" "$@" &
AGENT_PID=$!
set +e
wait "$AGENT_PID"
code=$?
# A trapped signal ends the wait early; wait for the agent's own end.
while kill -0 "$AGENT_PID" 2>/dev/null; do wait "$AGENT_PID"; code=$?; done
set -e
AGENT_PID=""
echo "agent ended with exit code $code; state: $(cat "$QUORVEL_DATA_ROOT/quorvel/data/run/agent-state.json" 2>/dev/null || echo none)"
exit "$code"
