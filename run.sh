#!/usr/bin/env bash
# Installs what is missing, builds, starts the maker's simulator with the demo
# catalogue and then the main client pointed at it. The simulator ends with
# the client.
set -euo pipefail
cd "$(dirname "$0")"

# The client's windows are X11 windows (also under XWayland): without a
# display there is nothing to show them on.
if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no X display (DISPLAY is not set). Start the client from an X session, or give it one," >&2
  echo "        for example: Xvfb :5 & DISPLAY=:5 ./run.sh" >&2
  exit 2
fi

./scripts/install-deps.sh
cmake --preset default >/dev/null
# The client's target builds every program it starts (the player, the Flash
# host, the browser bridge and its handler) and the files beside them.
cmake --build --preset default -j "$(nproc)" --target Lodra

work=$(mktemp -d "${TMPDIR:-/tmp}/lodra-run.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulator keeps one HTTP port from run to run when it can: the
# client's database remembers the games' addresses from the catalogue. When
# another run holds that port, the simulator takes a free one and says so.
# Debian's interpreter: it sees Debian's python3-cryptography.
start_sim() {
  rm -f "$work/ready.json"
  /usr/bin/python3 tools/maker-sim/maker_sim.py --host 127.0.0.1 --port "$1" --port-fallback \
    --data tools/maker-sim/demo --ready-file "$work/ready.json" \
    --udp-ack 127.0.0.1:0 --udp-search 127.0.0.1:0 --udp-hash 127.0.0.1:0 --login 127.0.0.1:0 --nat-probe \
    --udp-relay 127.0.0.1:0 &
  sim_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$work/ready.json" ] && return 0
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      wait "$sim_pid" 2>/dev/null || true
      sim_pid=""
      return 1
    fi
    sleep 0.05
  done
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  return 1
}
if ! start_sim "${LODRA_SIM_PORT:-47880}"; then
  echo "run.sh: the maker's simulator did not start" >&2
  exit 1
fi
port=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["http"])' "$work/ready.json")
ack=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["udp_ack"][0])' "$work/ready.json")

# The client's endpoint settings (they have no built-in values), all on the simulator;
# the ACK server hands out a table whose search servers are the simulator's.
sim="http://127.0.0.1:$port"
export LODRA_API_HOST="$sim"
export LODRA_WEB_HOST="$sim"
export LODRA_LOG_HOST="$sim"
export LODRA_INSTALL_HOST="$sim"
export LODRA_TRUSTED_HOSTS="127.0.0.1:$port"
export LODRA_ACK_SERVER="$ack"
# The simulator is on this machine's loopback, which no proxy of the session can
# reach: the demo client goes to it directly.
unset all_proxy ALL_PROXY http_proxy HTTP_PROXY

status=0
./build/default/bin/Lodra "$@" || status=$?
exit "$status"
